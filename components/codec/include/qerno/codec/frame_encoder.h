// The host's side of the screen codec: turns each captured image into an
// EncodedFrame that carries only the 64 x 64 tiles changed since the last
// frame produced, each compressed as one bare LZ4 block.
//
// A FrameEncoder belongs to one owner and is not thread-safe; the owner
// calls it from one job at a time. With EncoderOptions::threads above
// 1, compress_frame shares the comparison and compression of a large image
// with a few helper threads of the encoder's own, started by the first such
// image and asleep between frames until the encoder is destroyed; the output
// is byte for byte the single-threaded output, tiles in the same order.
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

namespace detail {
struct TileScratch;  // one thread's room for a tile's rows and its block
class TilePool;      // the helper threads
}  // namespace detail

// Images of at least this many bytes are shared out by an encoder of more
// than one thread. Comparing an image with the last one reads both whole,
// and on a large screen that costs more than compressing the few tiles that
// usually changed, so it is the image's size, not its changed tiles, that
// makes the work worth the helpers' wake-up; a small image is done on the
// caller's thread alone.
inline constexpr std::size_t kMinBytesToShare = std::size_t{1} << 20;

struct EncoderOptions {
  // Threads that compress a frame's tiles, the caller's own included; clamped
  // to 1..kMaxCodecThreads and to the processors present. One by default:
  // the session's blocking pool already runs other jobs beside encoding.
  unsigned threads = 1;
};

class FrameEncoder {
 public:
  FrameEncoder();
  explicit FrameEncoder(EncoderOptions options);
  FrameEncoder(FrameEncoder&&) noexcept;
  FrameEncoder& operator=(FrameEncoder&&) noexcept;
  ~FrameEncoder();

  // Frames produced so far; the last frame's seq.
  std::uint64_t frames() const { return frames_; }
  // Threads that compress tiles, after clamping.
  unsigned threads() const { return threads_; }

 private:
  using Result = std::expected<std::optional<proto::EncodedFrame>, CodecError>;

  // Steps shared by both forms of compress_frame: checks the image and
  // builds the frame it gives, without changing what the encoder remembers.
  Result encode(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                bool force_keyframe);
  // Counts a frame that was produced from a width x height image.
  void count_frame(std::uint32_t width, std::uint32_t height);

  unsigned threads_ = 1;
  std::uint32_t previous_width_ = 0;
  std::uint32_t previous_height_ = 0;
  std::vector<std::uint8_t> previous_;  // the last image sent; empty before the first
  std::uint64_t frames_ = 0;
  std::unique_ptr<detail::TileScratch> scratch_;  // the calling thread's, made on first use
  std::unique_ptr<detail::TilePool> pool_;        // started by the first frame worth sharing

  friend Result compress_frame(FrameEncoder&, std::uint32_t, std::uint32_t,
                               std::span<const std::uint8_t>, bool);
  friend Result compress_frame(FrameEncoder&, std::uint32_t, std::uint32_t,
                               std::vector<std::uint8_t>&&, bool);
};

// Encodes one width x height RGBA image (rows top to bottom, no padding).
// A keyframe (forced, the first frame, or a new size) carries every tile;
// otherwise only tiles with a changed row travel, and when none changed the
// result is none and the encoder stays as it was, so seq has no gaps.
// Fails only on a bad size or a pixel array of the wrong length, leaving the
// encoder unchanged. This form copies the image into the encoder.
std::expected<std::optional<proto::EncodedFrame>, CodecError> compress_frame(
    FrameEncoder& encoder, std::uint32_t width, std::uint32_t height,
    std::span<const std::uint8_t> pixels, bool force_keyframe);

// As above, but when a frame results the encoder keeps `pixels` itself
// instead of a copy, and hands back in `pixels` the storage of the image it
// held before (that image's bytes, or empty after the first frame), ready to
// capture into again. When there is no frame or an error, `pixels` is left
// as it was.
std::expected<std::optional<proto::EncodedFrame>, CodecError> compress_frame(
    FrameEncoder& encoder, std::uint32_t width, std::uint32_t height,
    std::vector<std::uint8_t>&& pixels, bool force_keyframe);

}  // namespace qerno::codec
