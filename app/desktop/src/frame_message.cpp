#include "qerno/desktop/frame_message.h"

#include <iterator>
#include <new>

namespace qerno::desktop {
namespace {

std::size_t row_bytes(const codec::Rect& r) {
  return kPixelBytes * std::size_t{r.width};
}

Delivered out_of_memory(std::uint32_t width, std::uint32_t height) {
  return std::unexpected(MailboxStop{codec::CodecError::out_of_memory(width, height)});
}

void put_words(std::vector<std::uint8_t>& out, std::initializer_list<std::uint32_t> words) {
  for (const auto word : words) {
    const std::uint8_t bytes[] = {
        static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
        static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    out.insert(out.end(), std::begin(bytes), std::end(bytes));
  }
}

}  // namespace

std::vector<std::uint8_t> pack_frame(const codec::FrameBuffer& image, std::uint32_t width,
                                     std::uint32_t height, bool keyframe,
                                     const codec::ChangedCells& changed) {
  const auto rects = changed.rects(image.width, image.height);
  std::size_t size = kFrameHeaderBytes;
  for (const auto& r : rects) {
    size += kRectHeaderBytes + row_bytes(r) * r.height;
  }
  std::vector<std::uint8_t> message;
  message.reserve(size);
  put_words(message, {width, height, keyframe ? 1U : 0U, static_cast<std::uint32_t>(rects.size())});
  const std::size_t stride = kPixelBytes * std::size_t{image.width};
  for (const auto& r : rects) {
    put_words(message, {r.x, r.y, r.width, r.height});
    const std::size_t bytes = row_bytes(r);
    const std::uint8_t* row = image.pixels.data() + std::size_t{r.y} * stride + kPixelBytes * r.x;
    if (bytes == stride) {
      // Whole rows of the image lie one after the other already.
      message.insert(message.end(), row, row + bytes * r.height);
      continue;
    }
    for (std::uint32_t line = 0; line < r.height; ++line, row += stride) {
      message.insert(message.end(), row, row + bytes);
    }
  }
  return message;
}

std::vector<std::uint8_t> encode_frame(const codec::FrameBuffer& image, std::uint32_t width,
                                       std::uint32_t height, bool keyframe,
                                       std::span<const codec::Rect> rects) {
  codec::ChangedCells changed(width, height);
  changed.mark(rects);
  return pack_frame(image, width, height, keyframe, changed);
}

Delivered FrameMailbox::deliver(const FrameUpdate& update,
                                runtime::PoisonLock<codec::FrameBuffer>& image) {
  try {
    if (pending_ || channel_->unread() >= kMaxUnreadFrames) {
      merge(update);
      return flush(image);
    }
    Pending frame{update.width, update.height, update.keyframe,
                  codec::ChangedCells(update.width, update.height)};
    frame.cells.mark(update.rects);
    return send(std::move(frame), image);
  } catch (const std::bad_alloc&) {
    pending_.reset();
    return out_of_memory(update.width, update.height);
  }
}

Delivered FrameMailbox::flush(runtime::PoisonLock<codec::FrameBuffer>& image) {
  if (!pending_ || channel_->unread() >= kMaxUnreadFrames) {
    return {};
  }
  Pending frame = std::move(*pending_);
  pending_.reset();
  return send(std::move(frame), image);
}

Delivered FrameMailbox::send(Pending frame, runtime::PoisonLock<codec::FrameBuffer>& image) {
  std::vector<std::uint8_t> message;
  {
    auto held = image.lock();
    if (!held) {
      return std::unexpected(MailboxStop{});
    }
    // Caught under the lock: a failure that left it would poison the image
    // for the session, which did nothing wrong.
    try {
      message = pack_frame(**held, frame.width, frame.height, frame.keyframe, frame.cells);
    } catch (const std::bad_alloc&) {
      return out_of_memory(frame.width, frame.height);
    }
  }
  auto sent = channel_->send(std::move(message));
  if (!sent && sent.error() == shell::ChannelError::Full) {
    // The page is there but behind: the frame goes with the next flush.
    pending_ = std::move(frame);
    return {};
  }
  if (!sent) {
    return std::unexpected(MailboxStop{});
  }
  return {};
}

void FrameMailbox::merge(const FrameUpdate& update) {
  if (!pending_ || update.width != pending_->width || update.height != pending_->height) {
    // A frame of another size comes with a keyframe that repaints it whole.
    pending_.emplace(Pending{update.width, update.height, update.keyframe,
                             codec::ChangedCells(update.width, update.height)});
  } else {
    pending_->keyframe = pending_->keyframe || update.keyframe;
  }
  pending_->cells.mark(update.rects);
}

}  // namespace qerno::desktop
