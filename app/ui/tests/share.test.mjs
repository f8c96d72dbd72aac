// Sharing page: controls, host events, approval and permission prompts.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, eventually } from './harness.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

async function openShare(options) {
  const p = await env.open(options);
  await p.page.click('.nav-item[data-page="share"]');
  return p;
}

const controls = (p) => p.page.evaluate(() => ({
  start: !document.getElementById('share-start').hidden,
  stop: !document.getElementById('share-stop').hidden,
  dot: !document.getElementById('share-dot').hidden,
  end: !document.getElementById('session-end').hidden,
  viewOnlyDisabled: document.getElementById('view-only').disabled,
  on: document.getElementById('share-status').classList.contains('on'),
  id: document.getElementById('my-id').textContent,
  code: document.getElementById('my-code').textContent,
  status: document.getElementById('share-status').textContent,
}));

describe('starting and stopping', () => {
  it('sends the relay, the view-only switch and the untrimmed device name', async () => {
    const p = await openShare({ answers: { start_sharing: { hold: true } } });
    await p.page.click('.nav-item[data-page="settings"]');
    await p.page.fill('#device-name', '  Ofis  ');
    await p.page.click('.nav-item[data-page="share"]');
    await p.page.check('#view-only', { force: true });
    await p.page.click('#share-start');
    assert.equal(await p.text('#share-status'), 'Sunucuya bağlanılıyor…');
    assert.deepEqual(await p.calls('start_sharing'),
      [{ relay: '127.0.0.1:21116', viewOnly: true, deviceName: '  Ofis  ' }]);
    assert.equal((await controls(p)).start, true, 'controls stay off until the answer');
    await p.settle('start_sharing', { ok: null });
    assert.deepEqual(await controls(p), {
      start: false, stop: true, dot: true, end: false, viewOnlyDisabled: true, on: true,
      id: '—', code: '—', status: 'Sunucuya bağlanılıyor…',
    });
    await p.close();
  });

  it('shows a failed start in the status line and stays off', async () => {
    const p = await openShare({ answers: { start_sharing: { err: 'Cihaz anahtarı bozuk.' } } });
    await p.page.click('#share-start');
    await eventually(async () => assert.equal(await p.text('#share-status'), 'Cihaz anahtarı bozuk.'));
    const state = await controls(p);
    assert.equal(state.start, true);
    assert.equal(state.stop, false);
    assert.equal(state.viewOnlyDisabled, false);
    await p.close();
  });

  it('changes nothing by itself on stop or session end; "stopped" resets everything', async () => {
    const p = await openShare();
    await p.page.click('#share-start');
    await p.hostEvent({ kind: 'online', id: '123 456 789' });
    await p.hostEvent({ kind: 'code', code: 'ABCD-2345' });
    await p.hostEvent({ kind: 'started', password: false });
    await p.page.click('#session-end');
    await p.page.click('#share-stop');
    await p.settled();
    assert.deepEqual((await p.commands()).filter((c) => c.endsWith('_session') || c.endsWith('_sharing')),
      ['start_sharing', 'end_session', 'stop_sharing']);
    let state = await controls(p);
    assert.equal(state.stop, true);
    assert.equal(state.end, true);
    await p.hostEvent({ kind: 'stopped' });
    state = await controls(p);
    assert.deepEqual(state, {
      start: true, stop: false, dot: false, end: false, viewOnlyDisabled: false, on: false,
      id: '—', code: '—', status: 'Paylaşım kapalı.',
    });
    await p.close();
  });
});

describe('host events', () => {
  it('turn each kind into its status text', async () => {
    const p = await openShare();
    const cases = [
      [{ kind: 'code', code: 'ABCD-2345' }, 'Paylaşım kapalı.'],
      [{ kind: 'online', id: '123 456 789' }, 'Bağlantı bekleniyor. ID ve kodu yalnızca güvendiğiniz kişiye verin.'],
      [{ kind: 'offline', error: 'the relay did not answer in time' },
        'Sunucuya ulaşılamıyor, yeniden deneniyor (the relay did not answer in time).'],
      [{ kind: 'wrongCode' }, 'Biri yanlış kod denedi.'],
      [{ kind: 'wrongPassword' }, 'Biri yanlış parola denedi.'],
      [{ kind: 'started', password: false }, 'Oturum açık: ekranınız paylaşılıyor.'],
      [{ kind: 'started', password: true }, 'Oturum açık (kalıcı parola ile): ekranınız paylaşılıyor.'],
      [{ kind: 'ended', reason: 'stopped by host' }, 'Oturum bitti. Kod yenilendi.'],
      [{ kind: 'account', state: 'unbound' }, 'Oturum bitti. Kod yenilendi.'],
      [{ kind: 'account', state: 'disabled' },
        'Bu sunucuda hesap özellikleri kapalı; bilgisayar “Bilgisayarlarım” listesine eklenmedi.'],
      [{ kind: 'account', state: 'rejected' }, 'Sunucu hesap doğrulamasını kabul etmedi; yenileniyor.'],
      [{ kind: 'account', state: 'bound' }, 'Sunucu hesap doğrulamasını kabul etmedi; yenileniyor.'],
      [{ kind: 'somethingNew' }, 'Sunucu hesap doğrulamasını kabul etmedi; yenileniyor.'],
      [{ kind: 'constructor' }, 'Sunucu hesap doğrulamasını kabul etmedi; yenileniyor.'],
      [{ kind: 'lockedOut' }, 'Çok fazla yanlış kod denendi. Paylaşım durduruldu.'],
      [{ kind: 'stopped' }, 'Paylaşım kapalı.'],
    ];
    for (const [event, status] of cases) {
      await p.hostEvent(event);
      assert.equal(await p.text('#share-status'), status, JSON.stringify(event));
    }
    await p.close();
  });

  it('keep the last ID while offline and show the ID and code as they come', async () => {
    const p = await openShare();
    await p.page.click('#share-start');
    await p.hostEvent({ kind: 'code', code: 'ABCD-2345' });
    assert.equal(await p.text('#share-status'), 'Sunucuya bağlanılıyor…');
    await p.hostEvent({ kind: 'online', id: '123 456 789' });
    await p.hostEvent({ kind: 'offline', error: 'connection refused' });
    assert.equal(await p.text('#my-id'), '123 456 789');
    assert.equal(await p.text('#my-code'), 'ABCD-2345');
    await p.hostEvent({ kind: 'started', password: false });
    assert.equal(await p.visible('#session-end'), true);
    await p.hostEvent({ kind: 'ended', reason: 'x' });
    await p.hostEvent({ kind: 'code', code: 'WXYZ-6789' });
    assert.equal(await p.visible('#session-end'), false);
    assert.equal(await p.text('#my-code'), 'WXYZ-6789');
    assert.equal(await p.text('#share-status'), 'Oturum bitti. Kod yenilendi.');
    await p.close();
  });

  it('reload the account computers on "bound" only', async () => {
    const p = await openShare({ answers: { account_status: { ok: { signedIn: true, address: 'ali@qernomail.com' } } } });
    await eventually(async () => assert.equal((await p.calls('account_devices')).length, 1));
    await p.hostEvent({ kind: 'account', state: 'unbound' });
    await p.hostEvent({ kind: 'account', state: 'bound' });
    assert.equal((await p.calls('account_devices')).length, 2);
    await p.close();
  });

  it('show the password lock-out here and in the settings card', async () => {
    const p = await openShare({ answers: { password_status: { ok: true } } });
    await p.hostEvent({ kind: 'passwordLockedOut' });
    assert.equal(await p.text('#share-status'),
      'Çok fazla yanlış parola denendi. Parolayla erişim kapatıldı (kod çalışmaya devam ediyor).');
    await eventually(async () => assert.equal(await p.text('#password-status'),
      'Çok fazla yanlış parola denendi; parolayla erişim kapatıldı. Ayarlar\'dan yeniden açabilirsiniz.'));
    assert.equal(await p.hidden('#password-reenable'), false);
    assert.equal(await p.text('#password-save'), 'Parolayı değiştir');
    await p.close();
  });

  it('insert the texts of the events as plain text', async () => {
    const p = await openShare();
    const hostile = '<img src=x onerror="window.__owned=1"><b>kalın</b>';
    await p.hostEvent({ kind: 'online', id: hostile });
    await p.hostEvent({ kind: 'offline', error: hostile });
    await p.hostEvent({ kind: 'askPermission', permission: hostile });
    assert.equal(await p.text('#my-id'), hostile);
    assert.equal(await p.text('#permission-ask-kind'), hostile);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#home img, dialog img, dialog b b').length), 0);
    assert.equal(await p.page.evaluate(() => window.__owned), undefined);
    await p.close();
  });
});

describe('approval prompt', () => {
  const approvals = (p) => p.calls('answer_approval');

  it('answers with the buttons and with Escape', async () => {
    const p = await openShare();
    for (const [action, allow] of [['#allow', true], ['#deny', false], ['Escape', false]]) {
      await p.hostEvent({ kind: 'ask' });
      assert.equal(await p.dialogOpen('approve'), true);
      assert.equal(await p.text('#share-status'), 'Biri bağlanmak istiyor.');
      if (action === 'Escape') await p.page.keyboard.press('Escape');
      else await p.page.click(action);
      await p.settled();
      assert.equal(await p.dialogOpen('approve'), false);
      assert.deepEqual((await approvals(p)).at(-1), { allow }, action);
    }
    assert.equal((await approvals(p)).length, 3);
    await p.close();
  });

  it('keeps one dialog for a second question and answers once', async () => {
    const p = await openShare();
    await p.hostEvent({ kind: 'ask' });
    await p.hostEvent({ kind: 'ask' });
    assert.equal(await p.dialogOpen('approve'), true);
    await p.page.click('#allow');
    await p.settled();
    assert.deepEqual(await approvals(p), [{ allow: true }]);
    await p.close();
  });

  // Closed by itself, the prompt leaves a status line that says what holds
  // then: sharing waits for the next viewer, unless an event has said more.
  const expiries = [
    ['nothing came after the question', [], 'Bağlantı bekleniyor. ID ve kodu yalnızca güvendiğiniz kişiye verin.'],
    ['the backend\'s own end of the attempt came first', [{ kind: 'ended', reason: 'declined' }],
      'Oturum bitti. Kod yenilendi.'],
    ['the relay went away meanwhile', [{ kind: 'offline', error: 'connection reset' }],
      'Sunucuya ulaşılamıyor, yeniden deneniyor (connection reset).'],
  ];
  for (const [when, events, status] of expiries) {
    it(`closed unanswered, the status tells what holds when ${when}`, async () => {
      const p = await openShare({ clock: true });
      await p.hostEvent({ kind: 'ask' });
      await p.page.clock.runFor(59000);
      for (const event of events) await p.hostEvent(event);
      await p.page.clock.runFor(1000);
      assert.equal(await p.dialogOpen('approve'), false);
      assert.equal(await p.text('#share-status'), status);
      await p.close();
    });
  }
});

// Both questions of the host side: the backend stops waiting for an answer
// 60 s after it asked and drops a later one, so the prompt goes with it.
const prompts = [
  { dialog: 'approve', ask: { kind: 'ask' }, command: 'answer_approval', allow: '#allow', deny: '#deny',
    closedBy: ['stopped'] },
  { dialog: 'permission-ask', ask: { kind: 'askPermission', permission: 'control' }, command: 'answer_permission',
    allow: '#permission-allow', deny: '#permission-deny', closedBy: ['ended', 'stopped'] },
];

for (const prompt of prompts) {
  describe(`${prompt.dialog}: the wait of the backend`, () => {
    it('closes unanswered 60 s after the latest question, sending nothing', async () => {
      const p = await openShare({ clock: true });
      await p.hostEvent(prompt.ask);
      await p.page.clock.runFor(40000);
      await p.hostEvent(prompt.ask);
      await p.page.clock.runFor(59999);
      assert.equal(await p.dialogOpen(prompt.dialog), true, 'the newer question restarts the wait');
      await p.page.clock.runFor(1);
      assert.equal(await p.dialogOpen(prompt.dialog), false);
      await p.page.clock.runFor(60000);
      assert.equal(await p.dialogOpen(prompt.dialog), false);
      assert.deepEqual(await p.calls(prompt.command), []);
      await p.close();
    });

    it('answered in time, leaves no timer that closes a later question early', async () => {
      const p = await openShare({ clock: true });
      for (const answer of [prompt.deny, 'Escape']) {
        await p.hostEvent(prompt.ask);
        await p.page.clock.runFor(30000);
        if (answer === 'Escape') await p.page.keyboard.press('Escape');
        else await p.page.click(answer);
        await p.hostEvent(prompt.ask);
        await p.page.clock.runFor(59000);
        assert.equal(await p.dialogOpen(prompt.dialog), true, answer);
        await p.page.click(prompt.allow);
      }
      assert.deepEqual(await p.calls(prompt.command), [{ allow: false }, { allow: true }, { allow: false }, { allow: true }]);
      await p.close();
    });

    for (const end of prompt.closedBy) {
      it(`closes on "${end}" without an answer, and its wait ends with it`, async () => {
        const p = await openShare({ clock: true });
        await p.hostEvent(prompt.ask);
        await p.page.clock.runFor(30000);
        await p.hostEvent({ kind: end, reason: 'stopped by host' });
        assert.equal(await p.dialogOpen(prompt.dialog), false);
        const status = await p.text('#share-status');
        await p.page.clock.runFor(60000);
        assert.equal(await p.text('#share-status'), status);
        assert.deepEqual(await p.calls(prompt.command), []);
        await p.close();
      });
    }
  });
}

describe('permission prompt', () => {
  it('names the right and answers with the buttons and with Escape', async () => {
    const p = await openShare();
    const cases = [['control', 'Klavye ve fare kontrolü', '#permission-allow', true],
      ['elevated', 'Yönetici yetkisi', '#permission-deny', false],
      ['screenshot', 'screenshot', 'Escape', false]];
    for (const [permission, name, action, allow] of cases) {
      await p.hostEvent({ kind: 'askPermission', permission });
      assert.equal(await p.text('#permission-ask-kind'), name);
      assert.equal(await p.text('#share-status'), 'Bağlı kişi ek yetki istiyor.');
      if (action === 'Escape') await p.page.keyboard.press('Escape');
      else await p.page.click(action);
      await p.settled();
      assert.equal(await p.dialogOpen('permission-ask'), false);
      assert.deepEqual((await p.calls('answer_permission')).at(-1), { allow });
    }
    await p.close();
  });

  // No event follows an answer on the host side, so the status line must not
  // go on saying that a right is being asked for once the question is over:
  // the session goes on, and the line says so as "started" did; a text that
  // a later event brought stays.
  const settles = [
    ['allowed', '#permission-allow'],
    ['refused', '#permission-deny'],
    ['cancelled', 'Escape'],
    ['left unanswered until the backend stops waiting', 60000],
  ];
  for (const [how, action] of settles) {
    it(`once ${how}, the status line tells of the session again`, async () => {
      const p = await openShare({ clock: true });
      for (const [password, session] of [[false, 'Oturum açık: ekranınız paylaşılıyor.'],
        [true, 'Oturum açık (kalıcı parola ile): ekranınız paylaşılıyor.']]) {
        await p.hostEvent({ kind: 'started', password });
        for (const later of [[], [{ kind: 'offline', error: 'connection reset' }]]) {
          await p.hostEvent({ kind: 'askPermission', permission: 'control' });
          for (const event of later) await p.hostEvent(event);
          if (typeof action === 'number') await p.page.clock.runFor(action);
          else if (action === 'Escape') await p.page.keyboard.press('Escape');
          else await p.page.click(action);
          await p.settled();
          assert.equal(await p.dialogOpen('permission-ask'), false);
          assert.equal(await p.text('#share-status'),
            later.length === 0 ? session : 'Sunucuya ulaşılamıyor, yeniden deneniyor (connection reset).',
            `password ${password}, ${later.length} later events`);
        }
      }
      await p.close();
    });
  }

  it('a second question while open keeps the dialog with the new name', async () => {
    const p = await openShare();
    await p.hostEvent({ kind: 'askPermission', permission: 'control' });
    await p.hostEvent({ kind: 'askPermission', permission: 'elevated' });
    assert.equal(await p.dialogOpen('permission-ask'), true);
    assert.equal(await p.text('#permission-ask-kind'), 'Yönetici yetkisi');
    await p.close();
  });
});
