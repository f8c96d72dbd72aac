#include "qerno/codec/frame_buffer.h"

#include <lz4.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>

#include "qerno/codec/changed_cells.h"
#include "qerno/codec/tile_grid.h"
#include "tile_pool.h"

namespace qerno::codec {

using detail::TilePool;
using detail::TileScratch;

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

// Tiles decompressed before their rows are written out together: 32 full
// tiles (512 KiB) stay in a core's own cache, and a 1920-pixel-wide band of
// tiles fits in one batch.
constexpr std::size_t kBatchTiles = 32;

bool tile_in_frame(const proto::Tile& tile, std::uint32_t width, std::uint32_t height) {
  // In 64 bits so that x + width cannot wrap round past the frame's edge.
  return tile.width >= 1 && tile.width <= kTileSize && tile.height >= 1 &&
         tile.height <= kTileSize && std::uint64_t{tile.x} + tile.width <= width &&
         std::uint64_t{tile.y} + tile.height <= height;
}

// Decompressed tiles on the same image rows, waiting to be written.
//
// Writing a lone tile touches 64 short pieces of 64 image rows, which the
// memory system handles far worse than a stream. A batch writes its image
// rows one after another instead, each row with every tile's piece of it in
// the order the tiles came. Since a batch's tiles cover the same rows and a
// batch is written before any later tile, every byte ends up as if each tile
// had been written on its own, in the order received, overlaps included.
class TileBatch {
 public:
  TileBatch(PixelBuffer& image, std::size_t stride, std::size_t tiles)
      : image_(image), stride_(stride) {
    // Not zeroed: each slot is filled by a decompression that must fill it
    // exactly. Without the memory, batches of one tile do the same work.
    const std::size_t capacity = std::min(tiles, kBatchTiles);
    if (capacity > 1) {
      slots_.reset(static_cast<std::uint8_t*>(std::malloc(capacity * kMaxTileBytes)));
    }
    capacity_ = slots_ ? capacity : 1;
  }
  TileBatch(const TileBatch&) = delete;
  TileBatch& operator=(const TileBatch&) = delete;

  // Room for the tile's pixels, first writing out what is pending unless
  // the tile covers the same rows.
  std::uint8_t* slot_for(const proto::Tile& tile) {
    if (count_ > 0 &&
        (count_ == capacity_ || tile.y != tiles_[0]->y || tile.height != tiles_[0]->height)) {
      flush();
    }
    return slot(count_);
  }

  // The tile whose pixels were just decompressed into slot_for(tile).
  void add(const proto::Tile& tile) { tiles_[count_++] = &tile; }

  // Writes every pending tile into the image.
  void flush() {
    if (count_ == 0) {
      return;
    }
    const std::uint32_t y = tiles_[0]->y;
    for (std::uint32_t row = 0; row < tiles_[0]->height; ++row) {
      std::uint8_t* line = image_.data() + (std::size_t{y} + row) * stride_;
      for (std::size_t i = 0; i < count_; ++i) {
        const std::size_t row_bytes = std::size_t{tiles_[i]->width} * kBytesPerPixel;
        std::memcpy(line + std::size_t{tiles_[i]->x} * kBytesPerPixel, slot(i) + row * row_bytes,
                    row_bytes);
      }
    }
    count_ = 0;
  }

 private:
  struct FreeBytes {
    void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
  };
  std::uint8_t* slot(std::size_t i) {
    return slots_ ? slots_.get() + i * kMaxTileBytes : single_.data();
  }

  PixelBuffer& image_;
  std::size_t stride_;
  std::unique_ptr<std::uint8_t, FreeBytes> slots_;
  std::array<std::uint8_t, kMaxTileBytes> single_;  // the one slot when there is no batch memory
  std::array<const proto::Tile*, kBatchTiles> tiles_{};
  std::size_t capacity_ = 1;
  std::size_t count_ = 0;
};

// Decompresses the tile's block into `to`, which has room for the tile;
// true when the block fills it exactly. LZ4_decompress_safe fails rather
// than write past the tile, and returns what it wrote.
bool decompress_tile(const proto::Tile& tile, std::uint8_t* to) {
  const int tile_bytes = static_cast<int>(std::size_t{tile.width} * tile.height * kBytesPerPixel);
  if (tile.data.size() > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  return LZ4_decompress_safe(reinterpret_cast<const char*>(tile.data.data()),
                             reinterpret_cast<char*>(to), static_cast<int>(tile.data.size()),
                             tile_bytes) == tile_bytes;
}

// Makes the buffer ready for the frame: checks its size, and gives a
// keyframe of another size an image of zeros.
std::expected<void, CodecError> prepare(FrameBuffer& buffer, const proto::EncodedFrame& frame) {
  if (!frame_size_valid(frame.width, frame.height)) {
    return std::unexpected(CodecError::bad_frame_size(frame.width, frame.height));
  }
  // Fits in size_t: the frame size was checked just above.
  const std::size_t image_bytes = frame_bytes(frame.width, frame.height);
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
      return std::unexpected(CodecError::out_of_memory(frame.width, frame.height));
    }
    buffer.pixels = std::move(*fresh);
    buffer.width = frame.width;
    buffer.height = frame.height;
  } else if (!frame.keyframe && !same_size) {
    return std::unexpected(CodecError::need_keyframe());
  }
  return {};
}

// Where apply_tiles reports the tiles it wrote: begin(tiles) once the image
// is ready, then add(rect) for each tile written, in order.
//
// The frame's tiles on the caller's thread alone, in order.
template <class Written>
std::expected<void, CodecError> apply_tiles_alone(FrameBuffer& buffer,
                                                  const proto::EncodedFrame& frame,
                                                  Written& written) {
  const std::size_t stride = std::size_t{frame.width} * kBytesPerPixel;
  written.begin(frame.tiles.size());
  TileBatch batch(buffer.pixels, stride, frame.tiles.size());
  for (const proto::Tile& tile : frame.tiles) {
    // Sizes are checked before anything is decompressed, so a slot never
    // needs more than kMaxTileBytes.
    if (!tile_in_frame(tile, frame.width, frame.height)) {
      batch.flush();
      return std::unexpected(CodecError::tile_out_of_bounds(tile.x, tile.y));
    }
    if (!decompress_tile(tile, batch.slot_for(tile))) {
      batch.flush();
      return std::unexpected(CodecError::tile_size());
    }
    batch.add(tile);
    written.add(Rect{tile.x, tile.y, tile.width, tile.height});
  }
  batch.flush();
  return {};
}

// Whether the frame's tiles may be written in any order: each lies inside
// the frame and starts a cell of the grid after the cell of the tile
// before, so no two share a pixel.
bool tiles_apart(const proto::EncodedFrame& frame) {
  std::uint64_t next_cell = 0;
  const std::uint64_t columns = (std::uint64_t{frame.width} + kTileSize - 1) / kTileSize;
  for (const proto::Tile& tile : frame.tiles) {
    if (!tile_in_frame(tile, frame.width, frame.height) || tile.x % kTileSize != 0 ||
        tile.y % kTileSize != 0) {
      return false;
    }
    const std::uint64_t cell = tile.y / kTileSize * columns + tile.x / kTileSize;
    if (cell < next_cell) {
      return false;
    }
    next_cell = cell + 1;
  }
  return true;
}

}  // namespace

namespace detail {

// A decoder's helpers, and the room where a window of tiles is
// decompressed before any of it is written.
struct DecoderShared {
  struct FreeBytes {
    void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
  };

  // None when the helpers or the room cannot be had.
  static std::unique_ptr<DecoderShared> make(unsigned helpers, std::size_t window_tiles) noexcept {
    try {
      auto shared = std::make_unique<DecoderShared>(helpers, window_tiles);
      if (shared->pool.helpers() == 0 || !shared->window) {
        return nullptr;
      }
      return shared;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  DecoderShared(unsigned helpers, std::size_t tiles)
      : pool(helpers),
        window_tiles(tiles),
        window(static_cast<std::uint8_t*>(std::malloc(tiles * kMaxTileBytes))),
        decoded(tiles) {}

  std::uint8_t* slot(std::size_t i) { return window.get() + i * kMaxTileBytes; }

  TilePool pool;
  TileScratch own;  // the caller's, which TilePool::run asks for
  std::size_t window_tiles;
  std::unique_ptr<std::uint8_t, FreeBytes> window;
  std::vector<std::uint8_t> decoded;  // per slot: whether its tile decompressed
};

}  // namespace detail

namespace {

// One pass over a window of tiles, shared out among the pool's threads:
// each takes the next tile not yet taken. A tile's slot is its own, so no
// two threads touch the same bytes.
struct WindowPass {
  enum class Step { Decompress, Write };

  void operator()(TileScratch&) {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < end;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      const proto::Tile& tile = tiles[i];
      if (step == Step::Decompress) {
        shared->decoded[i - first] = decompress_tile(tile, shared->slot(i - first)) ? 1 : 0;
        continue;
      }
      const std::size_t row_bytes = std::size_t{tile.width} * kBytesPerPixel;
      const std::uint8_t* from = shared->slot(i - first);
      std::uint8_t* to =
          image + std::size_t{tile.y} * stride + std::size_t{tile.x} * kBytesPerPixel;
      for (std::uint32_t row = 0; row < tile.height; ++row, from += row_bytes, to += stride) {
        std::memcpy(to, from, row_bytes);
      }
    }
  }

  Step step;
  std::span<const proto::Tile> tiles;
  detail::DecoderShared* shared;
  std::uint8_t* image;
  std::size_t stride;
  std::size_t first;  // the window's first tile
  std::size_t end;    // past the last tile of this pass
  std::atomic<std::size_t> next;
};

// The frame's tiles, which lie apart, shared out a window at a time: every
// tile of the window is decompressed, then those before the first that
// failed are written. So the image ends as apply_tiles_alone leaves it.
template <class Written>
std::expected<void, CodecError> apply_tiles_shared(FrameBuffer& buffer,
                                                   const proto::EncodedFrame& frame,
                                                   Written& written,
                                                   detail::DecoderShared& shared) {
  const std::span<const proto::Tile> tiles(frame.tiles);
  written.begin(tiles.size());
  for (std::size_t first = 0; first < tiles.size(); first += shared.window_tiles) {
    const std::size_t end = std::min(tiles.size(), first + shared.window_tiles);
    WindowPass pass{WindowPass::Step::Decompress,
                    tiles,
                    &shared,
                    buffer.pixels.data(),
                    std::size_t{frame.width} * kBytesPerPixel,
                    first,
                    end,
                    {first}};
    // A reference: the job needs no memory of its own.
    shared.pool.run(TilePool::Job(std::ref(pass)), shared.own);
    std::size_t good = first;
    while (good < end && shared.decoded[good - first] != 0) {
      ++good;
    }
    pass.step = WindowPass::Step::Write;
    pass.end = good;
    pass.next.store(first, std::memory_order_relaxed);
    shared.pool.run(TilePool::Job(std::ref(pass)), shared.own);
    for (std::size_t i = first; i < good; ++i) {
      written.add(Rect{tiles[i].x, tiles[i].y, tiles[i].width, tiles[i].height});
    }
    if (good < end) {
      return std::unexpected(CodecError::tile_size());
    }
  }
  return {};
}

template <class Written>
std::expected<void, CodecError> apply_tiles(FrameBuffer& buffer, const proto::EncodedFrame& frame,
                                            Written& written, detail::DecoderShared* shared) {
  if (auto ready = prepare(buffer, frame); !ready) {
    return ready;
  }
  if (shared != nullptr && tiles_apart(frame)) {
    return apply_tiles_shared(buffer, frame, written, *shared);
  }
  return apply_tiles_alone(buffer, frame, written);
}

// Each tile's Rect, in order.
struct ListOfTiles {
  std::vector<Rect> rects;
  void begin(std::size_t tiles) { rects.reserve(tiles); }
  void add(const Rect& rect) { rects.push_back(rect); }
};

// Each tile marked on a map of changed cells, a chunk at a time: marking a
// run of tiles of one cell keeps that cell's box in registers.
class MarkedTiles {
 public:
  explicit MarkedTiles(ChangedCells& cells) : cells_(cells) {}
  void begin(std::size_t) {}
  void add(const Rect& rect) {
    chunk_[count_++] = rect;
    if (count_ == chunk_.size()) {
      flush();
    }
  }
  void flush() {
    cells_.mark(std::span<const Rect>(chunk_.data(), count_));
    count_ = 0;
  }

 private:
  ChangedCells& cells_;
  std::array<Rect, 256> chunk_;
  std::size_t count_ = 0;
};

}  // namespace

namespace {

std::expected<std::vector<Rect>, CodecError> apply_listed(FrameBuffer& buffer,
                                                          const proto::EncodedFrame& frame,
                                                          detail::DecoderShared* shared) {
  ListOfTiles written;
  if (auto applied = apply_tiles(buffer, frame, written, shared); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return std::move(written.rects);
}

std::expected<std::vector<Rect>, CodecError> apply_bounded(FrameBuffer& buffer,
                                                           const proto::EncodedFrame& frame,
                                                           detail::DecoderShared* shared) {
  if (frame.tiles.size() <= grid_cells(frame.width, frame.height)) {
    return apply_listed(buffer, frame, shared);
  }
  ChangedCells changed(frame.width, frame.height);
  MarkedTiles written(changed);
  if (auto applied = apply_tiles(buffer, frame, written, shared); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  written.flush();
  return changed.rects(frame.width, frame.height);
}

}  // namespace

std::expected<std::vector<Rect>, CodecError> apply_frame(FrameBuffer& buffer,
                                                         const proto::EncodedFrame& frame) {
  return apply_listed(buffer, frame, nullptr);
}

std::expected<std::vector<Rect>, CodecError> apply_frame_bounded(FrameBuffer& buffer,
                                                                 const proto::EncodedFrame& frame) {
  return apply_bounded(buffer, frame, nullptr);
}

TileDecoder::TileDecoder(DecoderOptions options) : options_(options) {
  options_.threads = clamp_codec_threads(options.threads);
  options_.window_tiles = std::max<std::size_t>(1, options.window_tiles);
}

TileDecoder::~TileDecoder() = default;

detail::DecoderShared* TileDecoder::shared_for(std::size_t tiles) {
  if (options_.threads <= 1 || tiles < options_.min_tiles_to_share || unavailable_) {
    return nullptr;
  }
  if (!shared_) {
    shared_ = detail::DecoderShared::make(options_.threads - 1, options_.window_tiles);
    unavailable_ = !shared_;
  }
  return shared_.get();
}

std::expected<std::vector<Rect>, CodecError> apply_frame(FrameBuffer& buffer,
                                                         const proto::EncodedFrame& frame,
                                                         TileDecoder& decoder) {
  return apply_listed(buffer, frame, decoder.shared_for(frame.tiles.size()));
}

std::expected<std::vector<Rect>, CodecError> apply_frame_bounded(FrameBuffer& buffer,
                                                                 const proto::EncodedFrame& frame,
                                                                 TileDecoder& decoder) {
  return apply_bounded(buffer, frame, decoder.shared_for(frame.tiles.size()));
}

}  // namespace qerno::codec
