// Receives frame messages on a channel, or fetches the same bytes as a
// plain file of the app scheme, and tells the benchmark each arrival; or
// draws every 64x64 tile of a 1080p canvas and tells it once the picture
// has been shown.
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

// Two 1080p canvases, one over the other: the page's (held in memory, as
// willReadFrequently asks) and one the engine may put on the GPU.
const canvases = {};
for (const [name, options] of [['memory', {willReadFrequently: true}], ['gpu', {}]]) {
  const canvas = document.createElement('canvas');
  canvas.width = 1920;
  canvas.height = 1080;
  canvas.style.position = 'absolute';
  canvas.style.left = '0';
  canvas.style.top = '0';
  document.body.appendChild(canvas);
  canvases[name] = {canvas, context: canvas.getContext('2d', options)};
}
const tile = new ImageData(64, 64);
for (let i = 0; i < tile.data.length; i += 1) tile.data[i] = i % 4 === 3 ? 255 : (i * 7) % 251;
const shown = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

window.bench.drawTiles = async (name) => {
  const {canvas, context} = canvases[name];
  for (const other of Object.values(canvases)) other.canvas.style.zIndex = other.canvas === canvas ? '1' : '0';
  for (let y = 0; y < 1080; y += 64) {
    for (let x = 0; x < 1920; x += 64) context.putImageData(tile, x, y);
  }
  await shown();
  T.core.invoke('got', {bytes: 1920 * 1080 * 4});
};

T.core.invoke('got', {bytes: 0});
