// The shell's bridge to the native side: command calls, event dispatch and
// frame-channel delivery. Runs before every page script; the page reaches
// it through the global script interface only.
(() => {
  const post = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.qerno;
  const listeners = new Map();
  let nextListener = 1;
  let nextChannel = 1;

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

  // Messages of a channel come as bodies of requests to the ipc scheme, in
  // order; a status other than 200 ends the channel. Two requests are out at
  // a time, so that the next body is on its way while one is drawn.
  const AHEAD = 2;
  async function pump(channel) {
    const request = () => fetch(`ipc://localhost/channel/${channel.id}`, {cache: 'no-store'})
      .then((response) => (response.status === 200 ? response.arrayBuffer() : null), () => null);
    const out = [];
    for (;;) {
      while (out.length < AHEAD) out.push(request());
      const body = await out.shift();
      if (body === null) return;
      try {
        channel.onmessage(body);
      } catch (e) {
        console.error(e);
      }
    }
  }

  function openChannel(channel) {
    channel.id = nextChannel++;
    pump(channel);
  }

  Object.defineProperty(window, '__qernoIpc', {
    value: Object.freeze({call, dispatch, addListener, removeListener, openChannel}),
    enumerable: false, writable: false, configurable: false,
  });
})();
