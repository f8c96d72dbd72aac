// Window drag regions: a primary press directly on an element marked
// data-drag-region moves the window; a double press toggles maximise.
(() => {
  const ipc = window.__qernoIpc;
  if (!ipc) {
    return;
  }
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) ||
        !e.target.hasAttribute('data-drag-region')) {
      return;
    }
    e.preventDefault();
    const name = e.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging';
    ipc.call(`shell:window|${name}`, {label: 'main'}).catch(() => {});
  });
})();
