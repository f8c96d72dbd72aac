// The frame message: how the rectangles of one applied frame travel from the
// connection's shared image to the page, as one binary message on the
// connection's frame channel. Every number is an unsigned 32-bit
// little-endian word:
//
//   width, height, keyframe (1 or 0), n,
//   then n times: x, y, w, h and the h rows of 4 * w bytes (RGBA, as in the
//   image), nothing between them
//
// The page puts each rectangle's rows on its canvas straight from the
// message.
//
// Which rectangles a message carries: the rectangles of a frame are marked
// on a map of the 64x64 cells of the frame's tile grid, each cell keeping
// the box around what changed in it; the message carries, for each run of
// changed cells along a row of cells, the one rectangle around their boxes,
// cut to the image, and runs of the same span one below the other as one.
// So a tile the host sends lands in the message as it is (an area of whole
// tiles as one rectangle, copied in few long blocks), and whatever a host
// sends (a record holds over a million 1x1 tiles) costs one step per
// rectangle to mark and never more rectangles than cells, nor more pixels
// than the image holds. Rectangles that do not lie inside the frame are
// left out.
//
// FrameMailbox keeps the page's unread messages bounded: while the channel
// holds kMaxUnreadFrames unread messages, the rectangles of further frames
// are marked on one map and packed later from the image, which by then
// holds the newest pixels of every marked area.
//
// encode_frame and pack_frame read the image only; the caller holds its
// lock. A FrameMailbox is used by one task at a time; it holds the image's
// lock only to pack.
//
// A message holds up to a whole image (1 GiB for the largest a host may
// send). When its memory cannot be had, the mailbox says so instead of
// throwing, so that the connection ends with that error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qerno/codec/frame_buffer.h"
#include "qerno/runtime/poison_lock.h"
#include "qerno/shell/frame_channel.h"

namespace qerno::desktop {

inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kRectHeaderBytes = 16;
inline constexpr std::size_t kPixelBytes = 4;

// Unread messages a frame channel may hold before frames are merged.
inline constexpr std::size_t kMaxUnreadFrames = 3;

// The changed area of a width x height frame, cell by cell of its tile grid.
// Its size is bounded by that of the largest frame (65536 cells of 4 bytes):
// a frame wider or higher than a frame can be is taken as its largest part.
class ChangedCells {
 public:
  ChangedCells(std::uint32_t width, std::uint32_t height);

  // Marks each rectangle that lies inside the frame and holds pixels.
  void mark(std::span<const codec::Rect> rects);

  // The rectangles to pack, by their top edge, then left to right: per run
  // of changed cells in a row of cells, the rectangle around their boxes,
  // cut to an image_width x image_height image (left out if nothing
  // remains); a run right below one of the same span, meeting it, goes on
  // it, so that a whole image is one rectangle.
  std::vector<codec::Rect> rects(std::uint32_t image_width, std::uint32_t image_height) const;

 private:
  // What changed in one cell, in pixels from its corner; right and bottom
  // are past the end. Empty while right is 0.
  struct Box {
    std::uint8_t left;
    std::uint8_t top;
    std::uint8_t right;
    std::uint8_t bottom;
  };

  static void grow(Box& into, const Box& box) {
    into.left = std::min(into.left, box.left);
    into.top = std::min(into.top, box.top);
    into.right = std::max(into.right, box.right);
    into.bottom = std::max(into.bottom, box.bottom);
  }

  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t columns_;
  std::uint32_t rows_;
  std::vector<Box> boxes_;
};

// One frame message of the changed cells, packed from `image`, with the
// given header fields. One allocation of the exact size; each row of a
// rectangle is copied as one block.
std::vector<std::uint8_t> pack_frame(const codec::FrameBuffer& image, std::uint32_t width,
                                     std::uint32_t height, bool keyframe,
                                     const ChangedCells& changed);

// One frame message from `image` and the fields of a Frame event.
std::vector<std::uint8_t> encode_frame(const codec::FrameBuffer& image, std::uint32_t width,
                                       std::uint32_t height, bool keyframe,
                                       std::span<const codec::Rect> rects);

// One Frame event's fields, as the forwarder hands them on.
struct FrameUpdate {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
  std::vector<codec::Rect> rects;
};

// Why a FrameMailbox stopped: `error` is the frame whose message could not
// be had in memory; empty when the page is gone or the image lock poisoned.
struct MailboxStop {
  std::optional<codec::CodecError> error;
};

using Delivered = std::expected<void, MailboxStop>;

class FrameMailbox {
 public:
  explicit FrameMailbox(std::shared_ptr<shell::FrameChannel> channel)
      : channel_(std::move(channel)) {}

  // Sends `update` packed from the image, or merges it to be sent later
  // while the channel is full. Locks the image only to pack. Fails once the
  // channel has failed (the page is gone), the image lock is poisoned, or a
  // message cannot be had in memory; what was merged is then dropped.
  Delivered deliver(const FrameUpdate& update, runtime::PoisonLock<codec::FrameBuffer>& image);

  // Sends what was merged once the channel has room again. Fails as deliver.
  Delivered flush(runtime::PoisonLock<codec::FrameBuffer>& image);

  // Whether merged rectangles wait for room.
  bool has_pending() const { return pending_.has_value(); }

 private:
  struct Pending {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool keyframe = false;
    ChangedCells cells;
  };

  Delivered send(Pending frame, runtime::PoisonLock<codec::FrameBuffer>& image);
  void merge(const FrameUpdate& update);

  std::shared_ptr<shell::FrameChannel> channel_;
  // Released as soon as it is sent.
  std::optional<Pending> pending_;
};

}  // namespace qerno::desktop
