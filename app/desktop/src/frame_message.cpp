#include "qerno/desktop/frame_message.h"

#include <iterator>
#include <new>

#include "qerno/codec/tile_grid.h"

namespace qerno::desktop {
namespace {

constexpr std::uint32_t kCell = codec::kTileSize;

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

ChangedCells::ChangedCells(std::uint32_t width, std::uint32_t height)
    : width_(std::min(width, codec::kMaxFrameSide)),
      height_(std::min(height, codec::kMaxFrameSide)),
      columns_((width_ + kCell - 1) / kCell),
      rows_((height_ + kCell - 1) / kCell),
      boxes_(std::size_t{columns_} * rows_, Box{kCell, kCell, 0, 0}) {}

void ChangedCells::mark(std::span<const codec::Rect> rects) {
  // Held in locals: the stores into the boxes (bytes) could alias the
  // members, which would then be read again for every rectangle.
  const std::uint32_t width = width_;
  const std::uint32_t height = height_;
  const std::size_t columns = columns_;
  Box* const boxes = boxes_.data();
  // The box of the cell that the last rectangles fell in, kept in registers
  // while rectangles go on falling in it (tiny tiles come row by row), and
  // stored when another cell comes.
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t open_cell = kNone;
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  auto store = [&] {
    if (open_cell != kNone) {
      boxes[open_cell] = Box{static_cast<std::uint8_t>(left), static_cast<std::uint8_t>(top),
                             static_cast<std::uint8_t>(right), static_cast<std::uint8_t>(bottom)};
    }
  };
  for (const auto& r : rects) {
    // Inside the frame and not empty; a width of 0 wraps to the largest.
    if (r.x >= width || r.y >= height || r.width - 1 >= width - r.x ||
        r.height - 1 >= height - r.y) {
      continue;
    }
    const std::uint32_t last_x = r.x + r.width - 1;
    const std::uint32_t last_y = r.y + r.height - 1;
    if (((r.x ^ last_x) | (r.y ^ last_y)) < kCell) {
      // Within one cell, as every tile on the grid is.
      const std::size_t cell = (r.y / kCell) * columns + r.x / kCell;
      if (cell != open_cell) {
        store();
        open_cell = cell;
        const Box& box = boxes[cell];
        left = box.left;
        top = box.top;
        right = box.right;
        bottom = box.bottom;
      }
      left = std::min(left, r.x % kCell);
      top = std::min(top, r.y % kCell);
      right = std::max(right, last_x % kCell + 1);
      bottom = std::max(bottom, last_y % kCell + 1);
      continue;
    }
    store();
    open_cell = kNone;
    // Off the grid: a tile meets up to four cells, a larger rectangle more.
    for (std::uint32_t row = r.y / kCell; row <= last_y / kCell; ++row) {
      const std::uint32_t top_edge = row * kCell;
      for (std::uint32_t column = r.x / kCell; column <= last_x / kCell; ++column) {
        const std::uint32_t left_edge = column * kCell;
        grow(boxes[row * columns + column],
             Box{static_cast<std::uint8_t>(std::max(r.x, left_edge) - left_edge),
                 static_cast<std::uint8_t>(std::max(r.y, top_edge) - top_edge),
                 static_cast<std::uint8_t>(std::min(last_x + 1, left_edge + kCell) - left_edge),
                 static_cast<std::uint8_t>(std::min(last_y + 1, top_edge + kCell) - top_edge)});
      }
    }
  }
  store();
}

std::vector<codec::Rect> ChangedCells::rects(std::uint32_t image_width,
                                             std::uint32_t image_height) const {
  std::vector<codec::Rect> out;
  // The rectangles that reach down to the top of this row of cells, by
  // their left edge: a run below one of the same span goes on it.
  std::vector<std::size_t> above;
  std::vector<std::size_t> reaching;
  for (std::uint32_t row = 0; row < rows_; ++row) {
    const std::uint32_t top_edge = row * kCell;
    if (top_edge >= image_height) {
      break;
    }
    const Box* boxes = boxes_.data() + std::size_t{row} * columns_;
    std::size_t next_above = 0;
    reaching.clear();
    std::uint32_t column = 0;
    while (column < columns_) {
      if (boxes[column].right == 0) {
        ++column;
        continue;
      }
      const std::uint32_t first = column;
      std::uint8_t top = kCell;
      std::uint8_t bottom = 0;
      for (; column < columns_ && boxes[column].right != 0; ++column) {
        top = std::min(top, boxes[column].top);
        bottom = std::max(bottom, boxes[column].bottom);
      }
      const std::uint32_t left = first * kCell + boxes[first].left;
      const std::uint32_t right =
          std::min((column - 1) * kCell + boxes[column - 1].right, image_width);
      const std::uint32_t y = top_edge + top;
      const std::uint32_t end = std::min(top_edge + bottom, image_height);
      if (left >= right || y >= end) {
        continue;
      }
      while (next_above < above.size() && out[above[next_above]].x < left) {
        ++next_above;
      }
      std::size_t index = out.size();
      if (next_above < above.size() && y == top_edge) {
        auto& on = out[above[next_above]];
        if (on.x == left && on.width == right - left) {
          on.height += end - y;
          index = above[next_above];
        }
      }
      if (index == out.size()) {
        out.push_back({left, y, right - left, end - y});
      }
      if (end == top_edge + kCell) {
        reaching.push_back(index);
      }
    }
    above.swap(reaching);
  }
  return out;
}

std::vector<std::uint8_t> pack_frame(const codec::FrameBuffer& image, std::uint32_t width,
                                     std::uint32_t height, bool keyframe,
                                     const ChangedCells& changed) {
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
  ChangedCells changed(width, height);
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
                  ChangedCells(update.width, update.height)};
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
                             ChangedCells(update.width, update.height)});
  } else {
    pending_->keyframe = pending_->keyframe || update.keyframe;
  }
  pending_->cells.mark(update.rects);
}

}  // namespace qerno::desktop
