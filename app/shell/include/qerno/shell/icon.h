// The default window icon. On Linux it is a PNG built into the program; the
// conversion of a Windows icon's pixels is kept here as a pure function for
// the Windows shell.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qerno::shell {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4, rows top to bottom
};

// The size at which the icon is asked for: the system's standard icon size,
// or 32 when the system reports 0 or less.
int icon_request_size(int system_metric);

// A Windows icon's colour image (BGRA, width * height * 4 bytes, empty for a
// monochrome icon) and its mask (one byte per pixel, 0 = opaque) turned into
// RGBA. When every alpha byte of the colour image is 0 the alpha comes from
// the mask: 255 where the mask is 0, else 0.
std::expected<RgbaImage, std::string> icon_to_rgba(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> bgra,
                                                   std::span<const std::uint8_t> mask);

// The PNG built into the program as its window icon (256 x 256).
std::span<const std::uint8_t> default_icon_png();

}  // namespace qerno::shell
