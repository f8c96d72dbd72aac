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

}  // namespace qerno::codec
