// The global script interface of the page: commands, events, frame
// channels, the current window, application information and paths.
(() => {
  const ipc = window.__qernoIpc;
  if (!ipc) {
    return;
  }
  const op = (group, name, args) => ipc.call(`shell:${group}|${name}`, args || {});

  class Channel {
    constructor() {
      this.onmessage = () => {};
      ipc.openChannel(this);
    }
    toJSON() {
      return {__qernoChannel: this.id};
    }
  }

  async function listen(event, handler) {
    await op('event', 'listen', {event});
    const id = ipc.addListener(event, handler);
    return () => ipc.removeListener(event, id);
  }

  const windowOps = {};
  for (const name of ['isFullscreen', 'isMaximized', 'isMinimized', 'isFocused', 'isVisible',
                      'isDecorated', 'isResizable', 'innerSize', 'outerSize', 'scaleFactor',
                      'title', 'toggleMaximize', 'startDragging']) {
    const opName = name === 'toggleMaximize' ? 'internal_toggle_maximize' :
        name.replace(/[A-Z]/g, (c) => '_' + c.toLowerCase());
    windowOps[name] = () => op('window', opName, {label: 'main'});
  }
  const currentWindow = Object.freeze(Object.assign({
    label: 'main',
    setFullscreen: (value) => op('window', 'set_fullscreen', {label: 'main', value: !!value}),
    listen,
  }, windowOps));

  const api = {
    core: {invoke: (cmd, args) => ipc.call(cmd, args), Channel},
    event: {listen, emit: (event, payload) => op('event', 'emit', {event, payload})},
    window: {getCurrentWindow: () => currentWindow, getCurrent: () => currentWindow},
    app: {
      getName: () => op('app', 'name'),
      getVersion: () => op('app', 'version'),
      getIdentifier: () => op('app', 'identifier'),
      getShellVersion: () => op('app', 'shell_version'),
    },
    path: {appDataDir: () => op('path', 'resolve_directory', {directory: 'AppData'})},
  };
  Object.defineProperty(window, '__QERNO__', {
    value: Object.freeze(api), enumerable: false, writable: false, configurable: false,
  });
})();
