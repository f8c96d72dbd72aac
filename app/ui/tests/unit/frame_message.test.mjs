// Reading frame messages: the layout, messages cut short, and bytes that
// must never make the reader look outside the message.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { frameMessage, gradient, solid } from '../frames.mjs';
import { frameMessageBytes, readFrameMessage } from '../../src/frame_message.mjs';

const bytesOf = (numbers) => new Uint8Array(numbers).buffer;

// Little-endian 32-bit words as bytes.
function words(...values) {
  const view = new DataView(new ArrayBuffer(4 * values.length));
  values.forEach((value, i) => view.setUint32(4 * i, value, true));
  return [...new Uint8Array(view.buffer)];
}

// What a read gives, as plain values: the rectangles' pixels as the offset
// at which their view starts in the message and their bytes.
function plain(frame) {
  if (frame === null) return null;
  return {
    width: frame.width,
    height: frame.height,
    rects: frame.rects.map((r) => ({ x: r.x, y: r.y, w: r.width, h: r.height, at: r.pixels.byteOffset, pixels: [...r.pixels] })),
  };
}

const red = [255, 0, 0, 255];
const rectA = { x: 0, y: 0, w: 2, h: 1, color: solid(red) };
const rectB = { x: 5, y: 3, w: 1, h: 2, color: gradient(7) };
const empty = { x: 9, y: 9, w: 0, h: 4, color: solid(red) };
const pixelsOf = (r) => frameMessage(1, 1, [r]).slice(32);
const whole = frameMessage(640, 480, [rectA, rectB]);

describe('readFrameMessage', () => {
  const cases = [
    ['nothing at all', [], null],
    ['a header cut short', whole.slice(0, 15), null],
    ['a header without rectangles', frameMessage(640, 480, []), { width: 640, height: 480, rects: [] }],
    ['the keyframe of 2 by 1 pixels', [...words(2, 1, 1, 1, 0, 0, 2, 1), ...red, ...red],
      { width: 2, height: 1, rects: [{ x: 0, y: 0, w: 2, h: 1, at: 32, pixels: [...red, ...red] }] }],
    ['rectangles one after the other', whole, { width: 640, height: 480, rects: [
      { x: 0, y: 0, w: 2, h: 1, at: 32, pixels: pixelsOf(rectA) },
      { x: 5, y: 3, w: 1, h: 2, at: 56, pixels: pixelsOf(rectB) }] }],
    ['a rectangle without pixels', frameMessage(640, 480, [empty, rectB]), { width: 640, height: 480, rects: [
      { x: 9, y: 9, w: 0, h: 4, at: 32, pixels: [] },
      { x: 5, y: 3, w: 1, h: 2, at: 48, pixels: pixelsOf(rectB) }] }],
    ['a rectangle without pixels at the very end', frameMessage(640, 480, [rectA, empty]), { width: 640, height: 480, rects: [
      { x: 0, y: 0, w: 2, h: 1, at: 32, pixels: pixelsOf(rectA) },
      { x: 9, y: 9, w: 0, h: 4, at: 56, pixels: [] }] }],
    ['a non-key frame', frameMessage(2, 1, [rectA], { keyframe: 0 }),
      { width: 2, height: 1, rects: [{ x: 0, y: 0, w: 2, h: 1, at: 32, pixels: [...red, ...red] }] }],
    ['more rectangles announced than sent', frameMessage(640, 480, [rectA], { count: 3 }),
      { width: 640, height: 480, rects: [{ x: 0, y: 0, w: 2, h: 1, at: 32, pixels: pixelsOf(rectA) }] }],
    ['fewer rectangles announced than sent', frameMessage(640, 480, [rectA, rectB], { count: 1 }),
      { width: 640, height: 480, rects: [{ x: 0, y: 0, w: 2, h: 1, at: 32, pixels: pixelsOf(rectA) }] }],
    ['a rectangle head cut short', whole.slice(0, 40 + 15),
      { width: 640, height: 480, rects: [{ x: 0, y: 0, w: 2, h: 1, at: 32, pixels: pixelsOf(rectA) }] }],
    ['pixels cut short', whole.slice(0, -1),
      { width: 640, height: 480, rects: [{ x: 0, y: 0, w: 2, h: 1, at: 32, pixels: pixelsOf(rectA) }] }],
    ['a rectangle larger than any message', [...words(8, 8, 1, 1, 0, 0, 0xffffffff, 0xffffffff), 1, 2, 3, 4],
      { width: 8, height: 8, rects: [] }],
  ];
  for (const [name, bytes, expected] of cases) {
    it(`reads ${name}`, () => {
      assert.deepEqual(plain(readFrameMessage(bytesOf(bytes))), expected);
    });
  }

  it('gives views on the message, not copies', () => {
    const buffer = bytesOf(whole);
    for (const rect of readFrameMessage(buffer).rects) {
      assert.equal(rect.pixels.buffer, buffer);
      assert.ok(rect.pixels instanceof Uint8ClampedArray);
    }
  });

  it('never throws nor reads outside a message of any bytes', () => {
    // A fixed seed: a failure shows again on the next run.
    let seed = 0x5eed;
    const random = (below) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % below;
    };
    for (let round = 0; round < 3000; round += 1) {
      const rects = Array.from({ length: random(4) }, () => ({
        x: random(5000), y: random(5000), w: random(5), h: random(5), color: gradient(random(256)),
      }));
      const bytes = frameMessage(random(4000), random(4000), rects, { count: random(6) });
      // Cut the message anywhere, and now and then scramble one byte of it.
      const cut = bytes.slice(0, random(bytes.length + 1));
      if (cut.length > 0 && random(4) === 0) cut[random(cut.length)] = random(256);
      const buffer = bytesOf(cut);
      const frame = readFrameMessage(buffer);
      if (cut.length < 16) {
        assert.equal(frame, null);
        continue;
      }
      let end = 16;
      for (const rect of frame.rects) {
        assert.equal(rect.pixels.byteOffset, end + 16, `round ${round}`);
        assert.equal(rect.pixels.length, rect.width * rect.height * 4, `round ${round}`);
        end = rect.pixels.byteOffset + rect.pixels.length;
        assert.ok(end <= buffer.byteLength, `round ${round}`);
      }
    }
  });
});

describe('frameMessageBytes', () => {
  it('takes an array buffer as it is and a typed array from the start of its buffer', () => {
    const buffer = bytesOf(whole);
    assert.equal(frameMessageBytes(buffer), buffer);
    assert.equal(frameMessageBytes(new Uint8Array(buffer, 16)), buffer);
    assert.equal(frameMessageBytes(new DataView(buffer, 8)), buffer);
  });

  it('takes nothing else', () => {
    for (const message of ['frame', null, undefined, 42, { byteLength: 16 }, [0, 0, 0, 0]]) {
      assert.equal(frameMessageBytes(message), null, String(message));
    }
  });
});
