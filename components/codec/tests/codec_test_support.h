// Helpers the codec tests share: deterministic images, tile extraction and
// raw LZ4 blocks made independently of the encoder.
#pragma once

#include <lz4.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <vector>

#include "qerno/codec/codec_error.h"
#include "qerno/codec/frame_buffer.h"
#include "qerno/proto/peer_message.h"

namespace qerno::codec {

inline void PrintTo(const CodecError& error, std::ostream* out) {
  *out << '"' << error.message() << '"';
}
inline void PrintTo(const Rect& r, std::ostream* out) {
  *out << '(' << r.x << ',' << r.y << ' ' << r.width << 'x' << r.height << ')';
}

}  // namespace qerno::codec

namespace qerno::codec_testing {

// width x height RGBA pixels, the same for the same seed.
inline std::vector<std::uint8_t> random_image(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t seed) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  std::mt19937 random(seed);
  for (auto& byte : pixels) {
    byte = static_cast<std::uint8_t>(random());
  }
  return pixels;
}

// The bytes of the given rectangle of an image, row after row.
inline std::vector<std::uint8_t> rect_pixels(std::span<const std::uint8_t> image,
                                             std::uint32_t image_width, const codec::Rect& rect) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t row = 0; row < rect.height; ++row) {
    const std::size_t at = ((std::size_t{rect.y} + row) * image_width + rect.x) * 4;
    out.insert(out.end(), image.begin() + at, image.begin() + at + std::size_t{rect.width} * 4);
  }
  return out;
}

// One bare LZ4 block of the given bytes.
inline std::vector<std::uint8_t> lz4_block(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> block(LZ4_compressBound(static_cast<int>(bytes.size())));
  const int size = LZ4_compress_default(
      reinterpret_cast<const char*>(bytes.data()), reinterpret_cast<char*>(block.data()),
      static_cast<int>(bytes.size()), static_cast<int>(block.size()));
  block.resize(static_cast<std::size_t>(size));
  return block;
}

// What a tile's block holds when it decodes to exactly the tile's size.
inline std::optional<std::vector<std::uint8_t>> tile_contents(const proto::Tile& tile) {
  std::vector<std::uint8_t> out(std::size_t{tile.width} * tile.height * 4);
  const int size = LZ4_decompress_safe(
      reinterpret_cast<const char*>(tile.data.data()), reinterpret_cast<char*>(out.data()),
      static_cast<int>(tile.data.size()), static_cast<int>(out.size()));
  if (size < 0 || static_cast<std::size_t>(size) != out.size()) {
    return std::nullopt;
  }
  return out;
}

inline codec::Rect rect_of(const proto::Tile& tile) {
  return {tile.x, tile.y, tile.width, tile.height};
}

inline std::vector<codec::Rect> rects_of(const proto::EncodedFrame& frame) {
  std::vector<codec::Rect> rects;
  for (const auto& tile : frame.tiles) {
    rects.push_back(rect_of(tile));
  }
  return rects;
}

}  // namespace qerno::codec_testing
