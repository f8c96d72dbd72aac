// Viewer permissions menu and the viewer events.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser } from './harness.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const DEFAULT_NOTE = 'Yönetici yetkisi (UAC, korumalı pencereler) için bir sistem hizmeti gerekiyor; henüz yok.';

async function openViewer(options = {}) {
  const p = await env.open(options);
  await p.showViewer();
  return p;
}

const menu = (p) => p.page.evaluate(() => ({
  control: document.getElementById('permission-control-state').textContent,
  ask: !document.getElementById('permission-control').hidden,
  elevated: document.getElementById('permission-elevated-state').textContent,
  badge: !document.getElementById('view-only-badge').hidden,
  note: document.getElementById('permission-note').textContent,
  open: document.getElementById('permission-menu').open,
}));

describe('rights', () => {
  it('count control as held until the host says otherwise', async () => {
    const p = await openViewer();
    assert.deepEqual(await menu(p),
      { control: 'Var', ask: false, elevated: 'Henüz yok', badge: false, note: DEFAULT_NOTE, open: false });
    await p.viewerEvent({ kind: 'permissions', control: false, elevated: false });
    assert.deepEqual(await menu(p),
      { control: 'Yok', ask: true, elevated: 'Henüz yok', badge: true, note: DEFAULT_NOTE, open: false });
    await p.viewerEvent({ kind: 'permissions', control: true, elevated: true });
    const state = await menu(p);
    assert.equal(state.elevated, 'Var');
    assert.equal(state.badge, false);
    await p.close();
  });

  it('are reset before each attempt, so an early event of the new host stays', async () => {
    const p = await openViewer({ answers: { connect: { ok: null } } });
    await p.viewerEvent({ kind: 'permissions', control: false, elevated: false });
    await p.viewerEvent({ kind: 'permissionAnswer', permission: 'control', granted: false, reason: 'declined' });
    await p.viewerEvent({ kind: 'ended', reason: 'x' });
    await p.answer('connect', { hold: true });
    await p.page.click('#connect-button');
    assert.deepEqual(await menu(p),
      { control: 'Var', ask: false, elevated: 'Henüz yok', badge: false, note: DEFAULT_NOTE, open: false });
    await p.viewerEvent({ kind: 'permissions', control: false, elevated: false });
    await p.settle('connect', { ok: null });
    assert.equal((await menu(p)).badge, true);
    await p.close();
  });
});

describe('asking', () => {
  it('says the request went out and shows a refusal of the command', async () => {
    const p = await openViewer({ answers: { request_permission: { hold: true } } });
    await p.viewerEvent({ kind: 'permissions', control: false, elevated: false });
    await p.page.click('#permission-menu summary');
    await p.page.click('#permission-control');
    assert.equal((await menu(p)).note, 'İstek gönderildi; karşı tarafın onaylaması bekleniyor.');
    await p.page.click('#permission-elevated');
    assert.equal((await menu(p)).note, 'İstek gönderildi.');
    assert.deepEqual(await p.calls('request_permission'), [{ kind: 'control' }, { kind: 'elevated' }]);
    await p.settle('request_permission', { ok: null });
    assert.equal((await menu(p)).note, 'İstek gönderildi.', 'success changes nothing');
    await p.settle('request_permission', { err: 'Bağlantı kapandı.' });
    assert.equal((await menu(p)).note, 'Bağlantı kapandı.');
    await p.close();
  });

  it('shows each answer and opens the menu for it', async () => {
    const p = await openViewer();
    const cases = [
      [{ permission: 'control', granted: true, reason: null }, 'Klavye ve fare kontrolü: izin verildi.'],
      [{ permission: 'control', granted: false, reason: 'declined' }, 'Klavye ve fare kontrolü: Karşı taraf izin vermedi.'],
      [{ permission: 'elevated', granted: false, reason: 'unsupported' },
        'Yönetici yetkisi: Bu bilgisayar bu yetkiyi henüz veremiyor: bunun için bir sistem hizmeti gerekiyor.'],
      [{ permission: 'control', granted: false, reason: 'pending' }, 'Klavye ve fare kontrolü: Önceki istek hâlâ yanıt bekliyor.'],
      [{ permission: 'control', granted: false, reason: null }, 'Klavye ve fare kontrolü: izin verilmedi.'],
      [{ permission: 'control', granted: false, reason: 'toString' }, 'Klavye ve fare kontrolü: izin verilmedi.'],
      [{ permission: 'audio', granted: false, reason: 'declined' }, 'audio: Karşı taraf izin vermedi.'],
    ];
    for (const [answer, note] of cases) {
      await p.page.evaluate(() => {
        document.getElementById('permission-menu').open = false;
      });
      await p.viewerEvent({ kind: 'permissionAnswer', ...answer });
      const state = await menu(p);
      assert.equal(state.note, note);
      assert.equal(state.open, true);
    }
    assert.equal((await menu(p)).control, 'Var', 'an answer does not change the rights');
    await p.close();
  });
});

describe('viewer events', () => {
  it('name the remote computer and list its monitors', async () => {
    const p = await openViewer();
    const info = (shared, monitors) => ({ kind: 'info', info: { name: 'Ofis', os: 'Windows 11', shared, monitors } });
    await p.viewerEvent(info(0, [{ name: 'DELL', width: 2560, height: 1440, primary: true }]));
    assert.equal(await p.text('#remote-name'), 'Ofis · Windows 11');
    assert.equal(await p.visible('#monitor'), false);
    const two = [{ name: '', width: 1920, height: 1080, primary: true }, { name: '', width: 1280, height: 1024, primary: false }];
    await p.viewerEvent(info(1, two));
    const options = () => p.page.$$eval('#monitor option', (o) => o.map((e) => [e.textContent, e.value, e.selected]));
    assert.deepEqual(await options(), [['Ekran 1 (1920×1080)', '0', false], ['Ekran 2 (1280×1024)', '1', true]]);
    assert.equal(await p.visible('#monitor'), true);
    await p.viewerEvent(info(0, [{ name: 'Sol', width: 800, height: 600 }, ...two]));
    assert.deepEqual(await options(),
      [['Sol (800×600)', '0', true], ['Ekran 2 (1920×1080)', '1', false], ['Ekran 3 (1280×1024)', '2', false]]);
    await p.close();
  });

  it('put the host texts in as plain text', async () => {
    const p = await openViewer();
    const hostile = '<img src=x onerror="window.__owned=1">';
    await p.viewerEvent({ kind: 'info', info: { name: hostile, os: hostile, shared: 0,
      monitors: [{ name: hostile, width: 1, height: 1 }, { name: '', width: 2, height: 2 }] } });
    await p.viewerEvent({ kind: 'ended', reason: hostile });
    assert.equal(await p.text('#remote-name'), `${hostile} · ${hostile}`);
    assert.equal(await p.text('#connect-error'), hostile);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll('img').length), 0);
    await p.close();
  });

  it('end the viewer with the reason, and other kinds change nothing', async () => {
    const p = await openViewer();
    await p.viewerEvent({ kind: 'frame' });
    await p.viewerEvent({ kind: 'constructor' });
    assert.equal(await p.visible('#viewer'), true);
    await p.viewerEvent({ kind: 'ended', reason: 'stopped by host' });
    assert.equal(await p.visible('#viewer'), false);
    assert.equal(await p.text('#connect-error'), 'stopped by host');
    await p.close();
  });
});
