// The viewer's input as it goes to the remote computer, and what of it is
// held down there: whatever this page has sent as pressed it also releases,
// so that nothing stays down remotely.
import { invoke } from './shell.mjs';
import { permissions } from './viewer_permissions.mjs';

const pressedButtons = new Set();
// Held keys by slot (see the input capture's keySlot) with the value that
// their press sent.
export const pressedKeys = new Map();

export function send(event) {
  if (!permissions.control) return;
  invoke('send_input', { event }).catch(() => {});
}

export function sendButton(button, down) {
  if (down && permissions.control) pressedButtons.add(button);
  if (!down) pressedButtons.delete(button);
  send({ type: 'button', button, down });
}

export function releaseButtons() {
  for (const button of pressedButtons) send({ type: 'button', button, down: false });
  pressedButtons.clear();
}

export function releasePressed() {
  releaseButtons();
  for (const key of pressedKeys.values()) send({ type: 'key', key, down: false });
  pressedKeys.clear();
}
