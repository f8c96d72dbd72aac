#include "qerno/shell/icon.h"

#include "qerno/runtime/log.h"

#include <algorithm>

namespace qerno::shell {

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

std::expected<RgbaImage, std::string> load_default_window_icon(IconResources& resources) {
  const int width = icon_request_size(resources.standard_icon_width());
  const int height = icon_request_size(resources.standard_icon_height());
  auto pixels = resources.load_icon(kDefaultIconResource, width, height);
  if (!pixels) {
    return std::unexpected(std::move(pixels.error()));
  }
  return icon_to_rgba(pixels->width, pixels->height, pixels->bgra, pixels->mask);
}

std::optional<RgbaImage> default_window_icon(IconResources& resources) {
  auto icon = load_default_window_icon(resources);
  if (!icon) {
    runtime::logger(kImageLogTarget)->warn("{}{}", kDefaultIconFailure, icon.error());
    return std::nullopt;
  }
  return std::move(*icon);
}

}  // namespace qerno::shell
