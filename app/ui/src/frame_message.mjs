// The frame message of a frame channel, as the backend packs it: four
// unsigned 32-bit little-endian words (frame width, frame height, keyframe
// flag, rectangle count), then per rectangle its x, y, width and height
// (four more words) and width x height pixels of 4 bytes (red, green, blue,
// alpha), row after row. Pure: reads bytes, draws nothing.

export const FRAME_HEADER_BYTES = 16;
export const RECT_HEADER_BYTES = 16;
export const BYTES_PER_PIXEL = 4;

const WORD_BYTES = 4;
const COUNT_OFFSET = 12;

// The bytes of a channel message: an ArrayBuffer as it is, a typed array
// from the start of the buffer under it, anything else none (null).
export function frameMessageBytes(message) {
  if (message instanceof ArrayBuffer) return message;
  if (ArrayBuffer.isView(message)) return message.buffer;
  return null;
}

// Reads one frame message: null when it is too short for its header, else
// the frame's width and height and its rectangles { x, y, width, height,
// pixels }, each pixel block a view on the message's own bytes (no copy).
// A message cut short (a rectangle's head or pixels running past its end)
// ends at its last whole rectangle; nothing is read outside it.
export function readFrameMessage(buffer) {
  if (buffer.byteLength < FRAME_HEADER_BYTES) return null;
  const view = new DataView(buffer);
  const word = (offset) => view.getUint32(offset, true);
  const frame = { width: word(0), height: word(WORD_BYTES), rects: [] };
  const count = word(COUNT_OFFSET);
  let offset = FRAME_HEADER_BYTES;
  for (let i = 0; i < count; i += 1) {
    if (buffer.byteLength - offset < RECT_HEADER_BYTES) break;
    const x = word(offset);
    const y = word(offset + WORD_BYTES);
    const width = word(offset + 2 * WORD_BYTES);
    const height = word(offset + 3 * WORD_BYTES);
    offset += RECT_HEADER_BYTES;
    const size = width * height * BYTES_PER_PIXEL;
    if (buffer.byteLength - offset < size) break;
    frame.rects.push({ x, y, width, height, pixels: new Uint8ClampedArray(buffer, offset, size) });
    offset += size;
  }
  return frame;
}
