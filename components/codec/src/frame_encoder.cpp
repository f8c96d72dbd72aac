#include "qerno/codec/frame_encoder.h"

#include <lz4.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <iterator>

#include "qerno/codec/tile_grid.h"
#include "tile_pool.h"

namespace qerno::codec {

// Most tile columns a frame can have.
inline constexpr std::size_t kMaxTileColumns = kMaxFrameSide / kTileSize;

namespace {

using detail::TilePool;
using detail::TileScratch;

proto::Tile grid_tile(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  proto::Tile tile;
  tile.x = x;
  tile.y = y;
  tile.width = std::min(kTileSize, width - x);
  tile.height = std::min(kTileSize, height - y);
  return tile;
}

// Appends to `tiles` the tiles of the band of tile rows that starts at row
// y, in order, with their data still empty: every tile when `previous` is
// null, else each tile with a row that differs from the same row of
// `previous`.
//
// The outcome is exactly "any row of the tile differs", but the comparison
// goes a whole band at a time: one memcmp over the band's 64 rows
// (contiguous in memory) settles the usual case of nothing changed, and a
// band that did change is compared a full image row at a time, looking at
// single tiles only in rows that differ and only for tiles not yet taken.
// Comparing each tile row by row instead costs thousands of short calls.
void append_band_tiles(const std::uint8_t* image, const std::uint8_t* previous, std::uint32_t width,
                       std::uint32_t height, std::uint32_t y, std::vector<proto::Tile>& tiles) {
  const std::size_t stride = std::size_t{width} * kBytesPerPixel;
  const std::size_t columns = (std::size_t{width} + kTileSize - 1) / kTileSize;
  const std::uint32_t band_rows = std::min(kTileSize, height - y);
  const std::size_t band = std::size_t{y} * stride;
  if (previous == nullptr) {
    for (std::uint32_t x = 0; x < width; x += kTileSize) {
      tiles.push_back(grid_tile(x, y, width, height));
    }
    return;
  }
  if (std::memcmp(image + band, previous + band, band_rows * stride) == 0) {
    return;
  }
  std::array<bool, kMaxTileColumns> changed{};
  std::size_t unchanged = columns;
  for (std::uint32_t row = 0; row < band_rows && unchanged > 0; ++row) {
    const std::size_t start = band + row * stride;
    if (std::memcmp(image + start, previous + start, stride) == 0) {
      continue;
    }
    for (std::size_t column = 0; column < columns; ++column) {
      if (changed[column]) {
        continue;
      }
      const std::size_t x = column * kTileSize;
      const std::size_t at = start + x * kBytesPerPixel;
      const std::size_t bytes = std::min<std::size_t>(kTileSize, width - x) * kBytesPerPixel;
      if (std::memcmp(image + at, previous + at, bytes) != 0) {
        changed[column] = true;
        --unchanged;
      }
    }
  }
  for (std::size_t column = 0; column < columns; ++column) {
    if (changed[column]) {
      tiles.push_back(grid_tile(static_cast<std::uint32_t>(column * kTileSize), y, width, height));
    }
  }
}

// Copies the tile's rows out of the image and compresses them as one bare
// LZ4 block into tile.data.
void compress_tile(proto::Tile& tile, const std::uint8_t* image, std::uint32_t width,
                   TileScratch& scratch) {
  const std::size_t stride = std::size_t{width} * kBytesPerPixel;
  const std::size_t row_bytes = std::size_t{tile.width} * kBytesPerPixel;
  const std::uint8_t* from =
      image + std::size_t{tile.y} * stride + std::size_t{tile.x} * kBytesPerPixel;
  std::uint8_t* to = scratch.rows.data();
  for (std::uint32_t row = 0; row < tile.height; ++row) {
    std::memcpy(to, from, row_bytes);
    from += stride;
    to += row_bytes;
  }
  // Cannot fail: the output room is LZ4's bound for this input size.
  const int size = LZ4_compress_default(reinterpret_cast<const char*>(scratch.rows.data()),
                                        reinterpret_cast<char*>(scratch.block.data()),
                                        static_cast<int>(row_bytes * tile.height),
                                        static_cast<int>(scratch.block.size()));
  tile.data.assign(scratch.block.data(), scratch.block.data() + size);
}

// The tiles of the frame, found and compressed on the calling thread alone.
std::vector<proto::Tile> encode_alone(const std::uint8_t* image, const std::uint8_t* previous,
                                      std::uint32_t width, std::uint32_t height, TileScratch& own) {
  std::vector<proto::Tile> tiles;
  if (previous == nullptr) {
    tiles.reserve(std::size_t{(width + kTileSize - 1) / kTileSize} *
                  ((height + kTileSize - 1) / kTileSize));
  }
  for (std::uint32_t y = 0; y < height; y += kTileSize) {
    append_band_tiles(image, previous, width, height, y, tiles);
  }
  for (proto::Tile& tile : tiles) {
    compress_tile(tile, image, width, own);
  }
  return tiles;
}

// The same tiles, with the pool's helpers sharing the work a band of tile
// rows at a time: each runner compares a band and compresses what changed
// in it, so that the comparison, which reads both whole images and costs
// more than compressing the few tiles of a usual frame, is shared too, and
// the helpers are woken once a frame. Each band's tiles land in that band's
// own list, so the frame is the same byte for byte however the work is
// shared.
std::vector<proto::Tile> encode_shared(const std::uint8_t* image, const std::uint8_t* previous,
                                       std::uint32_t width, std::uint32_t height, TilePool& pool,
                                       TileScratch& own) {
  const std::size_t bands = (std::size_t{height} + kTileSize - 1) / kTileSize;
  std::vector<std::vector<proto::Tile>> band_tiles(bands);
  // Set once a band's list is whole; a band a helper gave up on (out of
  // memory) is done again below.
  std::vector<std::atomic<bool>> done(bands);
  auto encode_band = [&](std::size_t band, TileScratch& scratch) {
    std::vector<proto::Tile>& tiles = band_tiles[band];
    tiles.clear();
    append_band_tiles(image, previous, width, height, static_cast<std::uint32_t>(band * kTileSize),
                      tiles);
    for (proto::Tile& tile : tiles) {
      compress_tile(tile, image, width, scratch);
    }
    done[band].store(true, std::memory_order_relaxed);
  };
  std::atomic<std::size_t> next{0};
  const TilePool::Job job = [&](TileScratch& scratch) {
    for (std::size_t band = next.fetch_add(1, std::memory_order_relaxed); band < bands;
         band = next.fetch_add(1, std::memory_order_relaxed)) {
      encode_band(band, scratch);
    }
  };
  pool.run(job, own);  // returns once no helper is inside the job
  std::size_t count = 0;
  for (std::size_t band = 0; band < bands; ++band) {
    if (!done[band].load(std::memory_order_relaxed)) {
      encode_band(band, own);
    }
    count += band_tiles[band].size();
  }
  std::vector<proto::Tile> tiles;
  tiles.reserve(count);
  for (std::vector<proto::Tile>& band : band_tiles) {
    std::move(band.begin(), band.end(), std::back_inserter(tiles));
  }
  return tiles;
}

}  // namespace

FrameEncoder::FrameEncoder() = default;
FrameEncoder::FrameEncoder(EncoderOptions options)
    : threads_(clamp_codec_threads(options.threads)) {}
FrameEncoder::FrameEncoder(FrameEncoder&&) noexcept = default;
FrameEncoder& FrameEncoder::operator=(FrameEncoder&&) noexcept = default;
FrameEncoder::~FrameEncoder() = default;

FrameEncoder::Result FrameEncoder::encode(std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> pixels,
                                          bool force_keyframe) {
  if (!frame_size_valid(width, height)) {
    return std::unexpected(CodecError::bad_frame_size(width, height));
  }
  const std::uint64_t expected = frame_bytes(width, height);
  if (pixels.size() != expected) {
    return std::unexpected(CodecError::pixel_buffer_size(pixels.size(), expected));
  }
  // The length check stands in for "there is a previous image", and keeps a
  // moved-from encoder from comparing against a buffer it no longer has.
  const bool keyframe = force_keyframe || previous_width_ != width || previous_height_ != height ||
                        previous_.size() != expected;
  if (!scratch_) {
    scratch_ = std::make_unique<TileScratch>();
  }
  const std::uint8_t* previous = keyframe ? nullptr : previous_.data();
  const bool shared = threads_ > 1 && expected >= kMinBytesToShare;
  if (shared && !pool_) {
    pool_ = std::make_unique<TilePool>(threads_ - 1);
  }
  std::vector<proto::Tile> tiles =
      shared && pool_->helpers() > 0
          ? encode_shared(pixels.data(), previous, width, height, *pool_, *scratch_)
          : encode_alone(pixels.data(), previous, width, height, *scratch_);
  if (tiles.empty()) {
    return std::nullopt;
  }

  proto::EncodedFrame frame;
  frame.seq = frames_ + 1;
  frame.width = width;
  frame.height = height;
  frame.keyframe = keyframe;
  frame.tiles = std::move(tiles);
  return frame;
}

void FrameEncoder::count_frame(std::uint32_t width, std::uint32_t height) {
  previous_width_ = width;
  previous_height_ = height;
  ++frames_;
}

FrameEncoder::Result compress_frame(FrameEncoder& encoder, std::uint32_t width,
                                    std::uint32_t height, std::span<const std::uint8_t> pixels,
                                    bool force_keyframe) {
  auto frame = encoder.encode(width, height, pixels, force_keyframe);
  if (frame && *frame) {
    // Same size: the buffer is overwritten in place rather than reallocated.
    encoder.previous_.assign(pixels.begin(), pixels.end());
    encoder.count_frame(width, height);
  }
  return frame;
}

FrameEncoder::Result compress_frame(FrameEncoder& encoder, std::uint32_t width,
                                    std::uint32_t height, std::vector<std::uint8_t>&& pixels,
                                    bool force_keyframe) {
  auto frame = encoder.encode(width, height, pixels, force_keyframe);
  if (frame && *frame) {
    // Swapping keeps the image without copying it, and gives the caller the
    // old buffer to capture into next.
    std::swap(encoder.previous_, pixels);
    encoder.count_frame(width, height);
  }
  return frame;
}

}  // namespace qerno::codec
