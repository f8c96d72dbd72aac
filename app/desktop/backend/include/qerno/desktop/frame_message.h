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
// on a codec::ChangedCells map of the frame's 64x64 cells; the message
// carries its rectangles, cut to the image. So a tile the host sends lands
// in the message as it is (an area of whole tiles as one rectangle, copied
// in few long blocks), and whatever a host sends costs one step per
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
// lock only to pack, which it does straight into the channel's own memory
// (FrameChannel::send_filled), so a message's pixels are copied once.
//
// A message holds up to a whole image (1 GiB for the largest a host may
// send). When its memory cannot be had, the mailbox says so instead of
// throwing, so that the connection ends with that error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qerno/codec/changed_cells.h"
#include "qerno/codec/frame_buffer.h"
#include "qerno/runtime/poison_lock.h"
#include "qerno/shell/frame_channel.h"

namespace qerno::desktop {

inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kRectHeaderBytes = 16;
inline constexpr std::size_t kPixelBytes = 4;

// Unread messages a frame channel may hold before frames are merged.
inline constexpr std::size_t kMaxUnreadFrames = 3;

// One frame message of the changed cells, packed from `image`, with the
// given header fields. One allocation of the exact size; each row of a
// rectangle is copied as one block.
std::vector<std::uint8_t> pack_frame(const codec::FrameBuffer& image, std::uint32_t width,
                                     std::uint32_t height, bool keyframe,
                                     const codec::ChangedCells& changed);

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
    codec::ChangedCells cells;
  };

  Delivered send(Pending frame, runtime::PoisonLock<codec::FrameBuffer>& image);
  void merge(const FrameUpdate& update);

  std::shared_ptr<shell::FrameChannel> channel_;
  // Released as soon as it is sent.
  std::optional<Pending> pending_;
};

}  // namespace qerno::desktop
