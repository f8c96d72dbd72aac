#include "qerno/desktop/frame_message.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <tuple>

namespace qerno::desktop {
namespace {

bool inside(const codec::Rect& r, std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{r.x} + r.width <= width && std::uint64_t{r.y} + r.height <= height;
}

bool empty(const codec::Rect& r) {
  return r.width == 0 || r.height == 0;
}

std::size_t row_bytes(const codec::Rect& r) {
  return kPixelBytes * std::size_t{r.width};
}

std::size_t pixel_bytes(const codec::Rect& r) {
  return row_bytes(r) * r.height;
}

bool overlap(const codec::Rect& a, const codec::Rect& b) {
  if (a.width == 0 || a.height == 0 || b.width == 0 || b.height == 0) {
    return false;
  }
  return std::uint64_t{a.x} < std::uint64_t{b.x} + b.width &&
         std::uint64_t{b.x} < std::uint64_t{a.x} + a.width &&
         std::uint64_t{a.y} < std::uint64_t{b.y} + b.height &&
         std::uint64_t{b.y} < std::uint64_t{a.y} + a.height;
}

auto key(const codec::Rect& r) {
  return std::tie(r.y, r.x, r.height, r.width);
}

codec::Rect bounding_box(std::span<const codec::Rect> rects) {
  std::uint64_t left = UINT64_MAX, top = UINT64_MAX, right = 0, bottom = 0;
  for (const auto& r : rects) {
    left = std::min<std::uint64_t>(left, r.x);
    top = std::min<std::uint64_t>(top, r.y);
    right = std::max<std::uint64_t>(right, std::uint64_t{r.x} + r.width);
    bottom = std::max<std::uint64_t>(bottom, std::uint64_t{r.y} + r.height);
  }
  return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
          static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

void put_word(std::vector<std::uint8_t>& out, std::uint32_t word) {
  const std::uint8_t bytes[] = {
      static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
      static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
  out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

// Joins rectangles that share a whole side, none of them overlapping: first
// into runs along the rows, then runs of the same span down the image. The
// pixels covered stay exactly the same.
std::vector<codec::Rect> join_adjoining(std::vector<codec::Rect> rects) {
  std::sort(rects.begin(), rects.end(), [](const codec::Rect& a, const codec::Rect& b) {
    return std::tie(a.y, a.height, a.x) < std::tie(b.y, b.height, b.x);
  });
  std::vector<codec::Rect> runs;
  runs.reserve(rects.size());
  for (const auto& r : rects) {
    if (!runs.empty()) {
      auto& last = runs.back();
      if (last.y == r.y && last.height == r.height && last.x + last.width == r.x) {
        last.width += r.width;
        continue;
      }
    }
    runs.push_back(r);
  }
  std::sort(runs.begin(), runs.end(), [](const codec::Rect& a, const codec::Rect& b) {
    return std::tie(a.x, a.width, a.y) < std::tie(b.x, b.width, b.y);
  });
  std::vector<codec::Rect> joined;
  joined.reserve(runs.size());
  for (const auto& r : runs) {
    if (!joined.empty()) {
      auto& last = joined.back();
      if (last.x == r.x && last.width == r.width && last.y + last.height == r.y) {
        last.height += r.height;
        continue;
      }
    }
    joined.push_back(r);
  }
  std::sort(joined.begin(), joined.end(),
            [](const codec::Rect& a, const codec::Rect& b) { return key(a) < key(b); });
  return joined;
}

}  // namespace

std::vector<codec::Rect> packable_rects(std::span<const codec::Rect> rects, std::uint32_t width,
                                        std::uint32_t height) {
  // Rectangles inside the image that hold pixels, sorted by position to find
  // repeats and overlaps.
  std::vector<codec::Rect> sorted;
  sorted.reserve(rects.size());
  for (const auto& r : rects) {
    if (!empty(r) && inside(r, width, height)) {
      sorted.push_back(r);
    }
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const codec::Rect& a, const codec::Rect& b) { return key(a) < key(b); });
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // `sorted` is sorted by top edge: a rectangle can only overlap those
  // after it that start above its bottom edge.
  for (std::size_t a = 0; a < sorted.size(); ++a) {
    std::uint64_t bottom = std::uint64_t{sorted[a].y} + sorted[a].height;
    for (std::size_t b = a + 1; b < sorted.size() && sorted[b].y < bottom; ++b) {
      if (overlap(sorted[a], sorted[b])) {
        return {bounding_box(sorted)};
      }
    }
  }
  return join_adjoining(std::move(sorted));
}

void FramePacker::copy_rows(const codec::FrameBuffer& image, std::span<const codec::Rect> rects) {
  std::size_t total = 0;
  for (const auto& r : rects) {
    total += pixel_bytes(r);
  }
  rows_.resize(total);
  const std::size_t stride = kPixelBytes * std::size_t{image.width};
  std::uint8_t* out = rows_.data();
  for (const auto& r : rects) {
    const std::size_t bytes = row_bytes(r);
    const std::uint8_t* row = image.pixels.data() + std::size_t{r.y} * stride + kPixelBytes * r.x;
    if (bytes == stride) {
      // Whole rows of the image lie one after the other already.
      std::memcpy(out, row, bytes * r.height);
      out += bytes * r.height;
      continue;
    }
    for (std::uint32_t line = 0; line < r.height; ++line) {
      std::memcpy(out, row, bytes);
      out += bytes;
      row += stride;
    }
  }
}

std::vector<std::uint8_t> FramePacker::pack(std::uint32_t width, std::uint32_t height,
                                            bool keyframe, std::span<const codec::Rect> rects) {
  // Room for every rectangle stored as it is: the message never moves, and
  // the pages of the room that compression saves are never touched.
  std::vector<std::uint8_t> message;
  message.reserve(kFrameHeaderBytes + kRectHeaderBytes * rects.size() + rows_.size());
  put_word(message, width);
  put_word(message, height);
  put_word(message, keyframe ? 1 : 0);
  put_word(message, static_cast<std::uint32_t>(rects.size()));
  const std::uint8_t* in = rows_.data();
  for (const auto& r : rects) {
    const std::size_t raw = pixel_bytes(r);
    int packed = 0;
    if (raw <= LZ4_MAX_INPUT_SIZE) {
      // Room for the worst case: LZ4 is slower when it must watch for the
      // end of its room. A block that saves nothing is dropped after, and
      // the rows go as they are.
      const auto bound = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw)));
      if (block_.size() < bound) {
        block_.resize(bound);
      }
      packed = LZ4_compress_default(reinterpret_cast<const char*>(in), block_.data(),
                                    static_cast<int>(raw), static_cast<int>(bound));
      if (packed < 0 || static_cast<std::size_t>(packed) >= raw) {
        packed = 0;
      }
    }
    put_word(message, r.x);
    put_word(message, r.y);
    put_word(message, r.width);
    put_word(message, r.height);
    if (packed > 0) {
      put_word(message, static_cast<std::uint32_t>(packed));
      const auto* block = reinterpret_cast<const std::uint8_t*>(block_.data());
      message.insert(message.end(), block, block + packed);
    } else {
      put_word(message, static_cast<std::uint32_t>(raw));
      message.insert(message.end(), in, in + raw);
    }
    in += raw;
  }
  return message;
}

std::vector<std::uint8_t> encode_frame(const codec::FrameBuffer& image, std::uint32_t width,
                                       std::uint32_t height, bool keyframe,
                                       std::span<const codec::Rect> rects) {
  auto packed = packable_rects(rects, image.width, image.height);
  FramePacker packer;
  packer.copy_rows(image, packed);
  return packer.pack(width, height, keyframe, packed);
}

bool FrameMailbox::deliver(FrameUpdate update, runtime::PoisonLock<codec::FrameBuffer>& image) {
  if (pending_ || channel_->unread() >= kMaxUnreadFrames) {
    merge(std::move(update));
    return flush(image);
  }
  return send(update, image);
}

bool FrameMailbox::flush(runtime::PoisonLock<codec::FrameBuffer>& image) {
  if (!pending_ || channel_->unread() >= kMaxUnreadFrames) {
    return true;
  }
  auto update = std::move(*pending_);
  pending_.reset();
  return send(update, image);
}

bool FrameMailbox::send(const FrameUpdate& update, runtime::PoisonLock<codec::FrameBuffer>& image) {
  std::vector<codec::Rect> packed;
  {
    // Only the copy holds the lock: the session applies the next frame to
    // the image while this one is compressed.
    auto held = image.lock();
    if (!held) {
      return false;
    }
    packed = packable_rects(update.rects, (*held)->width, (*held)->height);
    packer_.copy_rows(**held, packed);
  }
  auto message = packer_.pack(update.width, update.height, update.keyframe, packed);
  auto sent = channel_->send(std::move(message));
  if (!sent && sent.error() == shell::ChannelError::Full) {
    // The page is there but behind: its rectangles go with the next flush.
    merge(update);
    return true;
  }
  return sent.has_value();
}

void FrameMailbox::merge(FrameUpdate update) {
  if (!pending_ || update.width != pending_->width || update.height != pending_->height) {
    // A frame of another size comes with a keyframe that repaints it whole.
    pending_ = std::move(update);
    return;
  }
  pending_->keyframe = pending_->keyframe || update.keyframe;
  auto& rects = pending_->rects;
  for (const auto& r : update.rects) {
    if (std::find(rects.begin(), rects.end(), r) == rects.end()) {
      rects.push_back(r);
    }
  }
  if (rects.size() > kMaxMergedRects) {
    rects = {bounding_box(rects)};
  }
}

}  // namespace qerno::desktop
