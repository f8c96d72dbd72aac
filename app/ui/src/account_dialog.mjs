// The sign-in and sign-up dialog of the optional account.
import { accountDefaults, addressPreview } from './account_address.mjs';
import { showAccount } from './account_panel.mjs';
import { $, onRadioChange, openModal, radioValue, selectRadio } from './dom.mjs';
import { stored } from './settings.mjs';
import { invoke, shellDefaults } from './shell.mjs';

const { mailDomain: ACCOUNT_MAIL_DOMAIN, accountsBase: DEFAULT_ACCOUNTS } = accountDefaults(shellDefaults);

const accountDialog = $('account-dialog');
const accountForm = $('account-form');
const accountError = $('account-error');
const accountSubmit = $('account-submit');
const accountUsername = $('account-username');
const accountPassword = $('account-password');
const accountPasswordRepeat = $('account-password-repeat');
const accountAcknowledge = $('account-acknowledge');

let accountBusy = false;

// Read anew at every use, like the relay.
function accountsBase() {
  return stored('accountsBase', DEFAULT_ACCOUNTS);
}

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

function previewAddress() {
  $('account-preview-address').textContent = addressPreview(accountUsername.value, ACCOUNT_MAIL_DOMAIN);
}

function clearAccountForm() {
  accountPassword.value = '';
  accountPasswordRepeat.value = '';
  accountAcknowledge.checked = false;
  accountError.textContent = '';
}

function submit() {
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
}

export function startAccountDialog() {
  for (const place of document.querySelectorAll('.mail-domain')) {
    place.textContent = ACCOUNT_MAIL_DOMAIN;
  }

  onRadioChange('account-mode', () => setAccountMode(accountMode()));

  previewAddress();
  accountUsername.addEventListener('input', previewAddress);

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
    submit();
  });
}
