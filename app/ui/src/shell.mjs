// What this page expects of the desktop shell, which injects it before the
// page's scripts run:
//   window.__QERNO__ (the shell's global script interface):
//     core.invoke(command, args)  -> Promise: resolves with the command's JSON
//                                    answer, rejects with one string (its text)
//     core.Channel                -> class of the per-connection frame channel:
//                                    `new Channel()`, then `channel.onmessage =
//                                    fn`; fn gets each frame message as an
//                                    ArrayBuffer (or a typed array), its own
//                                    only while fn runs (drawn at once, never
//                                    written to); the channel object is
//                                    passed as a command argument
//     event.listen(name, handler) -> subscribes; handler({ event, id, payload })
//     window.getCurrentWindow()   -> { isFullscreen(): Promise<boolean>,
//                                      setFullscreen(on): Promise }
//   window.__qernoDefaults: the build settings { relay: "host:port",
//     accountsBase: "https://<account mail domain>", and optionally
//     accountMailDomain }; each falls back to a built-in value when absent.
// Window drag regions are elements carrying data-drag-region; the
// shell's own script moves the window for a press on them.
// Every text that comes from the backend, the relay or a remote computer goes
// into the document through textContent, never as markup.

const shell = () => window.__QERNO__ || {};

export const shellDefaults = window.__qernoDefaults || {};

export function failureText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// The command call of the shell: a promise of the answer, or a rejection with
// the command's failure text.
export function invoke(command, args = {}) {
  try {
    return Promise.resolve(shell().core.invoke(command, args)).catch((error) => {
      throw failureText(error);
    });
  } catch (error) {
    return Promise.reject(failureText(error));
  }
}

export function listen(eventName, handler) {
  try {
    const onMessage = (message) => handler(message ? message.payload : undefined);
    Promise.resolve(shell().event.listen(eventName, onMessage)).catch(() => {});
  } catch (error) {
    // Without the shell there are no events; the page still works as a form.
  }
}

// A new frame channel whose messages go to `onMessage`; throws without the shell.
export function newFrameChannel(onMessage) {
  const channel = new (shell().core.Channel)();
  channel.onmessage = onMessage;
  return channel;
}

// The shell's object for the current window, looked up at each use.
export function appWindow() {
  return shell().window.getCurrentWindow();
}
