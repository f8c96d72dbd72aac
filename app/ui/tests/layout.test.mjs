// The main states at the window's opening size and at its minimum size:
// nothing cut off, squeezed out of its box or pushed outside the window.
// Screenshots go to QERNO_SCREENSHOTS (or ./screenshots) for a person to look at.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startBrowser, eventually, WIDE, SMALL, CLOCK_START } from './harness.mjs';
import { frameMessage, gradient } from './frames.mjs';

const shots = process.env.QERNO_SCREENSHOTS || path.join(import.meta.dirname, 'screenshots');
mkdirSync(shots, { recursive: true });

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const NOW = Math.floor(CLOCK_START / 1000);
const computers = [
  { id: 123456789, display: '123 456 789', name: 'Muhasebe-PC', os: 'Windows 11 Pro', lastConnected: NOW - 300,
    favorite: true, nickname: 'Muhasebe bilgisayarı (ikinci kat, pencere kenarı)', savedPassword: true },
  { id: 234567891, display: '234 567 891', name: 'Çağla', os: 'Windows 10', lastConnected: NOW - 7200,
    favorite: true, nickname: null, savedPassword: false },
  { id: 345678912, display: '345 678 912', name: 'DESKTOP-7Q2LM9K', os: 'Windows 11', lastConnected: NOW - 86400 * 3,
    favorite: false, nickname: null, savedPassword: false },
];
const devices = [
  { id: 456789123, display: '456 789 123', name: 'Ofis', online: true },
  { id: 567891234, display: '567 891 234', name: 'Ev', online: false },
];
const signedIn = { signedIn: true, address: 'ayse.yilmaz_2024@qernomail.com', username: 'ayse.yilmaz_2024' };

// Elements that show text and must not be squeezed or pushed out of the window.
const CHECKED = 'button, .nav-item, h1, .page-head p, label, .cred, .status, .badge, .remote-name, .menu-body, dialog, .viewer-bar, .card';

function problems(page) {
  return page.evaluate((selector) => {
    const found = [];
    const width = window.innerWidth;
    const height = window.innerHeight;
    if (document.documentElement.scrollWidth > width) found.push(`the window scrolls sideways (${document.documentElement.scrollWidth})`);
    for (const element of document.querySelectorAll(selector)) {
      const box = element.getBoundingClientRect();
      if (box.width === 0 || element.closest('[hidden]') || getComputedStyle(element).visibility === 'hidden') continue;
      if (element.closest('.viewer-bar.hidden')) continue;
      const name = element.id || element.className || element.tagName;
      if (box.left < -0.5 || box.right > width + 0.5) found.push(`${name} reaches outside the window (${box.left}..${box.right})`);
      if (element.closest('dialog, .viewer-bar') && (box.top < -0.5 || box.bottom > height + 0.5)) {
        found.push(`${name} reaches below or above the window`);
      }
      const clipsOnPurpose = ['.remote-name', '.pick', '.cred-value', '.chip-lines'].some((s) => element.matches(s));
      if (!clipsOnPurpose && element.scrollWidth > element.clientWidth + 1 && getComputedStyle(element).overflowX !== 'visible') {
        found.push(`${name} cuts its content (${element.scrollWidth} > ${element.clientWidth})`);
      }
      if (element.matches('button') && !element.closest('.computers') && element.scrollWidth > element.clientWidth + 1) {
        found.push(`${name} does not fit its text`);
      }
    }
    return found;
  }, CHECKED);
}

const states = {
  async connect(p) {
    await eventually(async () => assert.equal(await p.visible('#favorites-block'), true));
    await eventually(async () => assert.equal(await p.visible('#mine li >> nth=0'), true));
    await p.page.hover('#favorites li >> nth=1');
  },
  async 'connect-password'(p) {
    await p.page.click('.segmented >> text=Parola');
    await p.page.fill('#remote-id', '123 456 789');
    await p.page.evaluate(() => {
      document.getElementById('connect-error').textContent = 'Kayıtlı parola artık geçerli değil; silindi. Parolayı yeniden yazın.';
    });
  },
  async share(p) {
    await p.page.click('.nav-item[data-page="share"]');
    await p.page.click('#share-start');
    await p.hostEvent({ kind: 'online', id: '123 456 789' });
    await p.hostEvent({ kind: 'code', code: 'ABCD-2345' });
    await p.hostEvent({ kind: 'started', password: true });
  },
  async 'share-offline'(p) {
    await p.page.click('.nav-item[data-page="share"]');
    await p.page.click('#share-start');
    await p.hostEvent({ kind: 'offline', error: 'failed to reach the relay at relay.example.net:21116: connection refused' });
  },
  async settings(p) {
    await p.page.click('.nav-item[data-page="settings"]');
    await p.hostEvent({ kind: 'passwordLockedOut' });
    await p.page.fill('#device-name', 'Ofis Mac');
  },
  async 'account-dialog'(p) {
    await p.page.click('#account-sign-out');
    await p.page.click('#account-open');
    await p.page.click('.segmented.wide >> text=Hesap oluştur');
    await p.page.fill('#account-username', 'ayse');
    await p.page.evaluate(() => {
      document.getElementById('account-error').textContent = 'Bu kullanıcı adı alınmış.';
    });
  },
  async approve(p) {
    await p.hostEvent({ kind: 'ask' });
  },
  // The question went unanswered until the backend stopped waiting.
  async 'approve-expired'(p) {
    await p.page.click('.nav-item[data-page="share"]');
    await p.page.click('#share-start');
    await p.hostEvent({ kind: 'online', id: '123 456 789' });
    await p.hostEvent({ kind: 'code', code: 'ABCD-2345' });
    await p.hostEvent({ kind: 'ask' });
    await p.page.clock.runFor(60000);
  },
  async 'permission-ask'(p) {
    await p.page.click('.nav-item[data-page="share"]');
    await p.page.click('#share-start');
    await p.hostEvent({ kind: 'started', password: false });
    await p.hostEvent({ kind: 'askPermission', permission: 'control' });
  },
  // The question went unanswered until the backend stopped waiting; the
  // session goes on.
  async 'permission-expired'(p) {
    await p.page.click('.nav-item[data-page="share"]');
    await p.page.click('#share-start');
    await p.hostEvent({ kind: 'online', id: '123 456 789' });
    await p.hostEvent({ kind: 'started', password: true });
    await p.hostEvent({ kind: 'askPermission', permission: 'control' });
    await p.page.clock.runFor(60000);
  },
  async viewer(p) {
    await p.showViewer();
    const rects = [];
    for (let y = 0; y < 720; y += 64) {
      for (let x = 0; x < 1280; x += 64) rects.push({ x, y, w: 64, h: Math.min(64, 720 - y), color: gradient(x + y) });
    }
    await p.sendFrame(frameMessage(1280, 720, rects));
    await p.viewerEvent({ kind: 'info', info: { name: 'Muhasebe bilgisayarı (ikinci kat)', os: 'Windows 11 Pro', shared: 0,
      monitors: [{ name: 'DELL U2720Q', width: 3840, height: 2160 }, { name: '', width: 1920, height: 1080 }] } });
    await p.viewerEvent({ kind: 'permissions', control: false, elevated: false });
    await p.viewerEvent({ kind: 'permissionAnswer', permission: 'elevated', granted: false, reason: 'unsupported' });
  },
};

for (const [size, viewport] of [['wide', WIDE], ['small', SMALL]]) {
  describe(`at ${viewport.width} x ${viewport.height}`, () => {
    for (const [name, reach] of Object.entries(states)) {
      it(`${name} fits the window`, async () => {
        const p = await env.open({
          viewport,
          clock: CLOCK_START,
          answers: {
            list_computers: { ok: computers }, account_status: { ok: signedIn }, account_devices: { ok: devices },
            password_status: { ok: true },
          },
        });
        await reach(p);
        await p.page.screenshot({ path: path.join(shots, `${name}-${size}.png`) });
        assert.deepEqual(await problems(p.page), []);
        await p.close();
      });
    }
  });
}

describe('dark scheme', () => {
  it('takes the dark tokens', async () => {
    const p = await env.open({ colorScheme: 'dark', answers: { list_computers: { ok: computers } } });
    await eventually(async () => assert.equal(await p.visible('#favorites-block'), true));
    await p.page.screenshot({ path: path.join(shots, 'connect-dark.png') });
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(23, 23, 29)');
    await p.close();
  });
});
