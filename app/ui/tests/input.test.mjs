// Viewer input capture: moves, buttons, wheel, keys, the control right, and
// releasing everything that was sent as pressed.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, eventually } from './harness.mjs';
import { frameMessage } from './frames.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

// A 520 x 340 picture is shown at its own size, centred in the 1040 x 680 window.
const LEFT = 260;
const TOP = 170;
const WIDTH = 520;
const HEIGHT = 340;

async function openViewer(options = {}) {
  const p = await env.open({ clock: true, ...options });
  await p.showViewer();
  await p.sendFrame(frameMessage(WIDTH, HEIGHT, []));
  await p.page.mouse.move(LEFT + 10, TOP + 300);
  await p.page.clock.runFor(20);
  await p.clearCalls();
  return p;
}

const sent = async (p) => (await p.calls('send_input')).map((c) => c.event);

const withoutControl = (p) => p.viewerEvent({ kind: 'permissions', control: false, elevated: false });

describe('pointer', () => {
  it('sends one move per animation frame with the latest position', async () => {
    const p = await openViewer();
    for (const [x, y] of [[LEFT + 52, TOP + 34], [LEFT + 104, TOP + 68], [LEFT + 130, TOP + 85]]) {
      await p.page.mouse.move(x, y);
    }
    assert.deepEqual(await sent(p), []);
    await p.page.clock.runFor(20);
    await p.settled();
    assert.deepEqual(await sent(p), [{ type: 'move', x: 0.25, y: 0.25 }]);
    await p.page.clock.runFor(100);
    assert.equal((await sent(p)).length, 1, 'nothing more without a new move');
    await p.close();
  });

  it('sends a move and a press at once, and only the button on release', async () => {
    const p = await openViewer();
    await p.page.mouse.move(LEFT + WIDTH / 2, TOP + HEIGHT / 4);
    await p.page.mouse.down();
    await p.page.mouse.up();
    await p.page.mouse.down({ button: 'right' });
    await p.page.mouse.up({ button: 'right' });
    await p.page.mouse.down({ button: 'middle' });
    await p.page.mouse.up({ button: 'middle' });
    await p.settled();
    const events = (await sent(p)).filter((e) => e.type !== 'move' || e.x === 0.5);
    assert.deepEqual(events, [
      { type: 'move', x: 0.5, y: 0.25 }, { type: 'button', button: 0, down: true }, { type: 'button', button: 0, down: false },
      { type: 'move', x: 0.5, y: 0.25 }, { type: 'button', button: 2, down: true }, { type: 'button', button: 2, down: false },
      { type: 'move', x: 0.5, y: 0.25 }, { type: 'button', button: 1, down: true }, { type: 'button', button: 1, down: false },
    ]);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'screen');
    await p.close();
  });

  it('sends a second button pressed while the first is held', async () => {
    const p = await openViewer();
    await p.page.mouse.move(LEFT + 100, TOP + 100);
    await p.page.mouse.down();
    await p.page.mouse.down({ button: 'right' });
    await p.page.mouse.up({ button: 'right' });
    await p.page.mouse.up();
    await p.settled();
    assert.deepEqual((await sent(p)).filter((e) => e.type === 'button'), [
      { type: 'button', button: 0, down: true }, { type: 'button', button: 2, down: true },
      { type: 'button', button: 2, down: false }, { type: 'button', button: 0, down: false },
    ]);
    await p.close();
  });

  it('keeps a button pressed on the picture captured until it is released elsewhere', async () => {
    const p = await openViewer();
    await p.page.mouse.move(LEFT + 100, TOP + 100);
    await p.page.mouse.down();
    assert.equal(await p.page.evaluate(() => document.getElementById('screen').hasPointerCapture(1)), true);
    await p.page.mouse.move(5, 5);
    await p.page.mouse.up();
    await p.settled();
    assert.deepEqual((await sent(p)).filter((e) => e.type === 'button').at(-1), { type: 'button', button: 0, down: false });
    await p.close();
  });

  it('scales wheel deltas by their mode and keeps the page from scrolling', async () => {
    const p = await openViewer();
    const results = await p.page.evaluate(() => {
      const canvas = document.getElementById('screen');
      const box = canvas.getBoundingClientRect();
      const at = { clientX: box.left + 5, clientY: box.top + 5, cancelable: true, bubbles: true };
      return [
        [0, 3, 1], [0, 1, 2], [-12.5, 7.25, 0],
      ].map(([deltaX, deltaY, deltaMode]) => canvas.dispatchEvent(new WheelEvent('wheel', { ...at, deltaX, deltaY, deltaMode })));
    });
    assert.deepEqual(results, [false, false, false], 'every wheel event has its default prevented');
    await p.settled();
    assert.deepEqual(await sent(p), [
      { type: 'wheel', dx: 0, dy: 120 }, { type: 'wheel', dx: 0, dy: 400 }, { type: 'wheel', dx: -12.5, dy: 7.25 },
    ]);
    await p.close();
  });
});

describe('keys', () => {
  it('sends presses with their repeats and one release', async () => {
    const p = await openViewer();
    await p.page.keyboard.down('a');
    await p.page.keyboard.down('a');
    await p.page.keyboard.up('a');
    await p.page.keyboard.press('Enter');
    await p.page.keyboard.press('F5');
    await p.settled();
    assert.deepEqual(await sent(p), [
      { type: 'key', key: 'a', down: true }, { type: 'key', key: 'a', down: true }, { type: 'key', key: 'a', down: false },
      { type: 'key', key: 'Enter', down: true }, { type: 'key', key: 'Enter', down: false },
      { type: 'key', key: 'F5', down: true }, { type: 'key', key: 'F5', down: false },
    ]);
    await p.close();
  });

  // The remote computer pairs a release with its press by the key's value,
  // which Shift changes while the key is down: whatever a key's press sent,
  // its repeats and its release send the same. `given` is the value that the
  // web view itself gives the key's release.
  const shiftChanges = [
    ['Shift goes up before the key', async (k) => {
      await k.down('Shift');
      await k.down('Digit7');
      await k.up('Shift');
      await k.up('Digit7');
    }, '7', [['Shift', true], ['&', true], ['Shift', false], ['&', false]]],
    ['Shift goes down while the key is held', async (k) => {
      await k.down('Digit7');
      await k.down('Shift');
      await k.up('Digit7');
      await k.up('Shift');
    }, '&', [['7', true], ['Shift', true], ['7', false], ['Shift', false]]],
    ['the key repeats after Shift has changed', async (k) => {
      await k.down('Digit7');
      await k.down('Shift');
      await k.down('Digit7');
      await k.up('Shift');
      await k.down('Digit7');
      await k.up('Digit7');
    }, '7', [['7', true], ['Shift', true], ['7', true], ['Shift', false], ['7', true], ['7', false]]],
  ];
  for (const [when, type, given, keys] of shiftChanges) {
    it(`releases what it pressed when ${when}`, async () => {
      const p = await openViewer();
      await p.page.evaluate(() => {
        window.__releases = [];
        window.addEventListener('keyup', (event) => {
          if (event.code === 'Digit7') window.__releases.push(event.key);
        });
      });
      await type(p.page.keyboard);
      await p.settled();
      assert.deepEqual(await p.page.evaluate(() => window.__releases), [given]);
      assert.deepEqual(await sent(p), keys.map(([key, down]) => ({ type: 'key', key, down })));
      await p.clearCalls();
      await p.page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await p.settled();
      assert.deepEqual(await sent(p), [], 'nothing is left held');
      await p.close();
    });
  }

  it('leaves composition to the input method', async () => {
    const p = await openViewer();
    const prevented = await p.page.evaluate(() => [
      { key: 'ş', isComposing: true }, { key: 'Process', keyCode: 229 },
    ].map((init) => !window.dispatchEvent(new KeyboardEvent('keydown', { ...init, cancelable: true }))));
    assert.deepEqual(prevented, [false, false]);
    await p.settled();
    assert.deepEqual(await sent(p), []);
    await p.close();
  });

  it('lets the permissions menu have its keys, and nothing else in the bar', async () => {
    const p = await openViewer();
    await p.page.focus('#permission-menu summary');
    await p.page.keyboard.press('Enter');
    assert.equal(await p.page.$eval('#permission-menu', (m) => m.open), true, 'the toggle acts locally');
    await p.page.focus('#permission-elevated');
    await p.page.keyboard.press('x');
    await p.settled();
    assert.deepEqual(await sent(p), []);
    await p.page.focus('#fullscreen');
    await p.page.keyboard.press('Enter');
    await p.settled();
    assert.deepEqual(await p.mock(() => window.__mock.fullscreenRequests), [], 'Enter does not press the focused button');
    assert.deepEqual(await sent(p), [{ type: 'key', key: 'Enter', down: true }, { type: 'key', key: 'Enter', down: false }]);
    await p.close();
  });

  it('sends nothing while the viewer is hidden', async () => {
    const p = await openViewer();
    await p.viewerEvent({ kind: 'ended', reason: 'Bağlantı kapatıldı.' });
    await p.clearCalls();
    await p.page.focus('#remote-id');
    await p.page.keyboard.type('12');
    await p.settled();
    assert.deepEqual(await sent(p), []);
    assert.equal(await p.value('#remote-id'), '123 456 78912');
    await p.close();
  });
});

describe('control right', () => {
  it('without it nothing is sent but the page still does not act on the input', async () => {
    const p = await openViewer();
    await withoutControl(p);
    const prevented = await p.page.evaluate(() => {
      const canvas = document.getElementById('screen');
      const box = canvas.getBoundingClientRect();
      const at = { clientX: box.left + 5, clientY: box.top + 5, cancelable: true, bubbles: true };
      return [
        !canvas.dispatchEvent(new MouseEvent('contextmenu', at)),
        !canvas.dispatchEvent(new WheelEvent('wheel', { ...at, deltaY: 40 })),
        !window.dispatchEvent(new KeyboardEvent('keydown', { key: 'F5', cancelable: true })),
      ];
    });
    assert.deepEqual(prevented, [true, true, true]);
    await p.page.mouse.move(LEFT + 50, TOP + 50);
    await p.page.mouse.down();
    await p.page.mouse.up();
    await p.page.clock.runFor(20);
    await p.settled();
    assert.deepEqual(await sent(p), []);
    await p.viewerEvent({ kind: 'permissions', control: true, elevated: false });
    await p.page.keyboard.press('b');
    await p.settled();
    assert.deepEqual(await sent(p), [{ type: 'key', key: 'b', down: true }, { type: 'key', key: 'b', down: false }]);
    await p.close();
  });

  it('is held again from the start of the next connection', async () => {
    const p = await openViewer();
    await withoutControl(p);
    await p.viewerEvent({ kind: 'ended', reason: 'x' });
    await p.page.click('#connect-button');
    await eventually(async () => assert.equal(await p.visible('#viewer'), true));
    await p.clearCalls();
    await p.page.keyboard.press('c');
    await p.settled();
    assert.equal((await sent(p)).length, 2);
    await p.close();
  });
});

describe('nothing stays pressed', () => {
  const releases = async (p) => (await sent(p)).filter((e) => e.down === false);
  const pressKeyAndButton = async (p) => {
    await p.page.keyboard.down('Shift');
    await p.page.mouse.move(LEFT + 50, TOP + 50);
    await p.page.mouse.down();
    // The browser confirms the capture with the next pointer event.
    await p.page.mouse.move(LEFT + 55, TOP + 50);
    await p.settled();
    await p.clearCalls();
  };

  const cases = [
    ['the window loses the focus', (p) => p.page.evaluate(() => window.dispatchEvent(new Event('blur')))],
    ['the page is hidden', (p) => p.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')))],
    ['the viewer is hidden', (p) => p.viewerEvent({ kind: 'ended', reason: 'connection closed' })],
  ];
  for (const [when, act] of cases) {
    it(`releases keys and buttons once when ${when}`, async () => {
      const p = await openViewer();
      await pressKeyAndButton(p);
      await act(p);
      await p.page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await p.settled();
      assert.deepEqual(await releases(p), [
        { type: 'button', button: 0, down: false }, { type: 'key', key: 'Shift', down: false },
      ]);
      await p.close();
    });
  }

  it('releases the buttons when the pointer capture is lost', async () => {
    const p = await openViewer();
    await pressKeyAndButton(p);
    await p.page.evaluate(() => document.getElementById('screen').releasePointerCapture(1));
    // The browser reports the loss with the next pointer event.
    await p.page.mouse.move(LEFT + 60, TOP + 60);
    await p.settled();
    assert.deepEqual(await releases(p), [{ type: 'button', button: 0, down: false }]);
    await p.close();
  });

  // A key sent as pressed whose release comes where keys are otherwise not
  // sent: the release still goes out, with the value the press had.
  const releaseElsewhere = [
    ['the focus has moved into the permissions menu', async (p) => {
      await p.page.click('#permission-menu summary');
      assert.equal(await p.page.evaluate(() => document.activeElement.closest('#permission-menu') !== null), true);
      await p.page.keyboard.up('Shift');
    }],
    ['an input method has started composing', (p) => p.page.evaluate(() => window.dispatchEvent(
      new KeyboardEvent('keyup', { key: 'Process', code: 'ShiftLeft', keyCode: 229, isComposing: true, cancelable: true })))],
  ];
  for (const [when, release] of releaseElsewhere) {
    it(`releases a pressed key whose release comes after ${when}`, async () => {
      const p = await openViewer();
      await p.page.keyboard.down('Shift');
      await p.settled();
      await p.clearCalls();
      await release(p);
      await p.settled();
      assert.deepEqual(await sent(p), [{ type: 'key', key: 'Shift', down: false }]);
      await p.page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await p.settled();
      assert.equal((await sent(p)).length, 1, 'released once');
      await p.close();
    });
  }

  // A letter that the keyboard's layout lacks comes without a key code
  // ("Unidentified"): two such keys held at once are still two keys.
  it('releases each held key that has no key code', async () => {
    const p = await openViewer();
    await p.page.evaluate(() => {
      for (const key of ['ğ', 'ж']) {
        window.dispatchEvent(new KeyboardEvent('keydown', { key, code: 'Unidentified', cancelable: true }));
      }
    });
    await p.settled();
    await p.clearCalls();
    await p.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await p.settled();
    assert.deepEqual(await sent(p), [{ type: 'key', key: 'ğ', down: false }, { type: 'key', key: 'ж', down: false }]);
    await p.close();
  });

  it('releases nothing that was not sent as pressed', async () => {
    const p = await openViewer();
    await p.page.keyboard.down('a');
    await p.page.keyboard.up('a');
    await withoutControl(p);
    await p.page.keyboard.down('Control');
    await p.viewerEvent({ kind: 'permissions', control: true, elevated: false });
    await p.clearCalls();
    await p.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await p.settled();
    assert.deepEqual(await sent(p), []);
    await p.close();
  });
});
