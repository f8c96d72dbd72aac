// The connect form: a remote computer's ID and its code or password, the
// connection that it starts and the form's error line, where the end of a
// connection is told too.
import { $, onRadioChange, radioValue, selectRadio } from './dom.mjs';
import { takeFrameMessage } from './screen.mjs';
import { relay } from './settings.mjs';
import { failureText, invoke, newFrameChannel } from './shell.mjs';
import { showViewer } from './viewer.mjs';
import { resetPermissions } from './viewer_permissions.mjs';

const connectForm = $('connect-form');
const connectButton = $('connect-button');
const connectError = $('connect-error');
const remoteId = $('remote-id');
const remoteSecret = $('remote-secret');
const rememberBox = $('remember');

let connecting = false;
// The reason of an "ended" that came while `connect` had not answered yet:
// that connection is already over and its viewer must not open.
let endedWhileConnecting = null;

function authMode() {
  return radioValue('auth-mode', 'code');
}

function setAuthMode(mode) {
  selectRadio('auth-mode', mode);
  const password = mode === 'password';
  $('secret-label').textContent = password ? 'Parola' : 'Kod';
  remoteSecret.type = password ? 'password' : 'text';
  remoteSecret.placeholder = password ? 'Kalıcı parola' : 'ABCD-2345';
  remoteSecret.setAttribute('autocapitalize', password ? 'off' : 'characters');
  $('remember-row').hidden = !password;
  if (!password) rememberBox.checked = false;
}

function connect(useSaved) {
  if (connecting) return;
  connecting = true;
  endedWhileConnecting = null;
  connectError.textContent = '';
  connectButton.disabled = true;
  const finish = () => {
    connecting = false;
    endedWhileConnecting = null;
    connectButton.disabled = false;
  };
  let frames;
  try {
    frames = newFrameChannel(takeFrameMessage);
  } catch (error) {
    connectError.textContent = failureText(error);
    finish();
    return;
  }
  const mode = useSaved ? 'password' : authMode();
  resetPermissions();
  invoke('connect', {
    relay: relay(),
    id: remoteId.value,
    mode,
    secret: useSaved ? '' : remoteSecret.value,
    remember: !useSaved && mode === 'password' && rememberBox.checked,
    frames,
  }).then(() => {
    remoteSecret.value = '';
    rememberBox.checked = false;
    if (endedWhileConnecting === null) showViewer(true);
  }, (error) => {
    connectError.textContent = error;
  }).finally(finish);
}

// Puts a computer's ID in the form and leaves the secret to the user.
export function fillRemoteId(display) {
  remoteId.value = display;
  remoteSecret.focus();
}

// Connects at once to a computer whose password is remembered.
export function connectSaved(display) {
  remoteId.value = display;
  setAuthMode('password');
  remoteSecret.value = '';
  connect(true);
}

export function showConnectError(text) {
  connectError.textContent = text;
}

// The viewer connection is over, for `reason`.
export function connectionEnded(reason) {
  if (connecting) endedWhileConnecting = reason;
  showViewer(false);
  connectError.textContent = reason;
}

export function startConnectForm() {
  onRadioChange('auth-mode', () => setAuthMode(authMode()));

  connectForm.addEventListener('submit', (event) => {
    event.preventDefault();
    connect(false);
  });
}
