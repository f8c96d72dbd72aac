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

// Runs a command that changes the password: once it has, `done` runs, the
// password works again and the status is read anew; a failure is shown.
function changePassword(command, args, message, done = () => {}) {
  invoke(command, args).then(() => {
    done();
    $('password-reenable').hidden = true;
    refreshPasswordStatus(message);
  }, (error) => {
    passwordStatus.textContent = error;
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
    changePassword('set_password', { password }, 'Parola kaydedildi.', () => {
      $('password-new').value = '';
      $('password-repeat').value = '';
    });
  });

  $('password-clear').addEventListener('click', () => {
    changePassword('clear_password', {}, 'Parola kaldırıldı: parolayla bağlanılamaz.');
  });

  $('password-reenable').addEventListener('click', () => {
    invoke('reenable_password').then(() => {
      $('password-reenable').hidden = true;
      refreshPasswordStatus();
    }, () => {});
  });
}
