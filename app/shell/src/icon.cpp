#include "qerno/shell/icon.h"

#include <algorithm>

namespace qerno::shell {

namespace generated {
extern const std::span<const std::uint8_t> kIconPng;
}

int icon_request_size(int system_metric) {
  return system_metric <= 0 ? 32 : system_metric;
}

std::expected<RgbaImage, std::string> icon_to_rgba(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> bgra,
                                                   std::span<const std::uint8_t> mask) {
  if (bgra.empty()) {
    return std::unexpected("monochrome icons are not supported");
  }
  const std::size_t pixels = std::size_t{width} * height;
  if (bgra.size() != pixels * 4) {
    return std::unexpected("the icon's colour image does not match its size");
  }
  RgbaImage image{width, height, std::vector<std::uint8_t>(bgra.begin(), bgra.end())};
  bool has_alpha = false;
  for (std::size_t i = 0; i < pixels; ++i) {
    std::swap(image.rgba[i * 4], image.rgba[i * 4 + 2]);
    has_alpha = has_alpha || image.rgba[i * 4 + 3] != 0;
  }
  if (!has_alpha) {
    if (mask.size() != pixels) {
      return std::unexpected("the icon's mask does not match its size");
    }
    for (std::size_t i = 0; i < pixels; ++i) {
      image.rgba[i * 4 + 3] = mask[i] == 0 ? 255 : 0;
    }
  }
  return image;
}

std::span<const std::uint8_t> default_icon_png() {
  return generated::kIconPng;
}

}  // namespace qerno::shell
