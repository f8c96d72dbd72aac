// Feeds apply_frame a few EncodedFrames built from the input, one after the
// other on the same FrameBuffer, as a hostile peer could send them.
//
// Input layout, every field little-endian, missing bytes read as zero:
//   frame: flags u8 (bit 0 keyframe, bit 1 width and height as u32, else
//          u16), width, height, tile count u8, then the tiles.
//   tile:  flags u8 (bit 0 x, y, width and height as u32, else x and y u16
//          and width and height u8; bit 1 block made here from a pattern;
//          bits 2-3 damage to that block: none, one byte short, one byte
//          long, one byte changed), the four fields, then either a pattern
//          seed u8 (and for damage 3, the byte to change u8) or a data
//          length u16 and that many bytes.
// Made blocks reach the paths that really draw, which random bytes seldom
// decode to. Checks: the buffer always holds exactly width x height x 4
// bytes; a frame that applies gives one Rect per tile, as sent, and leaves
// the buffer at the frame's size; a made, undamaged last tile reads back.
// apply_frame on a decoder's threads, and apply_frame_bounded, each given
// the same frames on a buffer of its own, end each with the same bytes and
// the same outcome; its rectangles are the
// tiles' while there are no more tiles than cells, else no more than the
// cells, inside the frame, none over another, covering every tile.
#include <lz4.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "qerno/codec/changed_cells.h"
#include "qerno/codec/frame_buffer.h"
#include "qerno/codec/tile_grid.h"

namespace {

using qerno::codec::FrameBuffer;
using qerno::codec::Rect;
using qerno::proto::EncodedFrame;
using qerno::proto::Tile;

// Frames per input, and the largest image a frame may ask for here: enough
// for every size check, small enough to keep the runs fast.
constexpr int kMaxFrames = 4;
constexpr std::uint64_t kMaxFuzzPixels = std::uint64_t{1} << 21;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}
  bool empty() const { return input_.empty(); }
  std::uint32_t take(std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      if (!input_.empty()) {
        value |= std::uint32_t{input_.front()} << (8 * i);
        input_ = input_.subspan(1);
      }
    }
    return value;
  }
  std::vector<std::uint8_t> bytes(std::size_t count) {
    const auto n = std::min(count, input_.size());
    std::vector<std::uint8_t> out(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    input_ = input_.subspan(n);
    return out;
  }

 private:
  std::span<const std::uint8_t> input_;
};

// Pixels with runs and noise, so the block holds both literals and matches.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t state = seed * 2654435761U + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245U + 12345U;
    out[i] = (seed & 1) && (i / 64) % 3 != 0 ? static_cast<std::uint8_t>(i / 64)
                                             : static_cast<std::uint8_t>(state >> 16);
  }
  return out;
}

std::vector<std::uint8_t> lz4_block(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> block(
      static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))));
  const int size = LZ4_compress_default(
      reinterpret_cast<const char*>(bytes.data()), reinterpret_cast<char*>(block.data()),
      static_cast<int>(bytes.size()), static_cast<int>(block.size()));
  block.resize(static_cast<std::size_t>(std::max(size, 0)));
  return block;
}

struct MadeTile {
  bool intact = false;  // a made block left undamaged
  std::vector<std::uint8_t> pixels;
};

Tile read_tile(Reader& in, MadeTile& made) {
  const std::uint32_t flags = in.take(1);
  Tile tile;
  const bool wide = flags & 1U;
  tile.x = in.take(wide ? 4 : 2);
  tile.y = in.take(wide ? 4 : 2);
  tile.width = in.take(wide ? 4 : 1);
  tile.height = in.take(wide ? 4 : 1);
  made = {};
  if ((flags & 2U) == 0) {
    tile.data = in.bytes(in.take(2));
    return tile;
  }
  // A pattern of the tile's own size when that is a size a tile can have.
  const std::size_t side_w = std::min<std::uint32_t>(tile.width, qerno::codec::kTileSize + 1);
  const std::size_t side_h = std::min<std::uint32_t>(tile.height, qerno::codec::kTileSize + 1);
  made.pixels = pattern(side_w * side_h * qerno::codec::kBytesPerPixel,
                        static_cast<std::uint8_t>(in.take(1)));
  const std::uint32_t damage = (flags >> 2) & 3U;
  std::vector<std::uint8_t> source = made.pixels;
  if (damage == 1 && !source.empty()) {
    source.pop_back();
  } else if (damage == 2) {
    source.push_back(0x5A);
  }
  tile.data = lz4_block(source);
  if (damage == 3 && !tile.data.empty()) {
    tile.data[in.take(1) % tile.data.size()] ^= 0xA5;
  }
  made.intact = damage == 0;
  return tile;
}

void check_buffer(const FrameBuffer& buffer) {
  check(buffer.pixels.size() == qerno::codec::frame_bytes(buffer.width, buffer.height));
}

void check_bounded(const EncodedFrame& frame, const std::vector<Rect>& by_tile,
                   const std::vector<Rect>& bounded) {
  const std::size_t cells = qerno::codec::grid_cells(frame.width, frame.height);
  if (frame.tiles.size() <= cells) {
    check(bounded == by_tile);
    return;
  }
  check(bounded.size() <= cells);
  std::vector<std::uint8_t> covered(std::size_t{frame.width} * frame.height);
  for (const Rect& r : bounded) {
    check(r.width > 0 && r.height > 0);
    check(std::uint64_t{r.x} + r.width <= frame.width);
    check(std::uint64_t{r.y} + r.height <= frame.height);
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
      for (std::uint32_t x = r.x; x < r.x + r.width; ++x) {
        check(covered[std::size_t{y} * frame.width + x]++ == 0);
      }
    }
  }
  for (const Rect& t : by_tile) {
    for (std::uint32_t y = t.y; y < t.y + t.height; ++y) {
      for (std::uint32_t x = t.x; x < t.x + t.width; ++x) {
        check(covered[std::size_t{y} * frame.width + x] == 1);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(std::span<const std::uint8_t>(data, size));
  FrameBuffer buffer;
  FrameBuffer twin;
  // Applied once more with a decoder that shares out every frame, three
  // tiles at a time: it must end each frame as apply_frame does.
  FrameBuffer shared;
  static qerno::codec::TileDecoder decoder(
      qerno::codec::DecoderOptions{.threads = 3, .min_tiles_to_share = 1, .window_tiles = 3});
  for (int i = 0; i < kMaxFrames && !in.empty(); ++i) {
    const std::uint32_t flags = in.take(1);
    EncodedFrame frame;
    frame.seq = static_cast<std::uint64_t>(i) + 1;
    frame.keyframe = flags & 1U;
    frame.width = in.take((flags & 2U) ? 4 : 2);
    frame.height = in.take((flags & 2U) ? 4 : 2);
    if (qerno::codec::frame_size_valid(frame.width, frame.height) &&
        std::uint64_t{frame.width} * frame.height > kMaxFuzzPixels) {
      return 0;
    }
    const std::uint32_t tiles = in.take(1);
    MadeTile made;
    for (std::uint32_t t = 0; t < tiles; ++t) {
      frame.tiles.push_back(read_tile(in, made));
    }

    const auto result = qerno::codec::apply_frame(buffer, frame);
    check_buffer(buffer);
    const auto shared_result = qerno::codec::apply_frame(shared, frame, decoder);
    check(shared_result == result);
    check(shared.width == buffer.width && shared.height == buffer.height);
    check(buffer.pixels.size() == shared.pixels.size() &&
          (buffer.pixels.empty() ||
           std::memcmp(shared.pixels.data(), buffer.pixels.data(), buffer.pixels.size()) == 0));
    const auto bounded = qerno::codec::apply_frame_bounded(twin, frame);
    check_buffer(twin);
    check(twin.width == buffer.width && twin.height == buffer.height);
    check(buffer.pixels.empty() ||
          std::memcmp(twin.pixels.data(), buffer.pixels.data(), buffer.pixels.size()) == 0);
    check(bounded.has_value() == result.has_value());
    if (!result) {
      check(!result.error().message().empty());
      check(bounded.error() == result.error());
      continue;
    }
    check_bounded(frame, *result, *bounded);
    check(buffer.width == frame.width && buffer.height == frame.height);
    check(result->size() == frame.tiles.size());
    for (std::size_t t = 0; t < frame.tiles.size(); ++t) {
      const Tile& tile = frame.tiles[t];
      const qerno::codec::Rect& rect = (*result)[t];
      check(rect.x == tile.x && rect.y == tile.y && rect.width == tile.width &&
            rect.height == tile.height);
    }
    if (!frame.tiles.empty() && made.intact) {
      const Tile& last = frame.tiles.back();
      const std::size_t row_bytes = std::size_t{last.width} * qerno::codec::kBytesPerPixel;
      for (std::uint32_t row = 0; row < last.height; ++row) {
        const std::size_t at =
            ((std::size_t{last.y} + row) * frame.width + last.x) * qerno::codec::kBytesPerPixel;
        check(std::memcmp(buffer.pixels.data() + at, made.pixels.data() + row * row_bytes,
                          row_bytes) == 0);
      }
    }
  }
  return 0;
}
