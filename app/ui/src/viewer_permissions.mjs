// What the viewer may do on the remote computer, as the host last said, and
// the menu that shows it and asks for more.
import { $ } from './dom.mjs';
import { invoke } from './shell.mjs';

const DEFAULT_PERMISSION_NOTE = 'Yönetici yetkisi (UAC, korumalı pencereler) için bir sistem hizmeti gerekiyor; henüz yok.';
export const permissionNote = $('permission-note');
export const permissionMenu = $('permission-menu');
export const permissions = { control: true, elevated: false };

export function showPermissions() {
  $('permission-control-state').textContent = permissions.control ? 'Var' : 'Yok';
  $('permission-control').hidden = permissions.control;
  $('permission-elevated-state').textContent = permissions.elevated ? 'Var' : 'Henüz yok';
  $('view-only-badge').hidden = permissions.control;
}

export function resetPermissions() {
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

export function startViewerPermissions() {
  $('permission-control').addEventListener('click', () => askPermission('control'));
  $('permission-elevated').addEventListener('click', () => askPermission('elevated'));
}
