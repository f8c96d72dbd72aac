// The viewer: the remote screen in place of the home view, with its bar
// (monitor choice, full screen, disconnect) that steps aside after a while.
import { $ } from './dom.mjs';
import { releasePressed } from './remote_input.mjs';
import { screenCanvas } from './screen.mjs';
import { appWindow, invoke } from './shell.mjs';
import { permissionMenu } from './viewer_permissions.mjs';

const homeView = $('home');
const viewerView = $('viewer');
const viewerBar = $('viewer-bar');
export const monitorSelect = $('monitor');

export function viewing() {
  return !viewerView.hidden;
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

export function showViewer(on) {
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

export function startViewer() {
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
}
