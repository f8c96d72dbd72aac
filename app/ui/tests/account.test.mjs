// Account: device name, account area, sign-in and sign-up dialog, account computers.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, eventually } from './harness.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const SIGNED_IN = { signedIn: true, address: 'ali@qernomail.com', username: 'ali' };
const LONG_PASSWORD = 'uzun-bir-parola-123';

const area = (p) => p.page.evaluate(() => ({
  open: !document.getElementById('account-open').hidden,
  signed: !document.getElementById('account-signed').hidden,
  address: document.getElementById('account-address').textContent,
  mine: !document.getElementById('mine-block').hidden,
}));

describe('device name', () => {
  it('is read from storage at load, stored trimmed and sent untrimmed at every change', async () => {
    const p = await env.open({ storage: { deviceName: 'Ofis' } });
    await p.page.click('.nav-item[data-page="settings"]');
    assert.equal(await p.value('#device-name'), 'Ofis');
    await p.page.fill('#device-name', '  Ev bilgisayarı  ');
    await p.page.press('#device-name', 'Enter');
    await eventually(async () => assert.deepEqual(await p.calls('set_device_name'),
      [{ name: 'Ofis' }, { name: '  Ev bilgisayarı  ' }]));
    assert.equal(await p.page.evaluate(() => localStorage.getItem('deviceName')), 'Ev bilgisayarı');
    await p.close();
  });

  it('is not sent at load when none is stored, and a failure is ignored', async () => {
    const p = await env.open({ answers: { set_device_name: { err: 'iç hata' } } });
    await p.settled();
    assert.deepEqual(await p.calls('set_device_name'), []);
    await p.page.click('.nav-item[data-page="settings"]');
    await p.page.fill('#device-name', 'Ev');
    await p.page.locator('#device-name').blur();
    await eventually(async () => assert.deepEqual(await p.calls('set_device_name'), [{ name: 'Ev' }]));
    await p.close();
  });
});

describe('account area', () => {
  it('shows the signed-out chip when the status fails or says signed out', async () => {
    for (const answer of [{ err: 'Hesap sunucusu adresi geçersiz.' }, { ok: { signedIn: false } }]) {
      const p = await env.open({ answers: { account_status: answer } });
      await p.settled();
      assert.deepEqual(await area(p), { open: true, signed: false, address: '', mine: false });
      assert.equal(await p.text('#connect-error'), '');
      await p.close();
    }
  });

  it('shows a notice of an ended session in the connect form', async () => {
    const notice = 'Oturumunuz sona erdi. Yeniden giriş yapın.';
    const p = await env.open({ answers: { account_status: { ok: { signedIn: false, notice } } } });
    await eventually(async () => assert.equal(await p.text('#connect-error'), notice));
    assert.equal((await area(p)).open, true);
    await p.close();
  });

  it('shows the address, marks an unreachable service and still loads the list', async () => {
    const p = await env.open({
      answers: {
        account_status: { ok: { ...SIGNED_IN, offline: true } },
        account_devices: { ok: [] },
      },
    });
    await eventually(async () => assert.deepEqual(await area(p), {
      open: false, signed: true, address: 'ali@qernomail.com (hesap sunucusuna ulaşılamıyor)', mine: true,
    }));
    await eventually(async () => assert.equal(await p.text('#mine-status'),
      'Henüz bilgisayar yok. Bir bilgisayarda giriş yapıp paylaşımı başlatınca burada görünür.'));
    assert.deepEqual(await p.calls('account_devices'), [{ relay: '127.0.0.1:21116' }]);
    await p.close();
  });

  it('signs out, and keeps the signed-in display with the text when that fails', async () => {
    const p = await env.open({
      answers: { account_status: { ok: SIGNED_IN }, account_sign_out: { err: 'Anahtar zincirinden silinemedi: kilitli' } },
    });
    await eventually(async () => assert.equal((await area(p)).signed, true));
    await p.page.click('#account-sign-out');
    await eventually(async () => assert.equal(await p.text('#connect-error'), 'Anahtar zincirinden silinemedi: kilitli'));
    assert.deepEqual(await area(p), { open: false, signed: true, address: 'ali@qernomail.com', mine: true });
    await p.answer('account_sign_out', { ok: null });
    await p.page.click('#account-sign-out');
    await eventually(async () => assert.deepEqual(await area(p), { open: true, signed: false, address: '', mine: false }));
    assert.equal(await p.page.$$eval('#mine li', (rows) => rows.length), 0);
    await p.close();
  });
});

describe('account computers', () => {
  const devices = [
    { id: 123456789, display: '123 456 789', name: 'Ofis', online: true },
    { id: 987654321, display: '987 654 321', name: '', online: false },
  ];

  it('lists each computer with its dot and details, and marks this one while shared', async () => {
    const p = await env.open({ answers: { account_status: { ok: SIGNED_IN }, account_devices: { ok: devices } } });
    await p.hostEvent({ kind: 'online', id: '987 654 321' });
    await p.page.click('#mine-refresh');
    await eventually(async () => assert.equal(await p.page.$$eval('#mine li', (r) => r.length), 2));
    const rows = await p.page.$$eval('#mine li', (items) => items.map((li) => ({
      title: li.querySelector('.title').textContent,
      detail: li.querySelector('small').textContent,
      on: li.querySelector('.online-dot').classList.contains('on'),
      tip: li.querySelector('.pick').title,
      buttons: li.querySelectorAll('button').length,
    })));
    assert.deepEqual(rows, [
      { title: 'Ofis', detail: '123 456 789 · çevrim içi', on: true, tip: 'ID\'yi doldur', buttons: 1 },
      { title: '987 654 321', detail: '987 654 321 · çevrim dışı · bu bilgisayar', on: false, tip: 'ID\'yi doldur', buttons: 1 },
    ]);
    assert.equal(await p.text('#mine-status'), 'Aynı hesapta olmak bağlantıyı açmaz: kod ya da kalıcı parola yine gerekir.');
    await p.page.click('#mine li .pick');
    assert.equal(await p.value('#remote-id'), '123 456 789');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'remote-secret');
    await p.close();
  });

  it('empties the list and shows the failure text', async () => {
    const p = await env.open({ answers: { account_status: { ok: SIGNED_IN }, account_devices: { ok: devices } } });
    await eventually(async () => assert.equal(await p.page.$$eval('#mine li', (r) => r.length), 2));
    await p.answer('account_devices', { err: 'Sunucuya ulaşılamadı.' });
    await p.page.click('#mine-refresh');
    await eventually(async () => assert.equal(await p.text('#mine-status'), 'Sunucuya ulaşılamadı.'));
    assert.equal(await p.page.$$eval('#mine li', (r) => r.length), 0);
    await p.close();
  });

  it('drops a load asked for while one runs', async () => {
    const p = await env.open({ answers: { account_status: { ok: SIGNED_IN }, account_devices: { hold: true } } });
    await eventually(async () => assert.equal((await p.calls('account_devices')).length, 1));
    await p.page.click('#mine-refresh');
    await p.hostEvent({ kind: 'account', state: 'bound' });
    assert.equal((await p.calls('account_devices')).length, 1);
    await p.settle('account_devices', { ok: [] });
    await p.page.click('#mine-refresh');
    await p.settled();
    assert.equal((await p.calls('account_devices')).length, 2);
    await p.close();
  });

  it('puts names from the relay in as plain text', async () => {
    const hostile = '<img src=x onerror="window.__owned=1">';
    const p = await env.open({
      answers: {
        account_status: { ok: { signedIn: true, address: hostile } },
        account_devices: { ok: [{ id: 1, display: '111 111 111', name: hostile, online: true }] },
      },
    });
    await eventually(async () => assert.equal(await p.page.$$eval('#mine li', (r) => r.length), 1));
    assert.equal(await p.text('#mine .title'), hostile);
    assert.equal(await p.text('#account-address'), hostile);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#home img').length), 0);
    await p.close();
  });
});

describe('account dialog', () => {
  async function openDialog(options) {
    const p = await env.open(options);
    await p.page.click('#account-open');
    assert.equal(await p.dialogOpen('account-dialog'), true);
    return p;
  }

  it('opens in sign-in mode with the focus on the user name', async () => {
    const p = await openDialog({ defaults: { accountMailDomain: 'posta.example' } });
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'account-username');
    assert.equal(await p.text('#account-title'), 'posta.example hesabı');
    assert.equal(await p.text('.suffix'), '@posta.example');
    assert.equal(await p.text('#account-submit'), 'Giriş yap');
    assert.equal(await p.visible('#sign-up-fields'), false);
    assert.equal(await p.page.getAttribute('#account-password', 'autocomplete'), 'current-password');
    await p.page.click('text=Hesap oluştur');
    assert.equal(await p.text('#account-submit'), 'Hesap oluştur');
    assert.equal(await p.visible('#sign-up-fields'), true);
    assert.equal(await p.page.getAttribute('#account-password', 'autocomplete'), 'new-password');
    await p.close();
  });

  it('previews the address being created', async () => {
    const p = await openDialog();
    await p.page.click('text=Hesap oluştur');
    assert.equal(await p.text('#account-preview-address'), '@qernomail.com');
    for (const [typed, shown] of [['  Ali_01  ', 'ali_01@qernomail.com'], ['Ali@QernoMail.COM', 'ali@qernomail.com'],
      ['veli@qernomail.com', 'veli@qernomail.com'], ['', '@qernomail.com']]) {
      await p.page.fill('#account-username', typed);
      assert.equal(await p.text('#account-preview-address'), shown, typed);
    }
    await p.close();
  });

  it('signs in with the base address and the texts as typed', async () => {
    const p = await openDialog({ storage: { accountsBase: 'https://hesap.example' }, answers: { account_sign_in: { hold: true } } });
    await p.page.fill('#account-username', ' Ali ');
    await p.page.fill('#account-password', LONG_PASSWORD);
    await p.page.press('#account-password', 'Enter');
    await eventually(async () => assert.equal(await p.text('#account-error'), 'Giriş yapılıyor…'));
    assert.equal(await p.page.isDisabled('#account-submit'), true);
    await p.page.evaluate(() => document.getElementById('account-form').requestSubmit());
    await p.settled();
    assert.deepEqual(await p.calls('account_sign_in'),
      [{ base: 'https://hesap.example', username: ' Ali ', password: LONG_PASSWORD }]);
    await p.settle('account_sign_in', { ok: SIGNED_IN });
    assert.equal(await p.dialogOpen('account-dialog'), false);
    assert.equal(await p.page.isDisabled('#account-submit'), false);
    assert.deepEqual(await area(p), { open: false, signed: true, address: 'ali@qernomail.com', mine: true });
    assert.equal(await p.value('#account-password'), '');
    await p.close();
  });

  it('keeps the dialog with the failure text and the fields; opening again clears it', async () => {
    const p = await openDialog({ answers: { account_sign_in: { err: 'Kullanıcı adı ya da parola yanlış.' } } });
    await p.page.fill('#account-username', 'ali');
    await p.page.fill('#account-password', LONG_PASSWORD);
    await p.page.click('#account-submit');
    await eventually(async () => assert.equal(await p.text('#account-error'), 'Kullanıcı adı ya da parola yanlış.'));
    assert.equal(await p.dialogOpen('account-dialog'), true);
    assert.equal(await p.value('#account-password'), LONG_PASSWORD);
    await p.page.click('#account-cancel');
    assert.equal(await p.dialogOpen('account-dialog'), false);
    await p.page.click('#account-open');
    assert.equal(await p.text('#account-error'), '');
    assert.equal(await p.value('#account-password'), '');
    assert.equal(await p.value('#account-username'), 'ali');
    await p.close();
  });

  it('checks the sign-up form before calling anything', async () => {
    const p = await openDialog();
    await p.page.click('text=Hesap oluştur');
    await p.page.fill('#account-username', 'ali');
    await p.page.fill('#account-password', LONG_PASSWORD);
    await p.page.fill('#account-password-repeat', `${LONG_PASSWORD}x`);
    await p.page.click('#account-submit');
    assert.equal(await p.text('#account-error'), 'İki parola aynı değil.');
    await p.page.fill('#account-password-repeat', LONG_PASSWORD);
    await p.page.click('#account-submit');
    assert.equal(await p.text('#account-error'), 'Devam etmek için bilgilendirmeyi onaylayın.');
    assert.deepEqual(await p.calls('account_sign_up'), []);
    await p.page.check('#account-acknowledge');
    await p.page.click('#account-submit');
    await eventually(async () => assert.deepEqual(await p.calls('account_sign_up'),
      [{ base: 'https://qernomail.com', username: 'ali', password: LONG_PASSWORD, acknowledge: true }]));
    await p.close();
  });

  it('lets the browser stop a password of 14 characters in both modes', async () => {
    const p = await openDialog();
    for (const mode of ['Giriş yap', 'Hesap oluştur']) {
      await p.page.click(`.segmented.wide >> text=${mode}`);
      await p.page.fill('#account-username', 'ali');
      await p.page.fill('#account-password', 'a'.repeat(14));
      if (mode === 'Hesap oluştur') {
        await p.page.fill('#account-password-repeat', 'a'.repeat(14));
        await p.page.check('#account-acknowledge');
      }
      await p.page.click('#account-submit');
      await p.settled();
      assert.equal(await p.text('#account-error'), '', mode);
    }
    assert.deepEqual((await p.commands()).filter((c) => c.startsWith('account_sign')), []);
    await p.close();
  });

  it('lets a request that runs on after Escape show its result', async () => {
    const p = await openDialog({ answers: { account_sign_in: { hold: true } } });
    await p.page.fill('#account-username', 'ali');
    await p.page.fill('#account-password', LONG_PASSWORD);
    await p.page.click('#account-submit');
    await p.page.keyboard.press('Escape');
    assert.equal(await p.dialogOpen('account-dialog'), false);
    await p.settle('account_sign_in', { ok: SIGNED_IN });
    assert.equal((await area(p)).signed, true);
    await p.close();
  });
});
