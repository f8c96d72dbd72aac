// The viewer's pointer, wheel and keyboard, captured on the remote screen
// and sent to the remote computer while the viewer is shown.
import { pressedKeys, releaseButtons, releasePressed, send, sendButton } from './remote_input.mjs';
import { screenCanvas } from './screen.mjs';
import { viewing } from './viewer.mjs';
import { permissionMenu, permissions } from './viewer_permissions.mjs';

const WHEEL_SCALE = [1, 40, 400];
// Bit of each button number in PointerEvent.buttons.
const BUTTON_BITS = [1, 4, 2, 8, 16];

let pendingMove = null;

function position(event) {
  const box = screenCanvas.getBoundingClientRect();
  return {
    x: box.width > 0 ? (event.clientX - box.left) / box.width : 0,
    y: box.height > 0 ? (event.clientY - box.top) / box.height : 0,
  };
}

function pressOnCanvas(event) {
  event.preventDefault();
  screenCanvas.focus();
  const { x, y } = position(event);
  send({ type: 'move', x, y });
  sendButton(event.button, true);
}

function releaseOnCanvas(event) {
  event.preventDefault();
  sendButton(event.button, false);
}

// The name a held key is kept under: its physical key, or, for a key that
// the web view gives no physical code (a letter of a layout the keyboard
// lacks, "Unidentified"), its value, so that two such keys held together
// stay two keys.
function keySlot(event) {
  return event.code && event.code !== 'Unidentified' ? event.code : `key:${event.key}`;
}

function onKey(event, down) {
  const slot = keySlot(event);
  const held = pressedKeys.get(slot);
  if (!viewing() || event.isComposing || event.keyCode === 229
      || permissionMenu.contains(document.activeElement)) {
    // The key is not ours now, but one pressed while it was must not stay
    // down remotely: its release goes out as the press did.
    if (!down && held !== undefined) {
      send({ type: 'key', key: held, down: false });
      pressedKeys.delete(slot);
    }
    return;
  }
  event.preventDefault();
  // The remote computer pairs a release with its press by the key's value,
  // which Shift (or the layout) may change while the key is down: '7'
  // pressed, Shift, '&' released. A held key therefore goes on sending the
  // value its press sent, in its repeats and in its release.
  const key = held ?? event.key;
  if (!down) pressedKeys.delete(slot);
  else if (permissions.control) pressedKeys.set(slot, key);
  send({ type: 'key', key, down });
}

export function startInputCapture() {
  screenCanvas.addEventListener('pointerdown', (event) => {
    pressOnCanvas(event);
    try {
      screenCanvas.setPointerCapture(event.pointerId);
    } catch (error) {
      // Capture is refused for a pointer that is already gone.
    }
  });

  screenCanvas.addEventListener('pointerup', releaseOnCanvas);
  screenCanvas.addEventListener('lostpointercapture', releaseButtons);

  screenCanvas.addEventListener('pointermove', (event) => {
    // A second button pressed or released while another is held comes as a move.
    if (event.button >= 0) {
      const down = (event.buttons & (BUTTON_BITS[event.button] || 0)) !== 0;
      if (down) pressOnCanvas(event);
      else releaseOnCanvas(event);
      return;
    }
    if (pendingMove === null) {
      requestAnimationFrame(() => {
        const move = pendingMove;
        pendingMove = null;
        send({ type: 'move', x: move.x, y: move.y });
      });
    }
    pendingMove = position(event);
  });

  screenCanvas.addEventListener('contextmenu', (event) => event.preventDefault());

  screenCanvas.addEventListener('wheel', (event) => {
    event.preventDefault();
    const scale = WHEEL_SCALE[event.deltaMode] ?? 1;
    send({ type: 'wheel', dx: event.deltaX * scale, dy: event.deltaY * scale });
  }, { passive: false });

  window.addEventListener('keydown', (event) => onKey(event, true));
  window.addEventListener('keyup', (event) => onKey(event, false));
  window.addEventListener('blur', releasePressed);
  document.addEventListener('visibilitychange', releasePressed);
}
