#include "qerno/codec/frame_buffer.h"

#include <lz4.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qerno/codec/tile_grid.h"

namespace qerno::codec {

void PixelBuffer::FreeBytes::operator()(std::uint8_t* bytes) const noexcept {
  std::free(bytes);
}

std::optional<PixelBuffer> PixelBuffer::zeroed(std::size_t size) noexcept {
  if (size == 0) {
    return PixelBuffer{};
  }
  // calloc rather than new: it reports a failure as null instead of throwing
  // (which sanitizer runtimes cannot always do), and large blocks come from
  // fresh zero pages without a pass over them.
  void* bytes = std::calloc(size, 1);
  if (bytes == nullptr) {
    return std::nullopt;
  }
  return PixelBuffer(std::unique_ptr<std::uint8_t, FreeBytes>(static_cast<std::uint8_t*>(bytes)),
                     size);
}

namespace {

bool tile_in_frame(const proto::Tile& tile, std::uint32_t width, std::uint32_t height) {
  // In 64 bits so that x + width cannot wrap round past the frame's edge.
  return tile.width >= 1 && tile.width <= kTileSize && tile.height >= 1 &&
         tile.height <= kTileSize && std::uint64_t{tile.x} + tile.width <= width &&
         std::uint64_t{tile.y} + tile.height <= height;
}

}  // namespace

std::expected<std::vector<Rect>, CodecError> apply_frame(FrameBuffer& buffer,
                                                         const proto::EncodedFrame& frame) {
  if (!frame_size_valid(frame.width, frame.height)) {
    return std::unexpected(CodecError::BadFrameSize{frame.width, frame.height});
  }
  // Both fit in size_t: the frame size was checked just above.
  const std::size_t image_bytes = frame_bytes(frame.width, frame.height);
  const std::size_t stride = std::size_t{frame.width} * kBytesPerPixel;
  // The pixel count is checked too, since the fields of a FrameBuffer can be
  // set by hand: nothing below may trust width and height alone.
  const bool same_size = buffer.width == frame.width && buffer.height == frame.height &&
                         buffer.pixels.size() == image_bytes;
  if (frame.keyframe && !same_size) {
    // The old image goes first so that the two never need memory at once.
    buffer.pixels = PixelBuffer{};
    buffer.width = 0;
    buffer.height = 0;
    auto fresh = PixelBuffer::zeroed(image_bytes);
    if (!fresh) {
      return std::unexpected(CodecError::OutOfMemory{frame.width, frame.height});
    }
    buffer.pixels = std::move(*fresh);
    buffer.width = frame.width;
    buffer.height = frame.height;
  } else if (!frame.keyframe && !same_size) {
    return std::unexpected(CodecError::NeedKeyframe{});
  }

  std::vector<Rect> written;
  written.reserve(frame.tiles.size());
  std::array<std::uint8_t, kMaxTileBytes> rows;
  for (const proto::Tile& tile : frame.tiles) {
    // Sizes are checked before anything is decompressed, so the scratch
    // tile never needs more than kMaxTileBytes.
    if (!tile_in_frame(tile, frame.width, frame.height)) {
      return std::unexpected(CodecError::TileOutOfBounds{tile.x, tile.y});
    }
    const std::size_t row_bytes = std::size_t{tile.width} * kBytesPerPixel;
    const int tile_bytes = static_cast<int>(row_bytes * tile.height);
    if (tile.data.size() > static_cast<std::size_t>(INT_MAX)) {
      return std::unexpected(CodecError::TileSize{});
    }
    // LZ4_decompress_safe fails rather than write past tile_bytes, and
    // returns what it wrote: a block must fill the tile exactly.
    const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(tile.data.data()),
                                            reinterpret_cast<char*>(rows.data()),
                                            static_cast<int>(tile.data.size()), tile_bytes);
    if (decoded != tile_bytes) {
      return std::unexpected(CodecError::TileSize{});
    }
    const std::uint8_t* from = rows.data();
    std::uint8_t* to =
        buffer.pixels.data() + std::size_t{tile.y} * stride + std::size_t{tile.x} * kBytesPerPixel;
    for (std::uint32_t row = 0; row < tile.height; ++row) {
      std::memcpy(to, from, row_bytes);
      from += row_bytes;
      to += stride;
    }
    written.push_back(Rect{tile.x, tile.y, tile.width, tile.height});
  }
  return written;
}

}  // namespace qerno::codec
