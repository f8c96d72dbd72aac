#include "qerno/shell/win32/window_icon.h"

#include "gdi.h"
#include "system_error.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace qerno::shell::win32 {

namespace {

// The colour image: a 32-bit top-down DIB section holding `image` as BGRA,
// alpha kept straight (not premultiplied), as icon images are stored.
std::expected<OwnedBitmap, std::string> colour_bitmap(const RgbaImage& image) {
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = static_cast<LONG>(image.width);
  format.bmiHeader.biHeight = -static_cast<LONG>(image.height);
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  OwnedBitmap bitmap(CreateDIBSection(nullptr, &format, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap || bits == nullptr) {
    return std::unexpected(last_error("the icon's colour image cannot be made"));
  }
  auto* out = static_cast<std::uint8_t*>(bits);
  const auto& rgba = image.rgba;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    out[i] = rgba[i + 2];
    out[i + 1] = rgba[i + 1];
    out[i + 2] = rgba[i];
    out[i + 3] = rgba[i + 3];
  }
  return bitmap;
}

// The mask: one bit per pixel, most significant first, rows padded to 16
// bits; 1 (transparent) where the alpha is 0.
std::expected<OwnedBitmap, std::string> mask_bitmap(const RgbaImage& image) {
  const std::size_t row_bytes = (std::size_t{image.width} + 15) / 16 * 2;
  std::vector<std::uint8_t> bits(row_bytes * image.height, 0);
  for (std::size_t y = 0; y < image.height; ++y) {
    for (std::size_t x = 0; x < image.width; ++x) {
      if (image.rgba[(y * image.width + x) * 4 + 3] == 0) {
        bits[y * row_bytes + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
      }
    }
  }
  OwnedBitmap bitmap(CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1,
                                  1, bits.data()));
  if (!bitmap) {
    return std::unexpected(last_error("the icon's mask cannot be made"));
  }
  return bitmap;
}

}  // namespace

std::expected<WindowIcon, std::string> WindowIcon::create(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) {
    return std::unexpected("the icon image is empty");
  }
  if (image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return std::unexpected("the icon image does not match its size");
  }
  auto colour = colour_bitmap(image);
  if (!colour) {
    return std::unexpected(std::move(colour.error()));
  }
  auto mask = mask_bitmap(image);
  if (!mask) {
    return std::unexpected(std::move(mask.error()));
  }
  // The icon keeps copies of both bitmaps; ours are released on return.
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask->get();
  info.hbmColor = colour->get();
  HICON icon = CreateIconIndirect(&info);
  if (icon == nullptr) {
    return std::unexpected(last_error("the icon cannot be made"));
  }
  return WindowIcon(icon);
}

void WindowIcon::apply_to(HWND window) const {
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_.get()));
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_.get()));
}

}  // namespace qerno::shell::win32
