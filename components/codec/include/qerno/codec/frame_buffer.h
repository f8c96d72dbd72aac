// The viewer's side of the screen codec: its copy of the remote screen and
// apply_frame, which writes each received frame into it.
//
// apply_frame takes frames from a remote peer and trusts nothing in them: it
// never writes outside the buffer, and a keyframe whose image cannot be
// allocated is an error, not a dead process. Not thread-safe: the viewer
// holds its own lock around a FrameBuffer while applying or reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qerno/codec/codec_error.h"
#include "qerno/codec/codec_threads.h"
#include "qerno/proto/peer_message.h"

namespace qerno::codec {

// An owned block of bytes that can be allocated without throwing, so that a
// peer asking for a 1 GiB image yields an error value when memory is short.
// Move-only: copying a screen image is never meant to happen by accident.
class PixelBuffer {
 public:
  PixelBuffer() = default;

  // `size` zero bytes, or none when the memory cannot be had.
  static std::optional<PixelBuffer> zeroed(std::size_t size) noexcept;

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_.get()[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_.get()[i]; }
  std::span<std::uint8_t> span() { return {data(), size_}; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }

 private:
  struct FreeBytes {
    void operator()(std::uint8_t* bytes) const noexcept;
  };
  PixelBuffer(std::unique_ptr<std::uint8_t, FreeBytes> bytes, std::size_t size)
      : bytes_(std::move(bytes)), size_(size) {}

  std::unique_ptr<std::uint8_t, FreeBytes> bytes_;
  std::size_t size_ = 0;
};

// The viewer's image of the remote screen: width x height RGBA pixels, rows
// top to bottom without padding. Empty (0 x 0) until the first keyframe.
struct FrameBuffer {
  PixelBuffer pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A rectangle of the frame that apply_frame wrote, in pixels.
struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// Writes `frame` into `buffer` and returns one Rect per tile, in the order
// received. A keyframe of another size first replaces the image by zeros; a
// delta frame needs an image of its own size already. On an error in a tile,
// the tiles before it stay written (and a keyframe's resize stays done): the
// caller asks for a keyframe, which repaints everything. When the memory for
// a new size cannot be had, the buffer is left empty.
std::expected<std::vector<Rect>, CodecError> apply_frame(FrameBuffer& buffer,
                                                         const proto::EncodedFrame& frame);

// apply_frame, with the written area as rectangles bounded by the frame
// rather than by its tiles: apply_frame's own list when the frame has no
// more tiles than its grid has cells (every frame an encoder makes), else
// the rectangles of a ChangedCells map marked with every tile written. So
// they always cover every pixel written, and a frame of a million tiles is
// announced as no more rectangles than cells (a whole image as one).
std::expected<std::vector<Rect>, CodecError> apply_frame_bounded(FrameBuffer& buffer,
                                                                 const proto::EncodedFrame& frame);

namespace detail {
struct DecoderShared;  // the helper threads and the window of tiles
}  // namespace detail

struct DecoderOptions {
  // Threads that decompress a frame's tiles, the caller's own included;
  // clamped to 1..kMaxCodecThreads and to the processors present.
  unsigned threads = 1;
  // Frames of fewer tiles are applied on the caller's thread alone: waking
  // the helpers costs about as much as a few tiles.
  std::size_t min_tiles_to_share = 32;
  // Tiles decompressed before any of them is written: the decoder holds
  // room for this many full tiles (at least 1). Each window costs the
  // threads two meetings; 512 takes a 1920 x 1080 frame (510 tiles) in one.
  std::size_t window_tiles = 512;
};

// The viewer's helpers for applying large frames: a few threads of its own,
// started by the first frame worth sharing and asleep between frames until
// the decoder is destroyed. Not thread-safe: one caller at a time, as for
// the image it applies to.
class TileDecoder {
 public:
  explicit TileDecoder(DecoderOptions options = {});
  TileDecoder(const TileDecoder&) = delete;
  TileDecoder& operator=(const TileDecoder&) = delete;
  ~TileDecoder();

  // Threads that decompress tiles, after clamping.
  unsigned threads() const { return options_.threads; }

 private:
  // The helpers and the window, made on first use; null when the frame is
  // to be applied on the caller's thread (too few tiles, one thread, or no
  // helpers or room to be had).
  detail::DecoderShared* shared_for(std::size_t tiles);

  DecoderOptions options_;
  std::unique_ptr<detail::DecoderShared> shared_;
  bool unavailable_ = false;

  friend std::expected<std::vector<Rect>, CodecError> apply_frame(FrameBuffer&,
                                                                  const proto::EncodedFrame&,
                                                                  TileDecoder&);
  friend std::expected<std::vector<Rect>, CodecError> apply_frame_bounded(
      FrameBuffer&, const proto::EncodedFrame&, TileDecoder&);
};

// apply_frame and apply_frame_bounded, the same in every byte and every
// outcome, with the tiles of a large frame shared out over `decoder`'s
// threads: decompressed a window at a time on every thread, then written
// in order up to the first tile that fails. A frame whose tiles do not each
// start a cell of the grid of their own, in order, is applied on the
// caller's thread alone (tiles that overlap must be written in order).
std::expected<std::vector<Rect>, CodecError> apply_frame(FrameBuffer& buffer,
                                                         const proto::EncodedFrame& frame,
                                                         TileDecoder& decoder);
std::expected<std::vector<Rect>, CodecError> apply_frame_bounded(FrameBuffer& buffer,
                                                                 const proto::EncodedFrame& frame,
                                                                 TileDecoder& decoder);

}  // namespace qerno::codec
