// This computer's name: the settings field, kept in local storage and handed
// to the backend, which holds it in memory only.
import { $ } from './dom.mjs';
import { stored, store } from './settings.mjs';
import { invoke } from './shell.mjs';

const deviceNameInput = $('device-name');

// The name as the field holds it now.
export function deviceName() {
  return deviceNameInput.value;
}

// Fills the field from storage and tells the backend the stored name.
export function startDeviceName() {
  deviceNameInput.value = stored('deviceName', '');
  if (deviceNameInput.value !== '') {
    invoke('set_device_name', { name: deviceNameInput.value }).catch(() => {});
  }

  deviceNameInput.addEventListener('change', () => {
    store('deviceName', deviceNameInput.value.trim());
    invoke('set_device_name', { name: deviceNameInput.value }).catch(() => {});
  });
}
