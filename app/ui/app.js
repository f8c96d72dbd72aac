'use strict';

// What this page expects of the desktop shell, which injects it before this
// script runs:
//   window.__QERNO__ (the shell's global script interface):
//     core.invoke(command, args)  -> Promise: resolves with the command's JSON
//                                    answer, rejects with one string (its text)
//     core.Channel                -> class of the per-connection frame channel:
//                                    `new Channel()`, then `channel.onmessage =
//                                    fn`; fn gets each frame message as an
//                                    ArrayBuffer (or a typed array), its own
//                                    only while fn runs (drawn at once, never
//                                    written to); the channel object is
//                                    passed as a command argument
//     event.listen(name, handler) -> subscribes; handler({ event, id, payload })
//     window.getCurrentWindow()   -> { isFullscreen(): Promise<boolean>,
//                                      setFullscreen(on): Promise }
//   window.__qernoDefaults: the build settings { relay: "host:port",
//     accountsBase: "https://<account mail domain>", and optionally
//     accountMailDomain }; each falls back to a built-in value when absent.
// Window drag regions are elements carrying data-drag-region; the
// shell's own script moves the window for a press on them.
// Every text that comes from the backend, the relay or a remote computer goes
// into the document through textContent, never as markup.

const shell = () => window.__QERNO__ || {};
const shellDefaults = window.__qernoDefaults || {};
const DEFAULT_RELAY = shellDefaults.relay || '127.0.0.1:21116';

const $ = (id) => document.getElementById(id);

function failureText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// The command call of the shell: a promise of the answer, or a rejection with
// the command's failure text.
function invoke(command, args = {}) {
  try {
    return Promise.resolve(shell().core.invoke(command, args)).catch((error) => {
      throw failureText(error);
    });
  } catch (error) {
    return Promise.reject(failureText(error));
  }
}

function listen(eventName, handler) {
  try {
    const onMessage = (message) => handler(message ? message.payload : undefined);
    Promise.resolve(shell().event.listen(eventName, onMessage)).catch(() => {});
  } catch (error) {
    // Without the shell there are no events; the page still works as a form.
  }
}

function stored(key, fallback) {
  try {
    const value = window.localStorage.getItem(key);
    return value === null || value === '' ? fallback : value;
  } catch (error) {
    return fallback;
  }
}

function store(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (error) {
    // A storage that cannot be written keeps the value for this run only.
  }
}

function relay() {
  return stored('relay', DEFAULT_RELAY);
}

function openModal(dialog) {
  if (!dialog.open) dialog.showModal();
}

function radios(group) {
  return document.querySelectorAll(`input[type="radio"][name="${group}"]`);
}

// The value of the selected radio of a group, or the fallback.
function radioValue(group, fallback) {
  const checked = [...radios(group)].find((radio) => radio.checked);
  return checked ? checked.value : fallback;
}

function selectRadio(group, value) {
  for (const radio of radios(group)) radio.checked = radio.value === value;
}

function onRadioChange(group, handler) {
  for (const radio of radios(group)) radio.addEventListener('change', handler);
}

// ---------------------------------------------------------------------------
// Frame: navigation, copy buttons, platform class

function showPage(name) {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.page === name);
  }
  for (const page of document.querySelectorAll('.page')) {
    page.hidden = page.dataset.page !== name;
  }
}

if ((navigator.platform || navigator.userAgent || '').includes('Mac')) {
  document.body.classList.add('mac');
}

for (const item of document.querySelectorAll('.nav-item')) {
  item.addEventListener('click', () => showPage(item.dataset.page));
}

const COPY_TIP = 'Kopyala';
const COPIED_TIP = 'Kopyalandı';
const COPY_TIP_MS = 1500;

for (const button of document.querySelectorAll('button.copy')) {
  button.addEventListener('click', () => {
    const text = $(button.dataset.copy).textContent.trim();
    if (text === '' || text === '—') return;
    setTimeout(() => {
      button.title = COPY_TIP;
    }, COPY_TIP_MS);
    try {
      navigator.clipboard.writeText(text).then(() => {
        button.title = COPIED_TIP;
      }, () => {});
    } catch (error) {
      // No clipboard: the value can still be selected by hand.
    }
  });
}

for (const value of document.querySelectorAll('.cred-value')) {
  value.addEventListener('click', () => window.getSelection().selectAllChildren(value));
}

// ---------------------------------------------------------------------------
// Sharing page and host prompts

const NO_VALUE = '—';
const shareStatus = $('share-status');
const approveDialog = $('approve');
const permissionAskDialog = $('permission-ask');

const permissionNames = { control: 'Klavye ve fare kontrolü', elevated: 'Yönetici yetkisi' };

function permissionName(permission) {
  return Object.hasOwn(permissionNames, permission) ? permissionNames[permission] : String(permission);
}

function setSharing(on) {
  shareStatus.classList.toggle('on', on);
  $('share-dot').hidden = !on;
  $('share-start').hidden = on;
  $('share-stop').hidden = !on;
  $('view-only').disabled = on;
  if (!on) {
    $('my-id').textContent = NO_VALUE;
    $('my-code').textContent = NO_VALUE;
    $('session-end').hidden = true;
  }
}

$('share-start').addEventListener('click', () => {
  shareStatus.textContent = 'Sunucuya bağlanılıyor…';
  invoke('start_sharing', {
    relay: relay(),
    viewOnly: $('view-only').checked,
    deviceName: deviceNameInput.value,
  }).then(() => setSharing(true), (error) => {
    shareStatus.textContent = error;
  });
});
$('share-stop').addEventListener('click', () => invoke('stop_sharing').catch(() => {}));
$('session-end').addEventListener('click', () => invoke('end_session').catch(() => {}));

// The backend stops waiting for an answer 60 s after it asked (an approval
// then counts as refused, a permission as not given) and drops a later one;
// a question must not stay on screen after that, when its answer would
// change nothing.
const ANSWER_WAIT_MS = 60000;

// A modal question of the host side that closes itself, unanswered, when the
// backend stops waiting for it; `onExpired` runs after such a close.
function hostPrompt(dialog, onExpired = () => {}) {
  let timer = null;
  const forgetTimer = () => {
    clearTimeout(timer);
    timer = null;
  };
  const close = () => {
    forgetTimer();
    if (dialog.open) dialog.close();
  };
  return {
    // A newer question replaces the open one, and its wait starts anew.
    ask() {
      openModal(dialog);
      forgetTimer();
      timer = setTimeout(() => {
        close();
        onExpired();
      }, ANSWER_WAIT_MS);
    },
    close,
    forgetTimer,
  };
}

const WAITING_TEXT = 'Bağlantı bekleniyor. ID ve kodu yalnızca güvendiğiniz kişiye verin.';
const ASKING_TEXT = 'Biri bağlanmak istiyor.';
const ASKING_PERMISSION_TEXT = 'Bağlı kişi ek yetki istiyor.';
// What the status line says of the running session, as "started" put it.
let sessionText = null;

// Unanswered, the viewer has been refused and sharing waits for the next
// one; a text that a later event brought stays.
const approval = hostPrompt(approveDialog, () => {
  if (shareStatus.textContent === ASKING_TEXT) shareStatus.textContent = WAITING_TEXT;
});

// Answered or not, the session goes on, and no event says so: the status
// line returns to it, unless an event has said more meanwhile.
function permissionSettled() {
  if (sessionText !== null && shareStatus.textContent === ASKING_PERMISSION_TEXT) {
    shareStatus.textContent = sessionText;
  }
}
const permissionAsk = hostPrompt(permissionAskDialog, permissionSettled);

const hostMessages = new Map([
  ['online', (event) => {
    $('my-id').textContent = String(event.id ?? '');
    return WAITING_TEXT;
  }],
  ['offline', (event) => `Sunucuya ulaşılamıyor, yeniden deneniyor (${String(event.error ?? '')}).`],
  ['code', (event) => {
    $('my-code').textContent = String(event.code ?? '');
  }],
  ['wrongCode', () => 'Biri yanlış kod denedi.'],
  ['wrongPassword', () => 'Biri yanlış parola denedi.'],
  ['lockedOut', () => 'Çok fazla yanlış kod denendi. Paylaşım durduruldu.'],
  ['passwordLockedOut', () => {
    $('password-reenable').hidden = false;
    refreshPasswordStatus('Çok fazla yanlış parola denendi; parolayla erişim kapatıldı. Ayarlar\'dan yeniden açabilirsiniz.');
    return 'Çok fazla yanlış parola denendi. Parolayla erişim kapatıldı (kod çalışmaya devam ediyor).';
  }],
  ['ask', () => {
    approval.ask();
    return ASKING_TEXT;
  }],
  ['askPermission', (event) => {
    $('permission-ask-kind').textContent = permissionName(event.permission);
    permissionAsk.ask();
    return ASKING_PERMISSION_TEXT;
  }],
  ['started', (event) => {
    $('session-end').hidden = false;
    sessionText = event.password === true
      ? 'Oturum açık (kalıcı parola ile): ekranınız paylaşılıyor.'
      : 'Oturum açık: ekranınız paylaşılıyor.';
    return sessionText;
  }],
  ['ended', () => {
    $('session-end').hidden = true;
    permissionAsk.close();
    return 'Oturum bitti. Kod yenilendi.';
  }],
  ['stopped', () => {
    setSharing(false);
    approval.close();
    permissionAsk.close();
    return 'Paylaşım kapalı.';
  }],
  ['account', (event) => {
    if (event.state === 'bound') renderMine();
    if (event.state === 'disabled') {
      return 'Bu sunucuda hesap özellikleri kapalı; bilgisayar “Bilgisayarlarım” listesine eklenmedi.';
    }
    if (event.state === 'rejected') return 'Sunucu hesap doğrulamasını kabul etmedi; yenileniyor.';
    return undefined;
  }],
]);

listen('host-event', (event) => {
  if (!event || typeof event !== 'object') return;
  const handler = hostMessages.get(event.kind);
  if (!handler) return;
  const text = handler(event);
  if (text) shareStatus.textContent = text;
});

function answerApproval(allow) {
  approval.close();
  invoke('answer_approval', { allow }).catch(() => {});
}

function answerPermission(allow) {
  permissionAsk.close();
  permissionSettled();
  invoke('answer_permission', { allow }).catch(() => {});
}

$('allow').addEventListener('click', () => answerApproval(true));
$('deny').addEventListener('click', () => answerApproval(false));
approveDialog.addEventListener('cancel', () => {
  approval.forgetTimer();
  invoke('answer_approval', { allow: false }).catch(() => {});
});
$('permission-allow').addEventListener('click', () => answerPermission(true));
$('permission-deny').addEventListener('click', () => answerPermission(false));
permissionAskDialog.addEventListener('cancel', () => {
  permissionAsk.forgetTimer();
  permissionSettled();
  invoke('answer_permission', { allow: false }).catch(() => {});
});

// ---------------------------------------------------------------------------
// Unattended password

const passwordStatus = $('password-status');

function refreshPasswordStatus(message) {
  return invoke('password_status').then((set) => set === true, () => false).then((set) => {
    $('password-clear').hidden = !set;
    $('password-save').textContent = set ? 'Parolayı değiştir' : 'Parolayı kaydet';
    if (message) {
      passwordStatus.textContent = message;
    } else {
      passwordStatus.textContent = set
        ? 'Kalıcı parola ayarlı: parolayla gelen bağlantılar onay sormadan kabul edilir.'
        : 'Kalıcı parola ayarlı değil.';
    }
  });
}

refreshPasswordStatus();

$('password-save').addEventListener('click', () => {
  const password = $('password-new').value;
  if (password !== $('password-repeat').value) {
    passwordStatus.textContent = 'İki parola aynı değil.';
    return;
  }
  invoke('set_password', { password }).then(() => {
    $('password-new').value = '';
    $('password-repeat').value = '';
    $('password-reenable').hidden = true;
    refreshPasswordStatus('Parola kaydedildi.');
  }, (error) => {
    passwordStatus.textContent = error;
  });
});

$('password-clear').addEventListener('click', () => {
  invoke('clear_password').then(() => {
    $('password-reenable').hidden = true;
    refreshPasswordStatus('Parola kaldırıldı: parolayla bağlanılamaz.');
  }, (error) => {
    passwordStatus.textContent = error;
  });
});

$('password-reenable').addEventListener('click', () => {
  invoke('reenable_password').then(() => {
    $('password-reenable').hidden = true;
    refreshPasswordStatus();
  }, () => {});
});

// ---------------------------------------------------------------------------
// Viewer screen

const homeView = $('home');
const viewerView = $('viewer');
const screenCanvas = $('screen');
// Frames are drawn with putImageData and read back by nothing but tests: a
// canvas kept in memory takes them without a trip through the GPU (which,
// without one, is a software renderer that is slowest at exactly this).
const screenContext = screenCanvas.getContext('2d', { willReadFrequently: true });
const viewerBar = $('viewer-bar');
const permissionMenu = $('permission-menu');
const monitorSelect = $('monitor');

const FRAME_HEADER_BYTES = 16;
const RECT_HEADER_BYTES = 16;
const BYTES_PER_PIXEL = 4;

// Draws one frame message: the frame size, then rectangles of RGBA rows,
// each put on the canvas straight from the message's bytes. A message cut
// short is drawn up to its last whole rectangle.
function drawFrame(buffer) {
  if (buffer.byteLength < FRAME_HEADER_BYTES) return;
  const view = new DataView(buffer);
  const width = view.getUint32(0, true);
  const height = view.getUint32(4, true);
  const count = view.getUint32(12, true);
  if (screenCanvas.width !== width || screenCanvas.height !== height) {
    screenCanvas.width = width;
    screenCanvas.height = height;
  }
  let offset = FRAME_HEADER_BYTES;
  for (let i = 0; i < count; i += 1) {
    if (buffer.byteLength - offset < RECT_HEADER_BYTES) return;
    const x = view.getUint32(offset, true);
    const y = view.getUint32(offset + 4, true);
    const w = view.getUint32(offset + 8, true);
    const h = view.getUint32(offset + 12, true);
    offset += RECT_HEADER_BYTES;
    const size = w * h * BYTES_PER_PIXEL;
    if (buffer.byteLength - offset < size) return;
    // A rectangle wholly outside the canvas has nothing to draw; its corner
    // may also lie beyond what the canvas can take as a position.
    if (size > 0 && x < screenCanvas.width && y < screenCanvas.height) {
      const pixels = new Uint8ClampedArray(buffer, offset, size);
      screenContext.putImageData(new ImageData(pixels, w, h), x, y);
    }
    offset += size;
  }
}

function takeFrameMessage(message) {
  if (message instanceof ArrayBuffer) drawFrame(message);
  else if (ArrayBuffer.isView(message)) drawFrame(message.buffer);
}

function viewing() {
  return !viewerView.hidden;
}

function appWindow() {
  return shell().window.getCurrentWindow();
}

function setFullscreen(on) {
  try {
    Promise.resolve(appWindow().setFullscreen(on)).catch(() => {});
  } catch (error) {
    // Full screen is a comfort; a window that refuses stays as it is.
  }
}

const BAR_HIDE_MS = 2500;
const BAR_CALL_BAND_PX = 70;
let barTimer = null;

function showBar() {
  viewerBar.classList.remove('hidden');
  clearTimeout(barTimer);
  barTimer = setTimeout(() => {
    barTimer = null;
    if (permissionMenu.open || viewerBar.matches(':hover')) return;
    viewerBar.classList.add('hidden');
  }, BAR_HIDE_MS);
}

function showViewer(on) {
  homeView.hidden = on;
  viewerView.hidden = !on;
  if (on) {
    screenCanvas.focus();
    showBar();
  } else {
    releasePressed();
    setFullscreen(false);
  }
}

document.addEventListener('pointermove', (event) => {
  if (viewing() && event.clientY < BAR_CALL_BAND_PX) showBar();
});

$('fullscreen').addEventListener('click', () => {
  Promise.resolve()
    .then(() => appWindow().isFullscreen())
    .then((full) => full === true, () => false)
    .then((full) => setFullscreen(!full));
});

monitorSelect.addEventListener('change', () => {
  invoke('select_monitor', { index: Number(monitorSelect.value) }).catch(() => {});
});

$('disconnect').addEventListener('click', () => invoke('disconnect').catch(() => {}));

// ---------------------------------------------------------------------------
// Connect form and saved computers

const connectForm = $('connect-form');
const connectButton = $('connect-button');
const connectError = $('connect-error');
const remoteId = $('remote-id');
const remoteSecret = $('remote-secret');
const rememberBox = $('remember');
const renameDialog = $('rename');
const renameInput = $('rename-input');

let connecting = false;
let renaming = null;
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

onRadioChange('auth-mode', () => setAuthMode(authMode()));

function newFrameChannel() {
  const channel = new (shell().core.Channel)();
  channel.onmessage = takeFrameMessage;
  return channel;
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
    frames = newFrameChannel();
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

connectForm.addEventListener('submit', (event) => {
  event.preventDefault();
  connect(false);
});

const SECONDS_PER_MINUTE = 60;
const SECONDS_PER_HOUR = 3600;
const SECONDS_PER_DAY = 86400;
const DAYS_SHOWN_AS_AGE = 30;

function ago(seconds) {
  const diff = Math.max(0, Date.now() / 1000 - seconds);
  if (diff < SECONDS_PER_MINUTE) return 'az önce';
  if (diff < SECONDS_PER_HOUR) return `${Math.floor(diff / SECONDS_PER_MINUTE)} dk önce`;
  if (diff < SECONDS_PER_DAY) return `${Math.floor(diff / SECONDS_PER_HOUR)} sa önce`;
  if (diff < DAYS_SHOWN_AS_AGE * SECONDS_PER_DAY) return `${Math.floor(diff / SECONDS_PER_DAY)} gün önce`;
  return new Date(seconds * 1000).toLocaleDateString('tr-TR');
}

// `content` is the button's text, or a node such as spriteIcon() gives:
// a glyph that the system's fonts may lack is drawn as a sprite instead.
function iconButton(label, content, onClick, className = 'icon') {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.append(content);
  button.title = label;
  button.setAttribute('aria-label', label);
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick();
  });
  return button;
}

// An <svg> showing the page's sprite symbol `id`.
function spriteIcon(id) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(ns, 'use');
  use.setAttribute('href', `#${id}`);
  svg.append(use);
  return svg;
}

// A list row's main button: a title line and a muted detail line.
function pickButton(title, detail, tooltip, onClick) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'pick';
  button.title = tooltip;
  const titleLine = document.createElement('span');
  titleLine.className = 'title';
  titleLine.textContent = title;
  const detailLine = document.createElement('small');
  detailLine.textContent = detail;
  button.append(titleLine, detailLine);
  button.addEventListener('click', onClick);
  return button;
}

const DETAIL_JOIN = ' · ';

function computerRow(c) {
  const row = document.createElement('li');
  const detail = [c.display, c.os, ago(c.lastConnected), c.savedPassword ? 'parola kayıtlı' : '']
    .filter((part) => part)
    .join(DETAIL_JOIN);
  const pick = pickButton(c.nickname || c.name || c.display, detail,
    c.savedPassword ? 'Kayıtlı parolayla bağlan' : 'ID\'yi doldur', () => {
      remoteId.value = c.display;
      if (c.savedPassword) {
        setAuthMode('password');
        remoteSecret.value = '';
        connect(true);
      } else {
        remoteSecret.focus();
      }
    });
  row.append(pick);
  row.append(c.favorite
    ? iconButton('Favorilerden çıkar', '★', () => call('set_favorite', { id: c.id, favorite: false }), 'icon starred')
    : iconButton('Favorilere ekle', '☆', () => call('set_favorite', { id: c.id, favorite: true })));
  if (c.favorite) row.append(iconButton('Ad ver', '✎', () => rename(c)));
  if (c.savedPassword) {
    row.append(iconButton('Kayıtlı parolayı unut', spriteIcon('i-key'), () => call('forget_password', { id: c.id })));
  }
  row.append(iconButton('Listeden kaldır', '×', () => call('remove_computer', { id: c.id })));
  return row;
}

function call(command, args) {
  return invoke(command, args).catch((error) => {
    connectError.textContent = error;
  }).then(renderComputers);
}

function rename(c) {
  renaming = c;
  renameInput.value = c.nickname || '';
  // A return value left over from an earlier close must not count as a save.
  renameDialog.returnValue = '';
  openModal(renameDialog);
}

renameDialog.addEventListener('close', () => {
  if (renameDialog.returnValue === 'ok' && renaming) {
    call('set_nickname', { id: renaming.id, nickname: renameInput.value });
  }
  renaming = null;
});

// Enter in the name field saves; the form's first button is "Vazgeç".
renameInput.addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !event.isComposing) {
    event.preventDefault();
    renameInput.form.requestSubmit($('rename-save'));
  }
});

const turkishOrder = new Intl.Collator('tr');

function renderComputers() {
  return invoke('list_computers').then((list) => (Array.isArray(list) ? list : []), () => []).then((list) => {
    const favorites = list.filter((c) => c.favorite)
      .sort((a, b) => turkishOrder.compare(a.nickname || a.name || '', b.nickname || b.name || ''));
    const recents = list.filter((c) => !c.favorite);
    $('favorites').replaceChildren(...favorites.map(computerRow));
    $('recents').replaceChildren(...recents.map(computerRow));
    $('favorites-block').hidden = favorites.length === 0;
    $('recents-block').hidden = recents.length === 0;
  });
}

renderComputers();
listen('computers-changed', () => renderComputers());

// ---------------------------------------------------------------------------
// Viewer permissions and viewer events

const DEFAULT_PERMISSION_NOTE = 'Yönetici yetkisi (UAC, korumalı pencereler) için bir sistem hizmeti gerekiyor; henüz yok.';
const permissionNote = $('permission-note');
const permissions = { control: true, elevated: false };

const denyTexts = {
  declined: 'Karşı taraf izin vermedi.',
  unsupported: 'Bu bilgisayar bu yetkiyi henüz veremiyor: bunun için bir sistem hizmeti gerekiyor.',
  pending: 'Önceki istek hâlâ yanıt bekliyor.',
};

function denyText(reason) {
  return typeof reason === 'string' && Object.hasOwn(denyTexts, reason) ? denyTexts[reason] : 'izin verilmedi.';
}

function showPermissions() {
  $('permission-control-state').textContent = permissions.control ? 'Var' : 'Yok';
  $('permission-control').hidden = permissions.control;
  $('permission-elevated-state').textContent = permissions.elevated ? 'Var' : 'Henüz yok';
  $('view-only-badge').hidden = permissions.control;
}

function resetPermissions() {
  permissions.control = true;
  permissions.elevated = false;
  permissionNote.textContent = DEFAULT_PERMISSION_NOTE;
  permissionMenu.open = false;
  showPermissions();
}

function askPermission(kind) {
  permissionNote.textContent = kind === 'control'
    ? 'İstek gönderildi; karşı tarafın onaylaması bekleniyor.'
    : 'İstek gönderildi.';
  invoke('request_permission', { kind }).catch((error) => {
    permissionNote.textContent = error;
  });
}

$('permission-control').addEventListener('click', () => askPermission('control'));
$('permission-elevated').addEventListener('click', () => askPermission('elevated'));

function monitorOption(monitor, index, shared) {
  const option = document.createElement('option');
  const label = monitor.name || `Ekran ${index + 1}`;
  option.textContent = `${label} (${monitor.width}×${monitor.height})`;
  option.value = String(index);
  option.selected = index === shared;
  return option;
}

const viewerMessages = new Map([
  ['info', (event) => {
    const info = event.info || {};
    $('remote-name').textContent = `${String(info.name ?? '')} · ${String(info.os ?? '')}`;
    const monitors = Array.isArray(info.monitors) ? info.monitors : [];
    monitorSelect.replaceChildren(...monitors.map((m, i) => monitorOption(m || {}, i, info.shared)));
    monitorSelect.hidden = monitors.length < 2;
  }],
  ['permissions', (event) => {
    permissions.control = event.control === true;
    permissions.elevated = event.elevated === true;
    showPermissions();
  }],
  ['permissionAnswer', (event) => {
    const outcome = event.granted === true ? 'izin verildi.' : denyText(event.reason);
    permissionNote.textContent = `${permissionName(event.permission)}: ${outcome}`;
    permissionMenu.open = true;
  }],
  ['ended', (event) => {
    const reason = String(event.reason ?? '');
    if (connecting) endedWhileConnecting = reason;
    showViewer(false);
    connectError.textContent = reason;
  }],
]);

listen('viewer-event', (event) => {
  if (!event || typeof event !== 'object') return;
  const handler = viewerMessages.get(event.kind);
  if (handler) handler(event);
});

showPermissions();

// ---------------------------------------------------------------------------
// Viewer input capture

const WHEEL_SCALE = [1, 40, 400];
// Bit of each button number in PointerEvent.buttons.
const BUTTON_BITS = [1, 4, 2, 8, 16];

let pendingMove = null;
// What this page has sent as pressed, so that nothing stays down remotely.
const pressedButtons = new Set();
const pressedKeys = new Map();

function send(event) {
  if (!permissions.control) return;
  invoke('send_input', { event }).catch(() => {});
}

function position(event) {
  const box = screenCanvas.getBoundingClientRect();
  return {
    x: box.width > 0 ? (event.clientX - box.left) / box.width : 0,
    y: box.height > 0 ? (event.clientY - box.top) / box.height : 0,
  };
}

function sendButton(button, down) {
  if (down && permissions.control) pressedButtons.add(button);
  if (!down) pressedButtons.delete(button);
  send({ type: 'button', button, down });
}

function releaseButtons() {
  for (const button of pressedButtons) send({ type: 'button', button, down: false });
  pressedButtons.clear();
}

function releasePressed() {
  releaseButtons();
  for (const key of pressedKeys.values()) send({ type: 'key', key, down: false });
  pressedKeys.clear();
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

window.addEventListener('keydown', (event) => onKey(event, true));
window.addEventListener('keyup', (event) => onKey(event, false));
window.addEventListener('blur', releasePressed);
document.addEventListener('visibilitychange', releasePressed);
