// The icons that the test programs of the Windows icon layer carry in their
// own resources (test_icons.rc, written by make_test_icons.py), and the
// pattern their pixels follow.
#pragma once

#include <cstdint>

namespace qerno::shell::win32::test_icons {

inline constexpr int kNoAlphaIcon = 100;     // 24 bits per pixel, transparency in the mask
inline constexpr int kMonochromeIcon = 101;  // 1 bit per pixel
inline constexpr int kMissingIcon = 999;     // not in the resources
inline constexpr std::uint32_t kTestIconSize = 16;

struct Rgb {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};

// The no-alpha icon's colour at (x, y), top-left first, and whether its mask
// makes the pixel transparent.
inline Rgb test_icon_colour(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>((x + y) * 8), static_cast<std::uint8_t>(y * 16),
          static_cast<std::uint8_t>(x * 16)};
}
inline bool test_icon_transparent(std::uint32_t x, std::uint32_t y) {
  return (x + 2 * y) % 3 == 0;
}

}  // namespace qerno::shell::win32::test_icons
