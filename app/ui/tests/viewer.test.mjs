// Viewer screen: frame drawing, the bar, full screen, monitor choice, ending.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, eventually } from './harness.mjs';
import { frameMessage, expectedImage, solid, gradient } from './frames.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

async function openViewer(options = {}) {
  const p = await env.open(options);
  await p.showViewer();
  return p;
}

const sendFrame = (p, bytes, as) => p.sendFrame(bytes, as);

const canvasImage = (p) => p.page.evaluate(() => {
  const canvas = document.getElementById('screen');
  const data = canvas.width && canvas.height
    ? Array.from(canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data) : [];
  return { width: canvas.width, height: canvas.height, data };
});

describe('drawing frame messages', () => {
  it('draws a keyframe pixel for pixel and resizes the canvas to it', async () => {
    const p = await openViewer();
    assert.deepEqual((await canvasImage(p)).width, 300);
    const rects = [
      { x: 0, y: 0, w: 64, h: 40, color: gradient(3) },
      { x: 64, y: 0, w: 6, h: 40, color: gradient(99) },
    ];
    await sendFrame(p, frameMessage(70, 40, rects));
    const image = await canvasImage(p);
    assert.equal(image.width, 70);
    assert.equal(image.height, 40);
    assert.deepEqual(image.data, expectedImage(70, 40, rects));
    await p.close();
  });

  it('keeps uncovered pixels across messages of the same size', async () => {
    const p = await openViewer();
    const base = { x: 0, y: 0, w: 8, h: 6, color: gradient(1) };
    const patch = { x: 2, y: 3, w: 3, h: 2, color: solid([250, 10, 20, 255]) };
    await sendFrame(p, frameMessage(8, 6, [base]));
    await sendFrame(p, frameMessage(8, 6, [patch], { keyframe: 0 }));
    assert.deepEqual((await canvasImage(p)).data, expectedImage(8, 6, [base, patch]));
    await p.close();
  });

  it('empties the canvas when the size changes, also with no rectangles', async () => {
    const p = await openViewer();
    await sendFrame(p, frameMessage(8, 6, [{ x: 0, y: 0, w: 8, h: 6, color: gradient(5) }]));
    const patch = { x: 1, y: 1, w: 2, h: 2, color: solid([0, 200, 0, 255]) };
    await sendFrame(p, frameMessage(5, 4, [patch]));
    assert.deepEqual(await canvasImage(p), { width: 5, height: 4, data: expectedImage(5, 4, [patch]) });
    await sendFrame(p, frameMessage(3, 2, []));
    assert.deepEqual(await canvasImage(p), { width: 3, height: 2, data: expectedImage(3, 2, []) });
    await p.close();
  });

  it('clips pixels outside the canvas and skips empty rectangles', async () => {
    const p = await openViewer();
    const rects = [
      { x: 3, y: 2, w: 4, h: 3, color: gradient(7) },
      { x: 1, y: 1, w: 0, h: 5, color: gradient(0) },
      { x: 1, y: 1, w: 5, h: 0, color: gradient(0) },
      { x: 0, y: 0, w: 1, h: 1, color: solid([9, 8, 7, 255]) },
    ];
    await sendFrame(p, frameMessage(5, 4, rects));
    assert.deepEqual((await canvasImage(p)).data, expectedImage(5, 4, rects));
    await p.close();
  });

  it('clips rectangles that lie wholly outside the canvas, however far, and draws the rest', async () => {
    const p = await openViewer();
    const red = solid([255, 0, 0, 255]);
    const rects = [
      { x: 4, y: 0, w: 1, h: 1, color: red },
      { x: 0x7fffffff, y: 0, w: 1, h: 1, color: red },
      { x: 0xffffffff, y: 0, w: 2, h: 1, color: red },
      { x: 0, y: 0xfffffffe, w: 1, h: 2, color: red },
      { x: 1, y: 1, w: 2, h: 1, color: solid([0, 0, 250, 255]) },
    ];
    await sendFrame(p, frameMessage(4, 3, rects));
    assert.deepEqual(await canvasImage(p), { width: 4, height: 3, data: expectedImage(4, 3, rects) });
    await p.close();
  });

  it('draws a cut message up to its last whole rectangle and later ones normally', async () => {
    const p = await openViewer();
    const first = { x: 0, y: 0, w: 2, h: 2, color: solid([1, 2, 3, 255]) };
    const second = { x: 2, y: 2, w: 2, h: 2, color: solid([200, 100, 50, 255]) };
    const whole = frameMessage(4, 4, [first, second]);
    const cuts = [
      whole.slice(0, whole.length - 1),          // the second pixel block is one byte short
      whole.slice(0, 16 + 16 + 16 + 8),           // the second head runs past the end
      frameMessage(4, 4, [first], { count: 2 }),  // announces more than it holds
    ];
    for (const cut of cuts) {
      await sendFrame(p, frameMessage(4, 4, []));
      await sendFrame(p, frameMessage(1, 1, []));
      await sendFrame(p, cut);
      assert.deepEqual(await canvasImage(p), { width: 4, height: 4, data: expectedImage(4, 4, [first]) });
    }
    await sendFrame(p, whole.slice(0, 15));
    assert.deepEqual((await canvasImage(p)).width, 4, 'a message shorter than its header changes nothing');
    await sendFrame(p, whole);
    assert.deepEqual((await canvasImage(p)).data, expectedImage(4, 4, [first, second]));
    await p.close();
  });

  it('draws a typed array from the start of its buffer and ignores text', async () => {
    const p = await openViewer();
    const rect = { x: 0, y: 0, w: 2, h: 1, color: gradient(40) };
    await sendFrame(p, frameMessage(2, 1, [rect]), 'typed');
    assert.deepEqual((await canvasImage(p)).data, expectedImage(2, 1, [rect]));
    await p.page.evaluate(() => window.__mock.channels.at(-1).onmessage('not a frame'));
    assert.deepEqual((await canvasImage(p)).data, expectedImage(2, 1, [rect]));
    await p.close();
  });

  it('draws a message while its handler runs, so the shell may take the buffer back right after', async () => {
    const p = await openViewer();
    const rect = { x: 1, y: 0, w: 2, h: 2, color: gradient(23) };
    const bytes = frameMessage(3, 2, [rect]);
    const detached = await p.page.evaluate((data) => {
      const buffer = new Uint8Array(data).buffer;
      window.__mock.channels.at(-1).onmessage(buffer);
      structuredClone(buffer, { transfer: [buffer] });
      return buffer.byteLength === 0;
    }, [...bytes]);
    assert.equal(detached, true);
    // Nothing of it is left for later: a later frame of the page's own
    // clock would find the buffer empty.
    await p.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
    assert.deepEqual(await canvasImage(p), { width: 3, height: 2, data: expectedImage(3, 2, [rect]) });
    await p.close();
  });

  it('draws frames that come before the viewer is shown', async () => {
    const p = await env.open({ answers: { connect: { hold: true } } });
    await p.submitConnect();
    const rect = { x: 0, y: 0, w: 3, h: 3, color: gradient(11) };
    await sendFrame(p, frameMessage(3, 3, [rect]));
    await p.settle('connect', { ok: null });
    assert.deepEqual(await canvasImage(p), { width: 3, height: 3, data: expectedImage(3, 3, [rect]) });
    await p.close();
  });
});

describe('viewer bar', () => {
  const barHidden = (p) => p.page.$eval('#viewer-bar', (bar) => bar.classList.contains('hidden'));

  it('steps aside 2500 ms after it was last called up near the top edge', async () => {
    const p = await openViewer({ clock: true });
    await p.page.mouse.move(500, 400);
    assert.equal(await barHidden(p), false);
    await p.page.clock.runFor(2499);
    assert.equal(await barHidden(p), false);
    await p.page.clock.runFor(1);
    assert.equal(await barHidden(p), true);
    await p.page.mouse.move(500, 70);
    assert.equal(await barHidden(p), true, 'a move at 70 px does not call it');
    await p.page.mouse.move(500, 69);
    assert.equal(await barHidden(p), false);
    await p.page.clock.runFor(2000);
    await p.page.mouse.move(10, 5);
    await p.page.clock.runFor(2000);
    assert.equal(await barHidden(p), false, 'each call restarts the wait');
    await p.page.mouse.move(500, 400);
    await p.page.clock.runFor(500);
    assert.equal(await barHidden(p), true);
    await p.close();
  });

  it('lets a click where it stood reach the picture once it has stepped aside', async () => {
    const p = await openViewer({ clock: true });
    await sendFrame(p, frameMessage(1040, 680, []));
    const box = await p.page.locator('#viewer-bar').boundingBox();
    const point = [box.x + box.width / 2, box.y + box.height / 2];
    assert.equal(await p.page.evaluate(([x, y]) => document.elementFromPoint(x, y).closest('#viewer-bar') !== null, point), true);
    await p.page.clock.runFor(2500);
    assert.equal(await p.page.evaluate(([x, y]) => document.elementFromPoint(x, y).id, point), 'screen');
    await p.close();
  });

  it('stays while the menu is open or the pointer rests on it', async () => {
    const p = await openViewer({ clock: true });
    await p.page.click('#permission-menu summary');
    await p.page.mouse.move(500, 400);
    await p.page.clock.runFor(2500);
    assert.equal(await barHidden(p), false, 'open menu');
    await p.page.keyboard.press('Enter');
    assert.equal(await p.page.$eval('#permission-menu', (menu) => menu.open), false);
    await p.page.clock.runFor(5000);
    assert.equal(await barHidden(p), false, 'no new timer was started');
    await p.page.mouse.move(500, 20);
    await p.page.hover('#fullscreen');
    await p.page.clock.runFor(2500);
    assert.equal(await barHidden(p), false, 'pointer on the bar');
    await p.page.mouse.move(500, 30);
    await p.page.mouse.move(500, 400);
    await p.page.clock.runFor(2500);
    assert.equal(await barHidden(p), true);
    await p.close();
  });
});

describe('viewer controls', () => {
  it('toggle full screen and leave it when the session ends', async () => {
    const p = await openViewer();
    await p.page.click('#fullscreen');
    await eventually(async () => assert.deepEqual(await p.mock(() => window.__mock.fullscreenRequests), [true]));
    await p.page.click('#fullscreen');
    await eventually(async () => assert.deepEqual(await p.mock(() => window.__mock.fullscreenRequests), [true, false]));
    await p.page.click('#fullscreen');
    await p.viewerEvent({ kind: 'ended', reason: 'Bağlantı kapatıldı.' });
    await eventually(async () => assert.deepEqual(await p.mock(() => window.__mock.fullscreenRequests), [true, false, true, false]));
    await p.close();
  });

  it('ignore a window that refuses full screen', async () => {
    const p = await openViewer();
    await p.mock(() => {
      window.__mock.fullscreenFails = true;
    });
    await p.page.click('#fullscreen');
    await eventually(async () => assert.deepEqual(await p.mock(() => window.__mock.fullscreenRequests), [true]));
    assert.equal(await p.visible('#viewer'), true);
    await p.close();
  });

  it('send the chosen monitor as a number', async () => {
    const p = await openViewer();
    await p.viewerEvent({ kind: 'info', info: { name: 'Ofis', os: 'Windows', shared: 0,
      monitors: [{ name: '', width: 1920, height: 1080 }, { name: '', width: 1280, height: 1024 }] } });
    await p.page.selectOption('#monitor', '1');
    await eventually(async () => assert.deepEqual(await p.calls('select_monitor'), [{ index: 1 }]));
    await p.close();
  });

  it('disconnect leaves the viewer only when the session has ended', async () => {
    const p = await openViewer({ answers: { disconnect: { err: 'Bağlantı yok.' } } });
    await p.page.click('#disconnect');
    await p.settled();
    assert.deepEqual(await p.calls('disconnect'), [{}]);
    assert.equal(await p.visible('#viewer'), true);
    assert.equal(await p.text('#connect-error'), '');
    await p.viewerEvent({ kind: 'ended', reason: 'Bağlantı kapatıldı.' });
    assert.equal(await p.visible('#viewer'), false);
    assert.equal(await p.visible('#home'), true);
    assert.equal(await p.text('#connect-error'), 'Bağlantı kapatıldı.');
    await p.close();
  });

  it('a second connection shows what the first left until its own frames and info', async () => {
    const p = await openViewer();
    const rect = { x: 0, y: 0, w: 2, h: 2, color: gradient(77) };
    await sendFrame(p, frameMessage(2, 2, [rect]));
    await p.viewerEvent({ kind: 'info', info: { name: 'Ofis', os: 'Linux', shared: 0, monitors: [] } });
    await p.viewerEvent({ kind: 'ended', reason: 'stopped by host' });
    await p.showViewer();
    assert.equal(await p.text('#remote-name'), 'Ofis · Linux');
    assert.deepEqual((await canvasImage(p)).data, expectedImage(2, 2, [rect]));
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'screen');
    await p.close();
  });
});
