// The sharing page and the host's prompts: starting and stopping sharing,
// the status line that the backend's host events write, and the questions
// of approval and permission that the host's user answers.
import { renderMine } from './account_panel.mjs';
import { deviceName } from './device_name.mjs';
import { $, openModal } from './dom.mjs';
import { refreshPasswordStatus } from './password.mjs';
import { relay } from './settings.mjs';
import { invoke, listen } from './shell.mjs';
import { permissionName } from './texts.mjs';

const NO_VALUE = '—';
const shareStatus = $('share-status');
const approveDialog = $('approve');
const permissionAskDialog = $('permission-ask');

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

// Each host event's effect on the page; its answer, when there is one, is
// the status line's new text.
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

function answerApproval(allow) {
  approval.close();
  invoke('answer_approval', { allow }).catch(() => {});
}

function answerPermission(allow) {
  permissionAsk.close();
  permissionSettled();
  invoke('answer_permission', { allow }).catch(() => {});
}

export function startSharing() {
  $('share-start').addEventListener('click', () => {
    shareStatus.textContent = 'Sunucuya bağlanılıyor…';
    invoke('start_sharing', {
      relay: relay(),
      viewOnly: $('view-only').checked,
      deviceName: deviceName(),
    }).then(() => setSharing(true), (error) => {
      shareStatus.textContent = error;
    });
  });
  $('share-stop').addEventListener('click', () => invoke('stop_sharing').catch(() => {}));
  $('session-end').addEventListener('click', () => invoke('end_session').catch(() => {}));

  listen('host-event', (event) => {
    if (!event || typeof event !== 'object') return;
    const handler = hostMessages.get(event.kind);
    if (!handler) return;
    const text = handler(event);
    if (text) shareStatus.textContent = text;
  });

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
}
