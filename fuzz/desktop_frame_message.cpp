// Packs frame messages from rectangles as a hostile host can make the viewer
// announce them (any position and size, repeated, overlapping, outside the
// frame or the image, and a frame whose size is not the image's), marked in
// two batches as while the page is behind. Input: image width and height
// (1 to 256 each), frame width and height (16 bits each, or beyond what a
// frame can be when the top bit of the flags byte is set), then rectangles
// of four 16-bit numbers; a number from 0xFFF0 up stands for one that close
// to 2^32. The first half of the rectangles is marked, then the rest.
//
// Checks: the message has exactly the layout (nothing left over); every
// rectangle it carries holds pixels, lies inside the image, meets no other,
// and carries the image's own pixels; there are no more rectangles than
// cells; and every pixel of the image that a given rectangle inside the
// frame names is carried.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "qerno/desktop/frame_message.h"

namespace {

using qerno::codec::Rect;
using qerno::desktop::kPixelBytes;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

struct Input {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  std::uint32_t u16() {
    if (at + 2 > bytes.size()) {
      at = bytes.size();
      return 0;
    }
    const std::uint32_t value = bytes[at] | (std::uint32_t{bytes[at + 1]} << 8);
    at += 2;
    return value;
  }
  std::uint32_t coordinate() {
    const std::uint32_t value = u16();
    return value >= 0xFFF0 ? 0xFFFFFFFFU - (0xFFFF - value) : value;
  }
};

std::uint32_t word_at(const std::vector<std::uint8_t>& message, std::size_t at) {
  std::uint32_t word = 0;
  std::memcpy(&word, message.data() + at, sizeof word);  // little-endian host
  return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) {
    return 0;
  }
  Input in{std::span<const std::uint8_t>(data, size)};
  const std::uint32_t flags = data[0];
  in.at = 1;
  const std::uint32_t image_width = in.u16() % 256 + 1;
  const std::uint32_t image_height = in.u16() % 256 + 1;
  std::uint32_t frame_width = in.u16();
  std::uint32_t frame_height = in.u16();
  if ((flags & 0x80) != 0) {
    frame_width |= 0xFFFF0000U;
    frame_height |= 0xFFFF0000U;
  }
  std::vector<Rect> rects;
  while (in.at + 8 <= size) {
    Rect r;
    r.x = in.coordinate();
    r.y = in.coordinate();
    r.width = in.coordinate();
    r.height = in.coordinate();
    rects.push_back(r);
  }

  qerno::codec::FrameBuffer image;
  image.width = image_width;
  image.height = image_height;
  image.pixels =
      *qerno::codec::PixelBuffer::zeroed(std::size_t{image_width} * image_height * kPixelBytes);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }

  qerno::codec::ChangedCells changed(frame_width, frame_height);
  const std::span<const Rect> all(rects);
  changed.mark(all.first(rects.size() / 2));
  changed.mark(all.subspan(rects.size() / 2));
  const auto message =
      qerno::desktop::pack_frame(image, frame_width, frame_height, (flags & 1) != 0, changed);

  check(message.size() >= qerno::desktop::kFrameHeaderBytes);
  check(word_at(message, 0) == frame_width && word_at(message, 4) == frame_height);
  check(word_at(message, 8) == (flags & 1));
  const std::uint32_t count = word_at(message, 12);
  const std::uint64_t cells = ((std::min(frame_width, 16384U) + 63) / 64) *
                              std::uint64_t{(std::min(frame_height, 16384U) + 63) / 64};
  check(count <= cells);
  // Which pixels of the image the message carries, each at most once.
  std::vector<std::uint8_t> carried(std::size_t{image_width} * image_height);
  std::size_t at = qerno::desktop::kFrameHeaderBytes;
  for (std::uint32_t n = 0; n < count; ++n) {
    check(message.size() - at >= qerno::desktop::kRectHeaderBytes);
    const Rect r{word_at(message, at), word_at(message, at + 4), word_at(message, at + 8),
                 word_at(message, at + 12)};
    at += qerno::desktop::kRectHeaderBytes;
    check(r.width > 0 && r.height > 0);
    check(std::uint64_t{r.x} + r.width <= image_width);
    check(std::uint64_t{r.y} + r.height <= image_height);
    const std::size_t row_bytes = kPixelBytes * r.width;
    check(message.size() - at >= row_bytes * r.height);
    for (std::uint32_t row = 0; row < r.height; ++row) {
      const std::size_t pixel = std::size_t{r.y + row} * image_width + r.x;
      check(std::memcmp(message.data() + at, image.pixels.data() + kPixelBytes * pixel,
                        row_bytes) == 0);
      for (std::uint32_t column = 0; column < r.width; ++column) {
        check(carried[pixel + column] == 0);
        carried[pixel + column] = 1;
      }
      at += row_bytes;
    }
  }
  check(at == message.size());
  for (const auto& r : rects) {
    const bool in_frame = r.width > 0 && r.height > 0 &&
                          std::uint64_t{r.x} + r.width <= std::min(frame_width, 16384U) &&
                          std::uint64_t{r.y} + r.height <= std::min(frame_height, 16384U);
    if (!in_frame) {
      continue;
    }
    const std::uint32_t right = std::min(r.x + r.width, image_width);
    const std::uint32_t bottom = std::min(r.y + r.height, image_height);
    for (std::uint32_t y = r.y; y < bottom; ++y) {
      for (std::uint32_t x = r.x; x < right; ++x) {
        check(carried[std::size_t{y} * image_width + x] == 1);
      }
    }
  }
  return 0;
}
