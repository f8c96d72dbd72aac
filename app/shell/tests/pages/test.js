// Drives the shell's mechanisms from inside the page; every finding goes
// back to the test through the `report` command.
'use strict';
const T = window.__QERNO__;
const report = (name, value) => T.core.invoke('report', {name, value});

document.addEventListener('securitypolicyviolation', (e) => {
  report('csp', {directive: e.violatedDirective});
});

document.addEventListener('keydown', (e) => {
  report('key', {key: e.key, ctrl: e.ctrlKey});
});

window.tests = {
  async roundTrip() {
    const ok = await T.core.invoke('echo', {value: {list: [1, 'ş', null], flag: true}});
    let err = null;
    try {
      await T.core.invoke('fail', {});
    } catch (e) {
      err = e;
    }
    let missing = null;
    try {
      await T.core.invoke('no_such_command');
    } catch (e) {
      missing = e;
    }
    let dropped = null;
    try {
      await T.core.invoke('drop', {});
    } catch (e) {
      dropped = e;
    }
    report('roundTrip', {ok, err, errType: typeof err, missing, dropped});
  },
  async listen() {
    await T.event.listen('test-event', (e) => report('event', {name: e.event, payload: e.payload}));
    report('listening', true);
  },
  frames() {
    const channel = new T.core.Channel();
    let previous = null;
    channel.onmessage = (body) => {
      const bytes = new Uint8Array(body);
      let sum = 0;
      for (let i = 0; i < bytes.length; i++) {
        sum = (Math.imul(sum, 31) + bytes[i]) >>> 0;
      }
      // A buffer kept past its handler holds nothing any more.
      const kept = previous === null ? null : previous.byteLength;
      previous = body;
      report('frame', {isBuffer: body instanceof ArrayBuffer, length: bytes.length, sum, kept});
    };
    T.core.invoke('open_frames', {frames: channel});
  },
  async operations() {
    const result = {};
    try {
      await T.core.invoke('shell:window|set_size', {label: 'main', value: {width: 100, height: 100}});
      result.setSize = 'allowed';
    } catch (e) {
      result.setSize = e;
    }
    try {
      await T.core.invoke('shell:tray|new', {});
      result.tray = 'allowed';
    } catch (e) {
      result.tray = e;
    }
    const current = T.window.getCurrentWindow();
    result.fullscreen = await current.isFullscreen();
    result.name = await T.app.getName();
    result.version = await T.app.getVersion();
    result.identifier = await T.app.getIdentifier();
    report('operations', result);
  },
  // Calls each [operation, args] in turn and reports every answer as {ok} or {err}.
  async answers(calls) {
    const answers = [];
    for (const [operation, args] of calls) {
      try {
        answers.push({ok: await T.core.invoke(operation, args)});
      } catch (e) {
        answers.push({err: e});
      }
    }
    report('answers', answers);
  },
  inlineScript() {
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true;';
    document.body.appendChild(script);
    report('inline', {ran: window.inlineRan === true});
  },
  async connect() {
    // The page's own origin, the one place the rest of the policy allows.
    let fetched = false;
    try {
      await fetch('qerno://localhost/style.css');
      fetched = true;
    } catch (e) {
      fetched = false;
    }
    report('connect', {fetched});
  },
  setStorage(value) {
    localStorage.setItem('probe', value);
    report('stored', localStorage.getItem('probe'));
  },
  getStorage() {
    report('storage', localStorage.getItem('probe'));
  },
  origin() {
    report('origin', {
      origin: location.origin,
      secure: window.isSecureContext,
      defaults: window.__qernoDefaults || null,
    });
  },
  leave() {
    location.href = 'https://example.invalid/';
  },
};

report('loaded', location.href);
