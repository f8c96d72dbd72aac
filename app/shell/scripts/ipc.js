// The shell's bridge to the native side: command calls, event dispatch and
// frame-channel delivery. Runs before every page script; the page reaches
// it through the global script interface only.
(() => {
  const post = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.qerno;
  const listeners = new Map();
  let nextListener = 1;

  async function call(cmd, args) {
    if (!post) {
      throw 'the shell is not reachable';
    }
    let reply;
    try {
      reply = await post.postMessage(JSON.stringify({cmd, args: args === undefined ? {} : args}));
    } catch (e) {
      throw String(e && e.message ? e.message : e);
    }
    if (reply && Object.prototype.hasOwnProperty.call(reply, 'ok')) {
      return reply.ok;
    }
    throw reply && typeof reply.err === 'string' ? reply.err : 'the shell gave no answer';
  }

  function dispatch(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) {
      return;
    }
    for (const [id, handler] of [...handlers]) {
      try {
        handler({event, id, payload});
      } catch (e) {
        console.error(e);
      }
    }
  }

  function addListener(event, handler) {
    const id = nextListener++;
    if (!listeners.has(event)) {
      listeners.set(event, new Map());
    }
    listeners.get(event).set(id, handler);
    return id;
  }

  function removeListener(event, id) {
    const handlers = listeners.get(event);
    if (handlers) {
      handlers.delete(id);
    }
  }

  // Frame channels. The shell's web process extension hands each message of
  // a channel to `deliver`, in order, as an ArrayBuffer over memory that the
  // backend shares with this page (read-only: writing to it ends the page's
  // process). The buffer is the handler's while it runs; then it is
  // detached, which tells the backend that the page is done with it and
  // lets the memory take a later message. Ids start at a random point, so
  // that a channel of an earlier page never names one of this page.
  const MAX_CHANNELS = 64;
  const channels = new Map();
  const detach = ArrayBuffer.prototype.transfer;
  const start = new Uint32Array(1);
  crypto.getRandomValues(start);
  let nextChannel = start[0] * 1024 + 1;

  function openChannel(channel) {
    channel.id = nextChannel++;
    channels.set(channel.id, channel);
    if (channels.size > MAX_CHANNELS) {
      channels.delete(channels.keys().next().value);
    }
  }

  function deliver(id, buffer) {
    try {
      const channel = channels.get(id);
      if (!channel) {
        return false;
      }
      try {
        channel.onmessage(buffer);
      } catch (e) {
        console.error(e);
      }
      return true;
    } finally {
      try {
        detach.call(buffer, 0);
      } catch (e) {
        // The handler moved the bytes on itself; they go back when collected.
      }
    }
  }

  function endChannel(id) {
    return channels.delete(id);
  }

  Object.defineProperty(window, '__qernoIpc', {
    value: Object.freeze({call, dispatch, addListener, removeListener, openChannel, deliver,
      endChannel}),
    enumerable: false, writable: false, configurable: false,
  });
})();
