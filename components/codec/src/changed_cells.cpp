#include "qerno/codec/changed_cells.h"

#include "qerno/codec/tile_grid.h"

namespace qerno::codec {
namespace {

constexpr std::uint32_t kCell = kTileSize;

std::uint32_t cells_along(std::uint32_t side) {
  return (std::min(side, kMaxFrameSide) + kCell - 1) / kCell;
}

}  // namespace

std::size_t grid_cells(std::uint32_t width, std::uint32_t height) {
  return std::size_t{cells_along(width)} * cells_along(height);
}

ChangedCells::ChangedCells(std::uint32_t width, std::uint32_t height)
    : width_(std::min(width, kMaxFrameSide)),
      height_(std::min(height, kMaxFrameSide)),
      columns_(cells_along(width)),
      rows_(cells_along(height)),
      boxes_(std::size_t{columns_} * rows_, Box{kCell, kCell, 0, 0}) {}

void ChangedCells::mark(std::span<const Rect> rects) {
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

std::vector<Rect> ChangedCells::rects(std::uint32_t image_width, std::uint32_t image_height) const {
  std::vector<Rect> out;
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

}  // namespace qerno::codec
