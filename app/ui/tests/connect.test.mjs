// Connect form, saved computers, rename dialog.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, eventually, CLOCK_START } from './harness.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const NOW = Math.floor((CLOCK_START + 1000) / 1000);

function computer(fields) {
  return {
    id: 123456789, display: '123 456 789', name: 'Ofis', os: 'Windows 11', lastConnected: NOW - 120,
    favorite: false, nickname: null, savedPassword: false, ...fields,
  };
}

const form = (p) => p.page.evaluate(() => ({
  label: document.getElementById('secret-label').textContent,
  type: document.getElementById('remote-secret').type,
  placeholder: document.getElementById('remote-secret').placeholder,
  capitals: document.getElementById('remote-secret').getAttribute('autocapitalize'),
  remember: !document.getElementById('remember-row').hidden,
  ticked: document.getElementById('remember').checked,
  secret: document.getElementById('remote-secret').value,
}));

describe('connect form', () => {
  it('switches between code and password without losing the typed secret', async () => {
    const p = await env.open();
    await p.page.fill('#remote-secret', 'abcd2345');
    await p.page.click('.segmented >> text=Parola');
    assert.deepEqual(await form(p), { label: 'Parola', type: 'password', placeholder: 'Kalıcı parola', capitals: 'off',
      remember: true, ticked: false, secret: 'abcd2345' });
    await p.page.check('#remember');
    await p.page.click('.segmented >> text=Kod');
    assert.deepEqual(await form(p), { label: 'Kod', type: 'text', placeholder: 'ABCD-2345', capitals: 'characters',
      remember: false, ticked: false, secret: 'abcd2345' });
    await p.close();
  });

  it('does not call connect with an empty ID', async () => {
    const p = await env.open();
    await p.page.click('#connect-button');
    await p.settled();
    assert.deepEqual(await p.calls('connect'), []);
    await p.close();
  });

  it('sends what was typed, and remember only in password mode with the box ticked', async () => {
    const p = await env.open({ answers: { connect: { err: 'Parola yanlış.' } } });
    await p.page.fill('#remote-id', '123 456 789');
    await p.page.fill('#remote-secret', 'abcd-2345');
    await p.page.click('#connect-button');
    await p.page.click('.segmented >> text=Parola');
    await p.page.check('#remember');
    await p.page.fill('#remote-secret', '');
    await p.page.click('#connect-button');
    await p.page.fill('#remote-secret', ' gizli ');
    await p.page.uncheck('#remember');
    await p.page.click('#connect-button');
    await eventually(async () => assert.equal((await p.calls('connect')).length, 3));
    const calls = await p.calls('connect');
    assert.deepEqual(calls.map(({ frames, ...rest }) => rest), [
      { relay: '127.0.0.1:21116', id: '123 456 789', mode: 'code', secret: 'abcd-2345', remember: false },
      { relay: '127.0.0.1:21116', id: '123 456 789', mode: 'password', secret: '', remember: true },
      { relay: '127.0.0.1:21116', id: '123 456 789', mode: 'password', secret: ' gizli ', remember: false },
    ]);
    assert.deepEqual(calls.map((c) => c.frames), [{ channel: 1 }, { channel: 2 }, { channel: 3 }],
      'a new frame channel for every attempt');
    await p.close();
  });

  it('shows a refusal and keeps the form as the user left it', async () => {
    const p = await env.open({ answers: { connect: { err: 'ID 9 haneli olmalı.' } } });
    await p.page.fill('#remote-id', '12345');
    await p.page.click('.segmented >> text=Parola');
    await p.page.fill('#remote-secret', 'parola123');
    await p.page.check('#remember');
    await p.page.click('#connect-button');
    await eventually(async () => assert.equal(await p.text('#connect-error'), 'ID 9 haneli olmalı.'));
    assert.equal(await p.value('#remote-id'), '12345');
    const state = await form(p);
    assert.equal(state.secret, 'parola123');
    assert.equal(state.ticked, true);
    assert.equal(await p.page.isDisabled('#connect-button'), false);
    assert.equal(await p.visible('#viewer'), false);
    await p.close();
  });

  it('runs one attempt at a time and opens the viewer on success', async () => {
    const p = await env.open({ answers: { connect: { hold: true } } });
    await p.submitConnect();
    assert.equal(await p.page.isDisabled('#connect-button'), true);
    await p.page.evaluate(() => document.getElementById('connect-form').requestSubmit());
    await p.settled();
    assert.equal((await p.calls('connect')).length, 1);
    await p.settle('connect', { ok: null });
    assert.equal(await p.visible('#viewer'), true);
    assert.equal(await p.visible('#home'), false);
    assert.equal(await p.value('#remote-secret'), '');
    assert.equal(await p.value('#remote-id'), '123 456 789');
    assert.equal(await p.page.isDisabled('#connect-button'), false);
    await p.close();
  });

  it('opens no viewer for a connection that ended before connect answered', async () => {
    const p = await env.open({ answers: { connect: { hold: true } } });
    await p.submitConnect();
    await p.viewerEvent({ kind: 'ended', reason: 'declined by host' });
    await p.settle('connect', { ok: null });
    assert.equal(await p.visible('#viewer'), false);
    assert.equal(await p.visible('#home'), true);
    assert.equal(await p.text('#connect-error'), 'declined by host');
    // The next attempt is not spoilt by the earlier end.
    await p.answer('connect', { ok: null });
    await p.page.click('#connect-button');
    await eventually(async () => assert.equal(await p.visible('#viewer'), true));
    await p.close();
  });
});

describe('saved computers', () => {
  it('split favourites in Turkish order from recents in the backend order', async () => {
    const list = [
      computer({ id: 100000001, display: '100 000 001', name: 'Dersane', favorite: true }),
      computer({ id: 100000002, display: '100 000 002', name: 'Zeynep', favorite: false }),
      computer({ id: 100000003, display: '100 000 003', name: 'Zzz', nickname: 'Çalışma', favorite: true }),
      computer({ id: 100000004, display: '100 000 004', name: 'Can', favorite: true }),
      computer({ id: 100000005, display: '100 000 005', name: 'Ayşe', favorite: false }),
    ];
    const p = await env.open({ answers: { list_computers: { ok: list } } });
    await eventually(async () => assert.equal(await p.visible('#favorites-block'), true));
    const titles = (id) => p.page.$$eval(`#${id} .title`, (t) => t.map((e) => e.textContent));
    assert.deepEqual(await titles('favorites'), ['Can', 'Çalışma', 'Dersane']);
    assert.deepEqual(await titles('recents'), ['Zeynep', 'Ayşe']);
    await p.close();
  });

  it('build each row from the computer view', async () => {
    const list = [
      computer({ favorite: true, savedPassword: true, nickname: 'Annem', lastConnected: NOW - 7200 }),
      computer({ id: 222333444, display: '222 333 444', name: '', os: '', lastConnected: NOW - 30 }),
    ];
    const p = await env.open({ clock: true, answers: { list_computers: { ok: list } } });
    await eventually(async () => assert.equal(await p.visible('#recents-block'), true));
    const rows = await p.page.$$eval('.computers li', (items) => items.map((li) => ({
      title: li.querySelector('.title').textContent,
      detail: li.querySelector('small').textContent,
      tip: li.querySelector('.pick').title,
      // A sprite icon stands as its symbol's reference (#id), drawn only when the page has that symbol.
      buttons: [...li.querySelectorAll('button.icon')].map((b) => {
        const use = b.querySelector('svg > use');
        const href = use && use.getAttribute('href');
        const shown = use ? (document.querySelector(href) && href) : b.textContent;
        return [b.getAttribute('aria-label'), b.title, shown, b.className];
      }),
    })));
    assert.deepEqual(rows, [
      { title: 'Annem', detail: '123 456 789 · Windows 11 · 2 sa önce · parola kayıtlı', tip: 'Kayıtlı parolayla bağlan',
        buttons: [['Favorilerden çıkar', 'Favorilerden çıkar', '★', 'icon starred'], ['Ad ver', 'Ad ver', '✎', 'icon'],
          ['Kayıtlı parolayı unut', 'Kayıtlı parolayı unut', '#i-key', 'icon'], ['Listeden kaldır', 'Listeden kaldır', '×', 'icon']] },
      { title: '222 333 444', detail: '222 333 444 · az önce', tip: 'ID\'yi doldur',
        buttons: [['Favorilere ekle', 'Favorilere ekle', '☆', 'icon'], ['Listeden kaldır', 'Listeden kaldır', '×', 'icon']] },
    ]);
    const opacity = await p.page.$$eval('#recents .icon, #favorites .starred',
      (buttons) => buttons.map((b) => getComputedStyle(b).opacity));
    assert.deepEqual(opacity, ['1', '0', '0'], 'only the star of a favourite shows without hovering');
    // The key has no glyph in common fonts (it showed as an empty box): it is drawn, at the row icons' size.
    await p.page.hover('#favorites li');
    const key = await p.page.$eval('#favorites button[aria-label="Kayıtlı parolayı unut"] svg', (svg) => {
      const box = svg.getBoundingClientRect();
      return [box.width, box.height, svg.querySelector('use').getBBox().width > 0];
    });
    assert.deepEqual(key, [14, 14, true]);
    await p.close();
  });

  it('fill the ID, or connect at once with a remembered password', async () => {
    const list = [computer({ favorite: true, savedPassword: true }),
      computer({ id: 222333444, display: '222 333 444', name: 'Ev' })];
    const p = await env.open({ answers: { list_computers: { ok: list }, connect: { hold: true } } });
    await eventually(async () => assert.equal(await p.visible('#recents-block'), true));
    await p.page.click('#recents .pick');
    assert.equal(await p.value('#remote-id'), '222 333 444');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'remote-secret');
    await p.page.fill('#remote-secret', 'yazılan');
    await p.page.click('#favorites .pick');
    assert.equal(await p.value('#remote-id'), '123 456 789');
    const state = await form(p);
    assert.equal(state.label, 'Parola');
    assert.equal(state.secret, '');
    const [call] = await p.calls('connect');
    assert.deepEqual({ ...call, frames: undefined },
      { relay: '127.0.0.1:21116', id: '123 456 789', mode: 'password', secret: '', remember: false, frames: undefined });
    // A click during the attempt fills the form but starts nothing.
    await p.page.click('#recents .pick');
    assert.equal(await p.value('#remote-id'), '222 333 444');
    assert.equal((await p.calls('connect')).length, 1);
    await p.close();
  });

  it('run the row commands, show a refusal and rebuild the lists either way', async () => {
    const list = [computer({ favorite: true, savedPassword: true })];
    const p = await env.open({ answers: { list_computers: { ok: list }, forget_password: { err: 'Bu bilgisayar listede yok.' } } });
    await eventually(async () => assert.equal(await p.visible('#favorites-block'), true));
    const row = '#favorites li';
    for (const label of ['Favorilerden çıkar', 'Kayıtlı parolayı unut', 'Listeden kaldır']) {
      await p.page.hover(row);
      await p.page.click(`${row} button[aria-label="${label}"]`);
    }
    await eventually(async () => assert.equal((await p.calls('list_computers')).length, 4));
    assert.deepEqual((await p.calls()).filter((c) => c.command !== 'list_computers').slice(-3), [
      { command: 'set_favorite', args: { id: 123456789, favorite: false } },
      { command: 'forget_password', args: { id: 123456789 } },
      { command: 'remove_computer', args: { id: 123456789 } },
    ]);
    assert.equal(await p.text('#connect-error'), 'Bu bilgisayar listede yok.');
    assert.equal(await p.value('#remote-id'), '', 'a row button does not act as the row');
    await p.close();
  });

  it('follow computers-changed, and hide both blocks when the list fails', async () => {
    const p = await env.open({ answers: { list_computers: { ok: [computer({})] } } });
    await eventually(async () => assert.equal(await p.visible('#recents-block'), true));
    await p.page.evaluate(() => {
      document.getElementById('connect-error').textContent = 'önceki';
    });
    await p.answer('list_computers', { err: 'iç hata' });
    await p.emit('computers-changed', null);
    await eventually(async () => assert.equal(await p.visible('#recents-block'), false));
    assert.equal(await p.visible('#favorites-block'), false);
    assert.equal(await p.text('#connect-error'), 'önceki');
    await p.close();
  });

  it('put names, nicknames and systems in as plain text', async () => {
    const hostile = '<img src=x onerror="window.__owned=1">';
    const p = await env.open({ answers: { list_computers: { ok: [computer({ name: hostile, os: hostile, nickname: null })] } } });
    await eventually(async () => assert.equal(await p.visible('#recents-block'), true));
    assert.equal(await p.text('#recents .title'), hostile);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('#recents img').length), 0);
    await p.close();
  });
});

describe('rename dialog', () => {
  async function openRename(p) {
    await p.page.hover('#favorites li');
    await p.page.click('#favorites button[aria-label="Ad ver"]');
    assert.equal(await p.dialogOpen('rename'), true);
  }

  it('saves the name as typed, an empty one too, and cancels without a call', async () => {
    const p = await env.open({ answers: { list_computers: { ok: [computer({ favorite: true, nickname: 'Eski' })] } } });
    await eventually(async () => assert.equal(await p.visible('#favorites-block'), true));
    await openRename(p);
    assert.equal(await p.value('#rename-input'), 'Eski');
    await p.page.fill('#rename-input', ' Yeni ');
    await p.page.click('#rename button[value="cancel"]');
    await p.settled();
    assert.deepEqual(await p.calls('set_nickname'), []);
    await openRename(p);
    await p.page.fill('#rename-input', ' Yeni ');
    await p.page.click('#rename button[value="ok"]');
    await openRename(p);
    await p.page.fill('#rename-input', '');
    await p.page.press('#rename-input', 'Enter');
    await eventually(async () => assert.deepEqual(await p.calls('set_nickname'),
      [{ id: 123456789, nickname: ' Yeni ' }, { id: 123456789, nickname: '' }]));
    await p.close();
  });

  it('does not rename on Escape after an earlier save', async () => {
    const p = await env.open({ answers: { list_computers: { ok: [computer({ favorite: true })] } } });
    await eventually(async () => assert.equal(await p.visible('#favorites-block'), true));
    const saved = [{ id: 123456789, nickname: 'Bir' }];
    await openRename(p);
    await p.page.fill('#rename-input', 'Bir');
    await p.page.click('#rename button[value="ok"]');
    // Engines whose Escape closes a dialog without touching its return value
    // behave like a plain close().
    await openRename(p);
    await p.page.fill('#rename-input', 'İki');
    await p.page.evaluate(() => document.getElementById('rename').close());
    await p.settled();
    assert.deepEqual(await p.calls('set_nickname'), saved);
    await openRename(p);
    await p.page.fill('#rename-input', 'Üç');
    await p.page.keyboard.press('Escape');
    await p.settled();
    assert.equal(await p.dialogOpen('rename'), false);
    assert.deepEqual(await p.calls('set_nickname'), saved);
    await p.close();
  });
});
