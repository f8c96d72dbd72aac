#include "qerno/desktop/frame_message.h"

#include <algorithm>
#include <iterator>
#include <tuple>

namespace qerno::desktop {
namespace {

bool inside(const codec::Rect& r, std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{r.x} + r.width <= width && std::uint64_t{r.y} + r.height <= height;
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

}  // namespace

std::vector<codec::Rect> packable_rects(std::span<const codec::Rect> rects, std::uint32_t width,
                                        std::uint32_t height) {
  // Rectangles inside the image, sorted by position to find repeats and
  // overlaps; the survivors keep the order they came in.
  std::vector<std::size_t> order;
  order.reserve(rects.size());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (inside(rects[i], width, height)) {
      order.push_back(i);
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(rects[a]) < key(rects[b]); });
  std::vector<bool> keep(rects.size(), false);
  std::vector<codec::Rect> distinct;
  distinct.reserve(order.size());
  for (std::size_t n = 0; n < order.size(); ++n) {
    if (n > 0 && rects[order[n]] == rects[order[n - 1]]) {
      continue;
    }
    keep[order[n]] = true;
    distinct.push_back(rects[order[n]]);
  }
  // `distinct` is sorted by top edge: a rectangle can only overlap those
  // after it that start above its bottom edge.
  for (std::size_t a = 0; a < distinct.size(); ++a) {
    std::uint64_t bottom = std::uint64_t{distinct[a].y} + distinct[a].height;
    for (std::size_t b = a + 1; b < distinct.size() && distinct[b].y < bottom; ++b) {
      if (overlap(distinct[a], distinct[b])) {
        return {bounding_box(distinct)};
      }
    }
  }
  std::vector<codec::Rect> result;
  result.reserve(distinct.size());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (keep[i]) {
      result.push_back(rects[i]);
    }
  }
  return result;
}

std::vector<std::uint8_t> encode_frame(const codec::FrameBuffer& image, std::uint32_t width,
                                       std::uint32_t height, bool keyframe,
                                       std::span<const codec::Rect> rects) {
  auto packed = packable_rects(rects, image.width, image.height);
  std::uint64_t size = kFrameHeaderBytes;
  for (const auto& r : packed) {
    size += kRectHeaderBytes + kPixelBytes * std::uint64_t{r.width} * r.height;
  }
  // Reserved, not sized: every byte is written once, by a copy.
  std::vector<std::uint8_t> message;
  message.reserve(static_cast<std::size_t>(size));
  auto& out = message;
  put_word(out, width);
  put_word(out, height);
  put_word(out, keyframe ? 1 : 0);
  put_word(out, static_cast<std::uint32_t>(packed.size()));
  const std::size_t stride = kPixelBytes * std::size_t{image.width};
  for (const auto& r : packed) {
    put_word(out, r.x);
    put_word(out, r.y);
    put_word(out, r.width);
    put_word(out, r.height);
    const std::size_t row_bytes = kPixelBytes * std::size_t{r.width};
    const std::uint8_t* row = image.pixels.data() + std::size_t{r.y} * stride + kPixelBytes * r.x;
    for (std::uint32_t line = 0; line < r.height; ++line) {
      out.insert(out.end(), row, row + row_bytes);
      row += stride;
    }
  }
  return message;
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
  std::vector<std::uint8_t> message;
  {
    auto held = image.lock();
    if (!held) {
      return false;
    }
    message = encode_frame(**held, update.width, update.height, update.keyframe, update.rects);
  }
  return channel_->send(std::move(message)).has_value();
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
