// The remote screen: the canvas that the frame messages are drawn on.
import { $ } from './dom.mjs';
import { frameMessageBytes, readFrameMessage } from './frame_message.mjs';

export const screenCanvas = $('screen');
// Frames are drawn with putImageData and read back by nothing but tests: a
// canvas kept in memory takes them without a trip through the GPU (which,
// without one, is a software renderer that is slowest at exactly this).
const screenContext = screenCanvas.getContext('2d', { willReadFrequently: true });

// Draws one frame message: the frame size, then rectangles of RGBA rows,
// each put on the canvas straight from the message's bytes. A message cut
// short is drawn up to its last whole rectangle.
function drawFrame(buffer) {
  const frame = readFrameMessage(buffer);
  if (frame === null) return;
  if (screenCanvas.width !== frame.width || screenCanvas.height !== frame.height) {
    screenCanvas.width = frame.width;
    screenCanvas.height = frame.height;
  }
  for (const rect of frame.rects) {
    // A rectangle wholly outside the canvas has nothing to draw; its corner
    // may also lie beyond what the canvas can take as a position.
    if (rect.pixels.length > 0 && rect.x < screenCanvas.width && rect.y < screenCanvas.height) {
      screenContext.putImageData(new ImageData(rect.pixels, rect.width, rect.height), rect.x, rect.y);
    }
  }
}

// The frame channel's message handler.
export function takeFrameMessage(message) {
  const buffer = frameMessageBytes(message);
  if (buffer !== null) drawFrame(buffer);
}
