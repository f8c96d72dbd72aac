'use strict';

// The optional account: this computer's name, the account area of the
// sidebar, the sign-in and sign-up dialog and the account's computers.
// Uses the shared functions of app.js ($, stored, store, relay, invoke).

// The default account service lives at "https://" and the account mail domain.
function hostOf(address) {
  try {
    return new URL(address).hostname;
  } catch (error) {
    return '';
  }
}

const ACCOUNT_MAIL_DOMAIN = shellDefaults.accountMailDomain || hostOf(shellDefaults.accountsBase) || 'qernomail.com';
const DEFAULT_ACCOUNTS = shellDefaults.accountsBase || `https://${ACCOUNT_MAIL_DOMAIN}`;
const MAIL_SUFFIX = `@${ACCOUNT_MAIL_DOMAIN}`;

function accountsBase() {
  return stored('accountsBase', DEFAULT_ACCOUNTS);
}

for (const place of document.querySelectorAll('.mail-domain')) {
  place.textContent = ACCOUNT_MAIL_DOMAIN;
}

// ---------------------------------------------------------------------------
// This computer's name

const deviceNameInput = $('device-name');

deviceNameInput.value = stored('deviceName', '');
if (deviceNameInput.value !== '') {
  invoke('set_device_name', { name: deviceNameInput.value }).catch(() => {});
}

deviceNameInput.addEventListener('change', () => {
  store('deviceName', deviceNameInput.value.trim());
  invoke('set_device_name', { name: deviceNameInput.value }).catch(() => {});
});

// ---------------------------------------------------------------------------
// Account area and the account's computers

const accountDialog = $('account-dialog');
const accountForm = $('account-form');
const accountError = $('account-error');
const accountSubmit = $('account-submit');
const accountUsername = $('account-username');
const accountPassword = $('account-password');
const accountPasswordRepeat = $('account-password-repeat');
const accountAcknowledge = $('account-acknowledge');
const mineStatus = $('mine-status');

const MINE_HINT = 'Aynı hesapta olmak bağlantıyı açmaz: kod ya da kalıcı parola yine gerekir.';
const MINE_EMPTY = 'Henüz bilgisayar yok. Bir bilgisayarda giriş yapıp paylaşımı başlatınca burada görünür.';

let account = { signedIn: false };
let accountBusy = false;
let mineLoading = false;

function showAccount(status, notice) {
  account = status && typeof status === 'object' ? status : { signedIn: false };
  const signedIn = account.signedIn === true;
  $('account-open').hidden = signedIn;
  $('account-signed').hidden = !signedIn;
  $('account-address').textContent = signedIn
    ? String(account.address ?? '') + (account.offline === true ? ' (hesap sunucusuna ulaşılamıyor)' : '')
    : '';
  if (notice) connectError.textContent = notice;
  renderMine();
}

function mineRow(device) {
  const row = document.createElement('li');
  const parts = [device.display, device.online === true ? 'çevrim içi' : 'çevrim dışı'];
  if (device.display === $('my-id').textContent) parts.push('bu bilgisayar');
  const pick = pickButton(device.name || device.display, parts.join(DETAIL_JOIN), 'ID\'yi doldur', () => {
    remoteId.value = device.display;
    remoteSecret.focus();
  });
  const dot = document.createElement('span');
  dot.className = device.online === true ? 'online-dot on' : 'online-dot';
  pick.querySelector('.title').prepend(dot);
  row.append(pick);
  return row;
}

function renderMine() {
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

$('mine-refresh').addEventListener('click', () => renderMine());

// ---------------------------------------------------------------------------
// The sign-in and sign-up dialog

function accountMode() {
  return radioValue('account-mode', 'sign-in');
}

function setAccountMode(mode) {
  selectRadio('account-mode', mode);
  const signUp = mode === 'sign-up';
  $('sign-up-fields').hidden = !signUp;
  accountSubmit.textContent = signUp ? 'Hesap oluştur' : 'Giriş yap';
  accountPassword.autocomplete = signUp ? 'new-password' : 'current-password';
  accountError.textContent = '';
}

onRadioChange('account-mode', () => setAccountMode(accountMode()));

function previewAddress() {
  let name = accountUsername.value.trim().toLowerCase();
  if (name.endsWith(MAIL_SUFFIX.toLowerCase())) name = name.slice(0, -MAIL_SUFFIX.length);
  $('account-preview-address').textContent = name + MAIL_SUFFIX;
}

previewAddress();
accountUsername.addEventListener('input', previewAddress);

function clearAccountForm() {
  accountPassword.value = '';
  accountPasswordRepeat.value = '';
  accountAcknowledge.checked = false;
  accountError.textContent = '';
}

$('account-open').addEventListener('click', () => {
  clearAccountForm();
  setAccountMode('sign-in');
  openModal(accountDialog);
  accountUsername.focus();
});

$('account-cancel').addEventListener('click', () => {
  clearAccountForm();
  accountDialog.close();
});

accountDialog.addEventListener('cancel', clearAccountForm);

accountForm.addEventListener('submit', (event) => {
  event.preventDefault();
  if (accountBusy) return;
  const signUp = accountMode() === 'sign-up';
  if (signUp && accountPassword.value !== accountPasswordRepeat.value) {
    accountError.textContent = 'İki parola aynı değil.';
    return;
  }
  if (signUp && !accountAcknowledge.checked) {
    accountError.textContent = 'Devam etmek için bilgilendirmeyi onaylayın.';
    return;
  }
  accountBusy = true;
  accountSubmit.disabled = true;
  accountError.textContent = signUp ? 'Hesap oluşturuluyor…' : 'Giriş yapılıyor…';
  const args = { base: accountsBase(), username: accountUsername.value, password: accountPassword.value };
  if (signUp) args.acknowledge = accountAcknowledge.checked;
  invoke(signUp ? 'account_sign_up' : 'account_sign_in', args).then((status) => {
    clearAccountForm();
    if (accountDialog.open) accountDialog.close();
    showAccount(status);
  }, (error) => {
    accountError.textContent = error;
  }).finally(() => {
    accountBusy = false;
    accountSubmit.disabled = false;
  });
});

// A sign-out that fails leaves the session as the backend still holds it, so
// the signed-in display stays with the failure beside the form.
$('account-sign-out').addEventListener('click', () => {
  invoke('account_sign_out').then(() => showAccount({ signedIn: false }), (error) => {
    connectError.textContent = error;
  });
});

function refreshAccount() {
  invoke('account_status').then((status) => showAccount(status, status && status.notice),
    () => showAccount({ signedIn: false }));
}

refreshAccount();
