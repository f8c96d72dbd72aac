// The unattended password: its status line and its buttons.
import { $ } from './dom.mjs';
import { invoke } from './shell.mjs';

const passwordStatus = $('password-status');

export function refreshPasswordStatus(message) {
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

export function startPassword() {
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
}
