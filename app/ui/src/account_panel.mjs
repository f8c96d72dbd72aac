// The account area of the sidebar and the account's computers on the
// connect page ("Bilgisayarlarım").
import { fillRemoteId, showConnectError } from './connect.mjs';
import { $ } from './dom.mjs';
import { DETAIL_JOIN, pickButton } from './rows.mjs';
import { relay } from './settings.mjs';
import { invoke } from './shell.mjs';

const mineStatus = $('mine-status');

const MINE_HINT = 'Aynı hesapta olmak bağlantıyı açmaz: kod ya da kalıcı parola yine gerekir.';
const MINE_EMPTY = 'Henüz bilgisayar yok. Bir bilgisayarda giriş yapıp paylaşımı başlatınca burada görünür.';

let account = { signedIn: false };
let mineLoading = false;

// Shows the account status that a command answered; `notice`, when given,
// goes to the connect page's error line.
export function showAccount(status, notice) {
  account = status && typeof status === 'object' ? status : { signedIn: false };
  const signedIn = account.signedIn === true;
  $('account-open').hidden = signedIn;
  $('account-signed').hidden = !signedIn;
  $('account-address').textContent = signedIn
    ? String(account.address ?? '') + (account.offline === true ? ' (hesap sunucusuna ulaşılamıyor)' : '')
    : '';
  if (notice) showConnectError(notice);
  renderMine();
}

function mineRow(device) {
  const row = document.createElement('li');
  const parts = [device.display, device.online === true ? 'çevrim içi' : 'çevrim dışı'];
  if (device.display === $('my-id').textContent) parts.push('bu bilgisayar');
  const pick = pickButton(device.name || device.display, parts.join(DETAIL_JOIN), 'ID\'yi doldur',
    () => fillRemoteId(device.display));
  const dot = document.createElement('span');
  dot.className = device.online === true ? 'online-dot on' : 'online-dot';
  pick.querySelector('.title').prepend(dot);
  row.append(pick);
  return row;
}

// Shows the account's computers anew; sharing calls it once this computer is
// bound to the account, so that the list shows it.
export function renderMine() {
  const signedIn = account.signedIn === true;
  $('mine-block').hidden = !signedIn;
  if (!signedIn) {
    $('mine').replaceChildren();
    return;
  }
  if (mineLoading) return;
  mineLoading = true;
  invoke('account_devices', { relay: relay() }).then((devices) => {
    const list = Array.isArray(devices) ? devices : [];
    $('mine').replaceChildren(...list.map(mineRow));
    mineStatus.textContent = list.length > 0 ? MINE_HINT : MINE_EMPTY;
  }, (error) => {
    $('mine').replaceChildren();
    mineStatus.textContent = error;
  }).finally(() => {
    mineLoading = false;
  });
}

export function refreshAccount() {
  invoke('account_status').then((status) => showAccount(status, status && status.notice),
    () => showAccount({ signedIn: false }));
}

export function startAccountPanel() {
  $('mine-refresh').addEventListener('click', () => renderMine());

  // A sign-out that fails leaves the session as the backend still holds it, so
  // the signed-in display stays with the failure beside the form.
  $('account-sign-out').addEventListener('click', () => {
    invoke('account_sign_out').then(() => showAccount({ signedIn: false }), showConnectError);
  });
}
