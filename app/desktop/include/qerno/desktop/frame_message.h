// The frame message: how the rectangles of one applied frame travel from the
// connection's shared image to the page, as one binary message on the
// connection's frame channel. Every number is an unsigned 32-bit
// little-endian word:
//
//   width, height, keyframe (1 or 0), n,
//   then n times: x, y, w, h, size, and `size` bytes: the h rows of 4 * w
//   bytes (RGBA, as in the image) as they are when size is 4 * w * h, else
//   as one LZ4 block that expands to exactly those rows
//
// The page takes every byte of a message through the shell's channel, whose
// cost grows with the bytes; LZ4 keeps them few at a cost the page can pay.
//
// encode_frame packs each area once: rectangles that lie outside the image
// are left out, repeated rectangles are packed once, overlapping ones are
// packed as their common bounding box, so a message never holds more pixels
// than the image has; rectangles that adjoin along a whole side are joined,
// so that a frame of many changed tiles is a few long runs of rows.
//
// FrameMailbox keeps the page's unread messages bounded: while the channel
// holds kMaxUnreadFrames unread messages, further rectangles are merged and
// packed later from the image, which by then holds the newest pixels of
// every merged area.
//
// encode_frame reads the image only; the caller holds its lock. A
// FrameMailbox is used by one task at a time; it holds the image's lock only
// to copy the rows out, and compresses them after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qerno/codec/frame_buffer.h"
#include "qerno/runtime/poison_lock.h"
#include "qerno/shell/frame_channel.h"

namespace qerno::desktop {

inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kRectHeaderBytes = 20;
inline constexpr std::size_t kPixelBytes = 4;

// Unread messages a frame channel may hold before rectangles are merged.
inline constexpr std::size_t kMaxUnreadFrames = 3;
// Merged rectangles kept apart at most; beyond that they become one box.
inline constexpr std::size_t kMaxMergedRects = 4096;

// The rectangles of `rects` that encode_frame packs: those inside a width x
// height image, each once, adjoining ones joined (the pixels covered stay
// the same), ordered by top edge then left edge; when any two overlap,
// their bounding box alone.
std::vector<codec::Rect> packable_rects(std::span<const codec::Rect> rects, std::uint32_t width,
                                        std::uint32_t height);

// One frame message from `image` and the fields of a Frame event.
std::vector<std::uint8_t> encode_frame(const codec::FrameBuffer& image, std::uint32_t width,
                                       std::uint32_t height, bool keyframe,
                                       std::span<const codec::Rect> rects);

// Packs frame messages in two steps, so that the image's lock is held for
// the first only; keeps its buffers from one message to the next.
class FramePacker {
 public:
  // Copies the rows of `rects` (as packable_rects gives them) out of the image.
  void copy_rows(const codec::FrameBuffer& image, std::span<const codec::Rect> rects);

  // The frame message of the rectangles whose rows were copied last.
  std::vector<std::uint8_t> pack(std::uint32_t width, std::uint32_t height, bool keyframe,
                                 std::span<const codec::Rect> rects);

 private:
  std::vector<std::uint8_t> rows_;
  std::vector<char> block_;
};

// One Frame event's fields, as the forwarder hands them on.
struct FrameUpdate {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
  std::vector<codec::Rect> rects;
};

class FrameMailbox {
 public:
  explicit FrameMailbox(std::shared_ptr<shell::FrameChannel> channel)
      : channel_(std::move(channel)) {}

  // Sends `update` packed from the image, or merges it to be sent later
  // while the channel is full. Locks the image only to pack. False once the
  // channel has failed (the page is gone) or the image lock is poisoned.
  bool deliver(FrameUpdate update, runtime::PoisonLock<codec::FrameBuffer>& image);

  // Sends what was merged once the channel has room again. False as deliver.
  bool flush(runtime::PoisonLock<codec::FrameBuffer>& image);

  // Whether merged rectangles wait for room.
  bool has_pending() const { return pending_.has_value(); }

 private:
  bool send(const FrameUpdate& update, runtime::PoisonLock<codec::FrameBuffer>& image);
  void merge(FrameUpdate update);

  std::shared_ptr<shell::FrameChannel> channel_;
  std::optional<FrameUpdate> pending_;
  FramePacker packer_;
};

}  // namespace qerno::desktop
