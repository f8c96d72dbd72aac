// Builds frame messages: four little-endian words (width, height, keyframe,
// count), then per rectangle x, y, w, h and its RGBA rows.
export function frameMessage(width, height, rects, { keyframe = 1, count = rects.length } = {}) {
  const words = (...values) => {
    const bytes = Buffer.alloc(4 * values.length);
    values.forEach((v, i) => bytes.writeUInt32LE(v, 4 * i));
    return bytes;
  };
  const parts = [words(width, height, keyframe, count)];
  for (const r of rects) {
    parts.push(words(r.x, r.y, r.w, r.h));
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
