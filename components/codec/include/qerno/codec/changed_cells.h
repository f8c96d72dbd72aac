// The changed area of a frame, cell by cell of its 64 x 64 tile grid: each
// cell keeps the box around what changed in it. Its rectangles are, per run
// of changed cells along a row of cells, the one rectangle around their
// boxes, and runs of the same span one below the other as one.
//
//   ChangedCells changed(width, height);
//   changed.mark(rects);                     // one step per rectangle
//   for (const Rect& r : changed.rects(width, height)) { ... }
//
// So whatever marks it (a host can make a frame of over a million 1x1
// tiles), its rectangles cover every marked pixel, are never more than the
// grid has cells, never overlap and hold no pixel outside the frame; a tile
// on the grid comes out as it went in (an area of whole tiles as one
// rectangle). The viewer announces an applied frame this way when it has
// more tiles than cells, and the backend marks the frames it merges while
// the page is behind on one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qerno/codec/frame_buffer.h"

namespace qerno::codec {

// Its size is bounded by that of the largest frame (65536 cells of 4
// bytes): a frame wider or higher than a frame can be is taken as its
// largest part.
class ChangedCells {
 public:
  ChangedCells(std::uint32_t width, std::uint32_t height);

  // Cells of the grid: the most rectangles rects() gives.
  std::size_t cells() const { return boxes_.size(); }

  // Marks each rectangle that lies inside the frame and holds pixels.
  void mark(std::span<const Rect> rects);

  // By their top edge, then left to right: per run of changed cells in a
  // row of cells, the rectangle around their boxes, cut to an image_width x
  // image_height image (left out if nothing remains); a run right below one
  // of the same span, meeting it, goes on it, so that a whole image is one
  // rectangle.
  std::vector<Rect> rects(std::uint32_t image_width, std::uint32_t image_height) const;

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

// Cells of a width x height frame's grid (each side taken up to
// kMaxFrameSide), without making the map.
std::size_t grid_cells(std::uint32_t width, std::uint32_t height);

}  // namespace qerno::codec
