#include "qerno/desktop/frame_message.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace qerno::desktop {
namespace {

std::size_t row_bytes(const codec::Rect& r) {
  return kPixelBytes * std::size_t{r.width};
}

Delivered out_of_memory(std::uint32_t width, std::uint32_t height) {
  return std::unexpected(MailboxStop{codec::CodecError::out_of_memory(width, height)});
}

std::size_t message_bytes(std::span<const codec::Rect> rects) {
  std::size_t size = kFrameHeaderBytes;
  for (const auto& r : rects) {
    size += kRectHeaderBytes + row_bytes(r) * r.height;
  }
  return size;
}

// Where a message is written: appended to a vector that has room reserved,
// or written into memory of exactly its size.
class AppendTo {
 public:
  explicit AppendTo(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(const std::uint8_t* bytes, std::size_t size) {
    out_.insert(out_.end(), bytes, bytes + size);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

class WriteInto {
 public:
  explicit WriteInto(std::span<std::uint8_t> out) : next_(out.data()) {}
  void put(const std::uint8_t* bytes, std::size_t size) {
    std::memcpy(next_, bytes, size);
    next_ += size;
  }

 private:
  std::uint8_t* next_;
};

template <class Out>
void put_words(Out& out, std::initializer_list<std::uint32_t> words) {
  for (const auto word : words) {
    const std::uint8_t bytes[] = {
        static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
        static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    out.put(bytes, sizeof bytes);
  }
}

// The message of `rects`, which lie inside `image`, with the given header.
template <class Out>
void write_message(Out& out, const codec::FrameBuffer& image, std::uint32_t width,
                   std::uint32_t height, bool keyframe, std::span<const codec::Rect> rects) {
  put_words(out, {width, height, keyframe ? 1U : 0U, static_cast<std::uint32_t>(rects.size())});
  const std::size_t stride = kPixelBytes * std::size_t{image.width};
  for (const auto& r : rects) {
    put_words(out, {r.x, r.y, r.width, r.height});
    const std::size_t bytes = row_bytes(r);
    const std::uint8_t* row = image.pixels.data() + std::size_t{r.y} * stride + kPixelBytes * r.x;
    if (bytes == stride) {
      // Whole rows of the image lie one after the other already.
      out.put(row, bytes * r.height);
      continue;
    }
    for (std::uint32_t line = 0; line < r.height; ++line, row += stride) {
      out.put(row, bytes);
    }
  }
}

}  // namespace

std::vector<std::uint8_t> pack_frame(const codec::FrameBuffer& image, std::uint32_t width,
                                     std::uint32_t height, bool keyframe,
                                     const codec::ChangedCells& changed) {
  const auto rects = changed.rects(image.width, image.height);
  std::vector<std::uint8_t> message;
  message.reserve(message_bytes(rects));
  AppendTo out(message);
  write_message(out, image, width, height, keyframe, rects);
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
  std::expected<void, shell::ChannelError> sent;
  {
    auto held = image.lock();
    if (!held) {
      return std::unexpected(MailboxStop{});
    }
    const codec::FrameBuffer& pixels = **held;
    // The message is written where the channel keeps it, so the pixels are
    // copied once, under the lock. Caught under the lock: a failure that
    // left it would poison the image for the session, which did nothing
    // wrong.
    try {
      const auto rects = frame.cells.rects(pixels.width, pixels.height);
      sent = channel_->send_filled(message_bytes(rects), [&](std::span<std::uint8_t> room) {
        WriteInto out(room);
        write_message(out, pixels, frame.width, frame.height, frame.keyframe, rects);
      });
    } catch (const std::bad_alloc&) {
      return out_of_memory(frame.width, frame.height);
    }
  }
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
