// The viewer events of the backend: the remote computer's description, its
// permissions and answers, and the end of the connection.
import { connectionEnded } from './connect.mjs';
import { $ } from './dom.mjs';
import { listen } from './shell.mjs';
import { denyText, permissionName } from './texts.mjs';
import { monitorSelect } from './viewer.mjs';
import { permissionMenu, permissionNote, permissions, showPermissions } from './viewer_permissions.mjs';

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
  ['ended', (event) => connectionEnded(String(event.reason ?? ''))],
]);

export function startViewerEvents() {
  listen('viewer-event', (event) => {
    if (!event || typeof event !== 'object') return;
    const handler = viewerMessages.get(event.kind);
    if (handler) handler(event);
  });

  showPermissions();
}
