// The icon PNGs' pixels, decoded at build time (png_pixels.py).
#pragma once

#include <cstdint>
#include <span>

namespace qerno::windows_resources {

struct PngPixels {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const std::uint8_t> rgba;  // width * height * 4, rows top to bottom
};

// One entry per icon PNG, in the order of the icon group.
extern const std::span<const PngPixels> kIconPngs;

}  // namespace qerno::windows_resources
