// Frame of the page: start order, navigation, copy buttons, local settings.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, eventually } from './harness.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

describe('start', () => {
  it('calls its first commands in order and subscribes before anything can happen', async () => {
    const p = await env.open({ storage: { deviceName: 'Ofis' } });
    await eventually(async () => assert.deepEqual(await p.commands(),
      ['password_status', 'list_computers', 'set_device_name', 'account_status']));
    assert.deepEqual(await p.mock(() => Object.keys(window.__mock.listeners)),
      ['host-event', 'computers-changed', 'viewer-event']);
    assert.deepEqual(await p.mock(() => Object.values(window.__mock.listeners).map((handlers) => handlers.length)),
      [1, 1, 1], 'one subscription each');
    await p.close();
  });

  it('shows the connect page and hides what only makes sense later', async () => {
    const p = await env.open();
    assert.equal(await p.page.title(), 'qerno Remote');
    assert.equal(await p.page.getAttribute('html', 'lang'), 'tr');
    for (const id of ['viewer', 'mine-block', 'favorites-block', 'recents-block', 'share-dot', 'session-end',
      'share-stop', 'password-reenable', 'password-clear', 'remember-row', 'account-signed']) {
      assert.equal(await p.hidden(`#${id}`), true, id);
    }
    assert.equal(await p.visible('section[data-page="connect"]'), true);
    assert.equal(await p.visible('section[data-page="share"]'), false);
    assert.equal(await p.visible('section[data-page="settings"]'), false);
    assert.equal(await p.text('#my-id'), '—');
    assert.equal(await p.text('#my-code'), '—');
    assert.equal(await p.text('#share-status'), 'Paylaşım kapalı.');
    for (const dialog of ['approve', 'permission-ask', 'rename', 'account-dialog']) {
      assert.equal(await p.dialogOpen(dialog), false, dialog);
    }
    await p.close();
  });
});

describe('navigation', () => {
  it('shows one page at a time and marks its item', async () => {
    const p = await env.open();
    for (const name of ['share', 'settings', 'settings', 'connect']) {
      await p.page.click(`.nav-item[data-page="${name}"]`);
      const state = await p.page.evaluate(() => ({
        active: [...document.querySelectorAll('.nav-item.active')].map((e) => e.dataset.page),
        shown: [...document.querySelectorAll('.page')].filter((e) => !e.hidden).map((e) => e.dataset.page),
      }));
      assert.deepEqual(state, { active: [name], shown: [name] });
    }
    await p.close();
  });

  it('keeps what a page holds when the user goes elsewhere and back', async () => {
    const p = await env.open();
    await p.page.fill('#remote-id', '123 456 789');
    await p.page.click('.nav-item[data-page="settings"]');
    await p.page.click('.nav-item[data-page="connect"]');
    assert.equal(await p.value('#remote-id'), '123 456 789');
    await p.close();
  });
});

describe('copy buttons', () => {
  it('copy nothing while the value is a dash', async () => {
    const p = await env.open();
    await p.page.click('.nav-item[data-page="share"]');
    await p.page.click('button.copy[data-copy="my-id"]');
    await p.settled();
    assert.deepEqual(await p.mock(() => window.__mock.clipboard), []);
    assert.equal(await p.page.getAttribute('button.copy[data-copy="my-id"]', 'title'), 'Kopyala');
    await p.close();
  });

  it('copy the value as shown and restore the tooltip 1500 ms after each click', async () => {
    const p = await env.open({ clock: true });
    await p.hostEvent({ kind: 'online', id: '123 456 789' });
    await p.hostEvent({ kind: 'code', code: 'ABCD-2345' });
    await p.page.click('.nav-item[data-page="share"]');
    const idCopy = 'button.copy[data-copy="my-id"]';
    await p.page.click(idCopy);
    await eventually(async () => assert.equal(await p.page.getAttribute(idCopy, 'title'), 'Kopyalandı'));
    await p.page.clock.runFor(1000);
    await p.page.click(idCopy);
    await p.page.clock.runFor(499);
    assert.equal(await p.page.getAttribute(idCopy, 'title'), 'Kopyalandı');
    // The first click's timer restores the tooltip although a later click is still within its time.
    await p.page.clock.runFor(1);
    assert.equal(await p.page.getAttribute(idCopy, 'title'), 'Kopyala');
    await p.page.click('button.copy[data-copy="my-code"]');
    assert.deepEqual(await p.mock(() => window.__mock.clipboard), ['123 456 789', '123 456 789', 'ABCD-2345']);
    await p.close();
  });

  it('leave the tooltip when the clipboard refuses', async () => {
    const p = await env.open({ clock: true });
    await p.hostEvent({ kind: 'online', id: '123 456 789' });
    await p.mock(() => {
      window.__mock.clipboardFails = true;
    });
    await p.page.click('.nav-item[data-page="share"]');
    await p.page.click('button.copy[data-copy="my-id"]');
    await p.settled();
    assert.equal(await p.page.getAttribute('button.copy[data-copy="my-id"]', 'title'), 'Kopyala');
    await p.close();
  });
});

describe('local settings', () => {
  const relayOf = async (p) => {
    await p.page.click('.nav-item[data-page="share"]');
    await p.page.click('#share-start');
    await p.settled();
    const calls = await p.calls('start_sharing');
    return calls.at(-1).relay;
  };

  it('fall back to the built-in relay when the key is absent or empty', async () => {
    for (const storage of [{}, { relay: '' }]) {
      const p = await env.open({ storage });
      assert.equal(await relayOf(p), '127.0.0.1:21116');
      await p.close();
    }
  });

  it('take the default relay and account service from the shell', async () => {
    const p = await env.open({ defaults: { relay: 'relay.example.net:21116', accountsBase: 'https://posta.example' } });
    assert.equal(await relayOf(p), 'relay.example.net:21116');
    assert.equal(await p.text('#account-open small'), 'posta.example hesabı');
    await p.page.click('#account-open');
    await p.page.fill('#account-username', 'ali');
    await p.page.fill('#account-password', 'uzun-bir-parola-123');
    await p.page.click('#account-submit');
    const [{ base }] = await p.calls('account_sign_in');
    assert.equal(base, 'https://posta.example');
    await p.close();
  });

  it('read an override at every use, without a reload', async () => {
    const p = await env.open();
    assert.equal(await relayOf(p), '127.0.0.1:21116');
    await p.hostEvent({ kind: 'stopped' });
    await p.page.evaluate(() => localStorage.setItem('relay', '10.0.0.5:21116'));
    assert.equal(await relayOf(p), '10.0.0.5:21116');
    await p.close();
  });

  it('let the page start with defaults when storage throws on every access', async () => {
    const p = await env.open({ storageThrows: true });
    assert.equal(await relayOf(p), '127.0.0.1:21116');
    await p.page.click('.nav-item[data-page="settings"]');
    assert.equal(await p.value('#device-name'), '');
    await p.page.fill('#device-name', 'Ev');
    await p.page.press('#device-name', 'Enter');
    await eventually(async () => assert.deepEqual(await p.calls('set_device_name'), [{ name: 'Ev' }]));
    await p.close();
  });
});

describe('platform class', () => {
  it('shows the drag strips on macOS only; the brand is a drag region everywhere', async () => {
    for (const [platform, mac] of [['MacIntel', true], ['Win32', false], ['', false]]) {
      const p = await env.open({ platform });
      const state = await p.page.evaluate(() => ({
        mac: document.body.classList.contains('mac'),
        strip: getComputedStyle(document.querySelector('.content-drag')).display !== 'none',
        bar: getComputedStyle(document.querySelector('.titlebar')).display !== 'none',
        brand: document.querySelector('.brand').hasAttribute('data-drag-region'),
      }));
      assert.deepEqual(state, { mac, strip: mac, bar: mac, brand: true }, platform);
      await p.close();
    }
  });
});
