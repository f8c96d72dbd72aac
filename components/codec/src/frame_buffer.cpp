#include "qerno/codec/frame_buffer.h"

#include <lz4.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qerno/codec/changed_cells.h"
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

// Where apply_tiles reports the tiles it wrote: begin(tiles) once the image
// is ready, then add(rect) for each tile written, in order.
template <class Written>
std::expected<void, CodecError> apply_tiles(FrameBuffer& buffer, const proto::EncodedFrame& frame,
                                            Written& written) {
  if (!frame_size_valid(frame.width, frame.height)) {
    return std::unexpected(CodecError::bad_frame_size(frame.width, frame.height));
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
      return std::unexpected(CodecError::out_of_memory(frame.width, frame.height));
    }
    buffer.pixels = std::move(*fresh);
    buffer.width = frame.width;
    buffer.height = frame.height;
  } else if (!frame.keyframe && !same_size) {
    return std::unexpected(CodecError::need_keyframe());
  }

  written.begin(frame.tiles.size());
  TileBatch batch(buffer.pixels, stride, frame.tiles.size());
  for (const proto::Tile& tile : frame.tiles) {
    // Sizes are checked before anything is decompressed, so a slot never
    // needs more than kMaxTileBytes.
    if (!tile_in_frame(tile, frame.width, frame.height)) {
      batch.flush();
      return std::unexpected(CodecError::tile_out_of_bounds(tile.x, tile.y));
    }
    const int tile_bytes = static_cast<int>(std::size_t{tile.width} * tile.height * kBytesPerPixel);
    std::uint8_t* slot = batch.slot_for(tile);
    // LZ4_decompress_safe fails rather than write past tile_bytes, and
    // returns what it wrote: a block must fill the tile exactly.
    const int decoded = tile.data.size() > static_cast<std::size_t>(INT_MAX)
                            ? -1
                            : LZ4_decompress_safe(reinterpret_cast<const char*>(tile.data.data()),
                                                  reinterpret_cast<char*>(slot),
                                                  static_cast<int>(tile.data.size()), tile_bytes);
    if (decoded != tile_bytes) {
      batch.flush();
      return std::unexpected(CodecError::tile_size());
    }
    batch.add(tile);
    written.add(Rect{tile.x, tile.y, tile.width, tile.height});
  }
  batch.flush();
  return {};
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

std::expected<std::vector<Rect>, CodecError> apply_frame(FrameBuffer& buffer,
                                                         const proto::EncodedFrame& frame) {
  ListOfTiles written;
  if (auto applied = apply_tiles(buffer, frame, written); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return std::move(written.rects);
}

std::expected<std::vector<Rect>, CodecError> apply_frame_bounded(FrameBuffer& buffer,
                                                                 const proto::EncodedFrame& frame) {
  if (frame.tiles.size() <= grid_cells(frame.width, frame.height)) {
    return apply_frame(buffer, frame);
  }
  ChangedCells changed(frame.width, frame.height);
  MarkedTiles written(changed);
  if (auto applied = apply_tiles(buffer, frame, written); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  written.flush();
  return changed.rects(frame.width, frame.height);
}

}  // namespace qerno::codec
