// A stand-in for the desktop shell's global script interface, installed into
// the page before its scripts run. It records every command, answers from a
// table the test controls, and lets the test emit events and frame messages.
// Loaded as an init script: it must be one self-contained function.
export function installMockShell(options) {
  const defaults = {
    password_status: { ok: false },
    list_computers: { ok: [] },
    account_status: { ok: { signedIn: false } },
    account_devices: { ok: [] },
  };
  let nextChannel = 1;
  const mock = {
    calls: [],
    listeners: {},
    channels: [],
    held: [],
    answers: { ...(options.answers || {}) },
    fullscreen: false,
    fullscreenRequests: [],
    fullscreenFails: false,
    clipboard: [],
    clipboardFails: false,
    violations: [],
  };
  window.__mock = mock;

  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = null;
      mock.channels.push(this);
    }
  }

  const plain = (value) => JSON.parse(JSON.stringify(value ?? null,
    (key, v) => (v instanceof Channel ? { channel: v.id } : v)));

  if (options.defaults) window.__qernoDefaults = Object.freeze({ ...options.defaults });
  let nextListener = 1;
  window.__QERNO__ = {
    core: {
      Channel,
      invoke(command, args) {
        mock.calls.push({ command, args: plain(args) });
        const rule = Object.hasOwn(mock.answers, command) ? mock.answers[command] : defaults[command];
        if (rule && rule.hold) {
          return new Promise((resolve, reject) => mock.held.push({ command, resolve, reject }));
        }
        if (rule && Object.hasOwn(rule, 'err')) return Promise.reject(rule.err);
        return Promise.resolve(rule ? rule.ok : null);
      },
    },
    event: {
      listen(name, handler) {
        (mock.listeners[name] ||= []).push(handler);
        return Promise.resolve(() => {});
      },
    },
    window: {
      getCurrentWindow() {
        return {
          isFullscreen: () => (mock.fullscreenFails
            ? Promise.reject('not allowed') : Promise.resolve(mock.fullscreen)),
          setFullscreen: (on) => {
            mock.fullscreenRequests.push(on);
            if (mock.fullscreenFails) return Promise.reject('not allowed');
            mock.fullscreen = on;
            return Promise.resolve();
          },
        };
      },
    },
  };

  mock.emit = (name, payload) => {
    for (const handler of mock.listeners[name] || []) handler({ event: name, id: nextListener++, payload });
  };

  mock.settle = (command, outcome) => {
    const index = mock.held.findIndex((h) => h.command === command);
    if (index < 0) throw new Error(`no held call of ${command}`);
    const [held] = mock.held.splice(index, 1);
    if (Object.hasOwn(outcome, 'err')) held.reject(outcome.err);
    else held.resolve(outcome.ok);
  };

  const fakeClipboard = {
    writeText(text) {
      mock.clipboard.push(text);
      return mock.clipboardFails ? Promise.reject(new Error('denied')) : Promise.resolve();
    },
  };
  Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => fakeClipboard, configurable: true });

  if (options.storageThrows) {
    const refuse = () => {
      throw new DOMException('storage is off', 'SecurityError');
    };
    Object.defineProperty(window, 'localStorage', { get: refuse, configurable: true });
  } else if (options.storage) {
    for (const [key, value] of Object.entries(options.storage)) localStorage.setItem(key, value);
  }

  if (options.platform !== undefined) {
    Object.defineProperty(Navigator.prototype, 'platform', { get: () => options.platform, configurable: true });
  }

  document.addEventListener('securitypolicyviolation', (event) => {
    mock.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

