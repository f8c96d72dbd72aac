// Unattended password card of the settings page.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, eventually } from './harness.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const SET = 'Kalıcı parola ayarlı: parolayla gelen bağlantılar onay sormadan kabul edilir.';
const UNSET = 'Kalıcı parola ayarlı değil.';

async function openSettings(options) {
  const p = await env.open(options);
  await p.page.click('.nav-item[data-page="settings"]');
  return p;
}

const card = (p) => p.page.evaluate(() => ({
  status: document.getElementById('password-status').textContent,
  save: document.getElementById('password-save').textContent,
  clear: !document.getElementById('password-clear').hidden,
  reenable: !document.getElementById('password-reenable').hidden,
}));

describe('status', () => {
  it('follows what the backend says, and a failed question counts as not set', async () => {
    const cases = [
      [{ ok: true }, { status: SET, save: 'Parolayı değiştir', clear: true, reenable: false }],
      [{ ok: false }, { status: UNSET, save: 'Parolayı kaydet', clear: false, reenable: false }],
      [{ err: 'iç hata' }, { status: UNSET, save: 'Parolayı kaydet', clear: false, reenable: false }],
    ];
    for (const [answer, expected] of cases) {
      const p = await openSettings({ answers: { password_status: answer } });
      await eventually(async () => assert.deepEqual(await card(p), expected));
      await p.close();
    }
  });
});

describe('saving', () => {
  it('refuses two different texts without a command', async () => {
    const p = await openSettings();
    await p.page.fill('#password-new', 'birinci-parola');
    await p.page.fill('#password-repeat', 'ikinci-parola');
    await p.page.click('#password-save');
    assert.equal(await p.text('#password-status'), 'İki parola aynı değil.');
    assert.deepEqual(await p.calls('set_password'), []);
    assert.equal(await p.value('#password-new'), 'birinci-parola');
    await p.close();
  });

  it('sends the text untrimmed, empties the fields and says it was saved', async () => {
    const p = await openSettings();
    await eventually(async () => assert.equal((await card(p)).status, UNSET));
    await p.hostEvent({ kind: 'passwordLockedOut' });
    await p.answer('password_status', { ok: true });
    await p.page.fill('#password-new', ' gizli parola ');
    await p.page.fill('#password-repeat', ' gizli parola ');
    await p.page.click('#password-save');
    await eventually(async () => assert.deepEqual(await card(p),
      { status: 'Parola kaydedildi.', save: 'Parolayı değiştir', clear: true, reenable: false }));
    assert.deepEqual(await p.calls('set_password'), [{ password: ' gizli parola ' }]);
    assert.equal(await p.value('#password-new'), '');
    assert.equal(await p.value('#password-repeat'), '');
    await p.close();
  });

  it('sends two empty fields and shows the backend refusal, keeping the fields', async () => {
    const p = await openSettings({ answers: { set_password: { err: 'Parola en az 8 karakter olmalı.' } } });
    await p.page.click('#password-save');
    await eventually(async () => assert.equal(await p.text('#password-status'), 'Parola en az 8 karakter olmalı.'));
    assert.deepEqual(await p.calls('set_password'), [{ password: '' }]);
    await p.page.fill('#password-new', 'kisa');
    await p.page.fill('#password-repeat', 'kisa');
    await p.page.click('#password-save');
    await p.settled();
    assert.equal(await p.value('#password-new'), 'kisa');
    await p.close();
  });
});

describe('removing and turning on again', () => {
  it('removes without a question and says so', async () => {
    const p = await openSettings({ answers: { password_status: { ok: true } } });
    await eventually(async () => assert.equal((await card(p)).clear, true));
    await p.answer('password_status', { ok: false });
    await p.page.click('#password-clear');
    await eventually(async () => assert.deepEqual(await card(p), {
      status: 'Parola kaldırıldı: parolayla bağlanılamaz.', save: 'Parolayı kaydet', clear: false, reenable: false,
    }));
    await p.close();
  });

  it('shows a failed removal', async () => {
    const p = await openSettings({
      answers: { password_status: { ok: true }, clear_password: { err: 'Anahtar zincirinden silinemedi: x' } },
    });
    await eventually(async () => assert.equal((await card(p)).clear, true));
    await p.page.click('#password-clear');
    await eventually(async () => assert.equal(await p.text('#password-status'), 'Anahtar zincirinden silinemedi: x'));
    await p.close();
  });

  it('turns password sign-in on again; a failure keeps the button', async () => {
    const p = await openSettings({ answers: { password_status: { ok: true }, reenable_password: { err: 'iç hata' } } });
    await p.hostEvent({ kind: 'passwordLockedOut' });
    await p.page.click('#password-reenable');
    await p.settled();
    assert.equal((await card(p)).reenable, true);
    await p.answer('reenable_password', { ok: null });
    await p.page.click('#password-reenable');
    await eventually(async () => assert.deepEqual(await card(p),
      { status: SET, save: 'Parolayı değiştir', clear: true, reenable: false }));
    await p.close();
  });

  it('shows the message of a refresh only once its answer has come', async () => {
    const p = await openSettings({ answers: { password_status: { hold: true } } });
    await p.settle('password_status', { ok: false });
    await p.hostEvent({ kind: 'passwordLockedOut' });
    assert.equal(await p.text('#password-status'), UNSET);
    await p.settle('password_status', { ok: true });
    assert.equal(await p.text('#password-status'),
      'Çok fazla yanlış parola denendi; parolayla erişim kapatıldı. Ayarlar\'dan yeniden açabilirsiniz.');
    await p.close();
  });
});
