// Receives frame messages on a channel, or fetches the same bytes as a
// plain file of the app scheme, and tells the benchmark each arrival.
'use strict';
const T = window.__QERNO__;
window.bench = {
  openChannel() {
    const channel = new T.core.Channel();
    channel.onmessage = (body) => T.core.invoke('got', {bytes: body.byteLength});
    T.core.invoke('open_frames', {frames: channel});
  },
  async fetchFile() {
    try {
      const response = await fetch('frame.bin', {cache: 'no-store'});
      const body = await response.arrayBuffer();
      T.core.invoke('got', {bytes: body.byteLength});
    } catch (e) {
      T.core.invoke('got', {bytes: 0, error: String(e)});
    }
  },
};
T.core.invoke('got', {bytes: 0});
