// The fixed layout both ends of the screen codec agree on without
// negotiation: RGBA images cut into 64 x 64 tiles in row-major order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qerno::codec {

// Tile edge in pixels; only the last column and row of tiles are smaller.
inline constexpr std::uint32_t kTileSize = 64;
// Largest width or height of a frame; both must be 1 to kMaxFrameSide.
inline constexpr std::uint32_t kMaxFrameSide = 16384;
// Red, green, blue, alpha: the codec never looks inside a pixel.
inline constexpr std::size_t kBytesPerPixel = 4;
// Uncompressed size of a full tile, the most a tile ever needs.
inline constexpr std::size_t kMaxTileBytes = std::size_t{kTileSize} * kTileSize * kBytesPerPixel;

// True when width and height are both 1 to kMaxFrameSide.
constexpr bool frame_size_valid(std::uint32_t width, std::uint32_t height) {
  return width >= 1 && width <= kMaxFrameSide && height >= 1 && height <= kMaxFrameSide;
}

// Bytes of a width x height image, computed in 64 bits.
constexpr std::uint64_t frame_bytes(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height * kBytesPerPixel;
}

}  // namespace qerno::codec
