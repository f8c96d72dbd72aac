// Builds frame messages: four little-endian words (width, height, keyframe,
// count), then per rectangle x, y, w, h, the size of what follows, and its
// RGBA rows as they are or, for a rectangle with `block`, those bytes (an
// LZ4 block; `stored` overrides the size word).
export function frameMessage(width, height, rects, { keyframe = 1, count = rects.length } = {}) {
  const words = (...values) => {
    const bytes = Buffer.alloc(4 * values.length);
    values.forEach((v, i) => bytes.writeUInt32LE(v, 4 * i));
    return bytes;
  };
  const parts = [words(width, height, keyframe, count)];
  for (const r of rects) {
    if (r.block) {
      parts.push(words(r.x, r.y, r.w, r.h, r.stored ?? r.block.length), Buffer.from(r.block));
      continue;
    }
    parts.push(words(r.x, r.y, r.w, r.h, r.w * r.h * 4));
    const pixels = Buffer.alloc(r.w * r.h * 4);
    for (let row = 0; row < r.h; row += 1) {
      for (let col = 0; col < r.w; col += 1) pixels.set(r.color(col, row), 4 * (row * r.w + col));
    }
    parts.push(pixels);
  }
  return [...Buffer.concat(parts)];
}

// The picture a canvas must hold after the given rectangles were put on an
// empty one of this size: transparent black where nothing was drawn.
export function expectedImage(width, height, layers) {
  const image = new Array(width * height * 4).fill(0);
  for (const r of layers) {
    for (let row = 0; row < r.h; row += 1) {
      for (let col = 0; col < r.w; col += 1) {
        const x = r.x + col;
        const y = r.y + row;
        if (x < width && y < height) image.splice(4 * (y * width + x), 4, ...r.color(col, row));
      }
    }
  }
  return image;
}

export const solid = (rgba) => () => rgba;
export const gradient = (seed) => (col, row) => [(col * 7 + seed) % 256, (row * 13 + seed) % 256, (col * row + seed) % 256, 255];

// An LZ4 block made of `sequences`: each has `literals` (bytes) and, but for
// the last, a match of `length` (4 or more) bytes from `offset` back.
export function lz4Block(sequences) {
  const out = [];
  const extra = (n) => {
    for (; n >= 255; n -= 255) out.push(255);
    out.push(n);
  };
  for (const { literals = [], offset, length } of sequences) {
    const match = length === undefined ? 0 : length - 4;
    out.push((Math.min(literals.length, 15) << 4) | Math.min(match, 15));
    if (literals.length >= 15) extra(literals.length - 15);
    out.push(...literals);
    if (length === undefined) break;
    out.push(offset & 255, offset >> 8);
    if (match >= 15) extra(match - 15);
  }
  return out;
}

// The bytes `sequences` stand for, read the plain way: a byte at a time.
export function expandSequences(sequences) {
  const out = [];
  for (const { literals = [], offset, length = 0 } of sequences) {
    out.push(...literals);
    for (let i = 0; i < length; i += 1) out.push(out[out.length - offset]);
  }
  return out;
}

// A rectangle sent as the LZ4 block of `sequences`, coloured by what they expand to.
export function blockRect(x, y, w, h, sequences, more = {}) {
  const rows = expandSequences(sequences);
  const color = (col, row) => rows.slice(4 * (row * w + col), 4 * (row * w + col) + 4);
  return { x, y, w, h, block: lz4Block(sequences), color, ...more };
}

// A block made by liblz4 itself (LZ4_compress_default) from a 16 x 12 image
// whose pixel at col, row is pictureOfLib(col, row).
export const libBlock = Buffer.from(
  '750000c8ff00001e0400113c040013c80800351eff78040011c80c0019b404000a3c00004800083c00064000023c' +
  '00004c0006400011c80c00003400060400067800003c00000400083c00064000023c000140001446040011c80800' +
  '193c040059c8ff78461e040051b446c8ffb40800020400024000023c00000c0006400011c80c000a40000a3c0000' +
  '4400083c00064000023c000a4000028c0000340006040059c8ff008c1e0400513c8cc8ff3c08000204001178040013' +
  'c80800351effb4040011c80c000a40000a3c00004400083c00064000023c00004c00064000028c0000340006040006' +
  '7800003c00000400083c0001400063d21eff00d2c80800351eff3c040011c80c001978040059c8ffb4d21e040008' +
  '3c00064000023c00004c0006400011c80c000a4000067800003c00000400083c00064000023c000a400060c8ffb4d2' +
  '1eff', 'hex');
export const pictureOfLib = (col, row) =>
  [Math.floor(col / 4) * 60, Math.floor(row / 3) * 70, (col + row) % 5 === 0 ? 200 : 30, 255];
