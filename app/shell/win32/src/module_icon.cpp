#include "qerno/shell/win32/module_icon.h"

#include "gdi.h"
#include "system_error.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace qerno::shell::win32 {

namespace {

struct BitmapSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::expected<BitmapSize, std::string> bitmap_size(HBITMAP bitmap) {
  BITMAP info{};
  if (GetObjectW(bitmap, sizeof info, &info) != sizeof info) {
    return std::unexpected(last_error("the icon's bitmap cannot be read"));
  }
  if (info.bmWidth <= 0 || info.bmHeight <= 0) {
    return std::unexpected("the icon's bitmap is empty");
  }
  return BitmapSize{static_cast<std::uint32_t>(info.bmWidth),
                    static_cast<std::uint32_t>(info.bmHeight)};
}

// `bitmap` as 32-bit pixels, rows top to bottom. GetDIBits converts any
// bitmap: a monochrome one comes out black (bit 0) and white (bit 1).
std::expected<std::vector<std::uint8_t>, std::string> pixels_32(HDC dc, HBITMAP bitmap,
                                                                BitmapSize size) {
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = static_cast<LONG>(size.width);
  format.bmiHeader.biHeight = -static_cast<LONG>(size.height);  // top-down
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> pixels(std::size_t{size.width} * size.height * 4);
  const int rows = GetDIBits(dc, bitmap, 0, size.height, pixels.data(), &format, DIB_RGB_COLORS);
  if (rows != static_cast<int>(size.height)) {
    return std::unexpected(last_error("the icon's pixels cannot be read"));
  }
  return pixels;
}

}  // namespace

int ModuleIconResources::standard_icon_width() {
  return GetSystemMetrics(SM_CXICON);
}

int ModuleIconResources::standard_icon_height() {
  return GetSystemMetrics(SM_CYICON);
}

std::expected<IconPixels, std::string> ModuleIconResources::load_icon(int id, int width,
                                                                      int height) {
  HMODULE module = module_ != nullptr ? module_ : GetModuleHandleW(nullptr);
  const OwnedIcon icon(static_cast<HICON>(
      LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_ICON, width, height, LR_DEFAULTCOLOR)));
  if (!icon) {
    return std::unexpected(last_error(fmt::format("icon resource {} cannot be loaded", id)));
  }
  return icon_pixels(icon.get());
}

std::expected<IconPixels, std::string> icon_pixels(HICON icon) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) {
    return std::unexpected(last_error("the icon cannot be read"));
  }
  // GetIconInfo hands over copies of both bitmaps.
  const OwnedBitmap colour(info.hbmColor);
  const OwnedBitmap mask(info.hbmMask);
  if (!mask) {
    return std::unexpected("the icon has no mask");
  }
  if (!colour) {
    // A monochrome icon: its mask holds the AND and XOR images one above
    // the other, and there is no colour image to take.
    auto size = bitmap_size(mask.get());
    if (!size) {
      return std::unexpected(std::move(size.error()));
    }
    return IconPixels{size->width, size->height / 2, {}, {}};
  }
  auto size = bitmap_size(colour.get());
  if (!size) {
    return std::unexpected(std::move(size.error()));
  }
  const ScreenDc dc;
  if (!dc) {
    return std::unexpected("no device context to read the icon with");
  }
  auto bgra = pixels_32(dc.get(), colour.get(), *size);
  if (!bgra) {
    return std::unexpected(std::move(bgra.error()));
  }
  auto mask_pixels = pixels_32(dc.get(), mask.get(), *size);
  if (!mask_pixels) {
    return std::unexpected(std::move(mask_pixels.error()));
  }
  IconPixels pixels{size->width, size->height, std::move(*bgra), {}};
  pixels.mask.resize(std::size_t{size->width} * size->height);
  for (std::size_t i = 0; i < pixels.mask.size(); ++i) {
    const auto* pixel = &(*mask_pixels)[i * 4];
    pixels.mask[i] = (pixel[0] | pixel[1] | pixel[2]) != 0 ? 1 : 0;
  }
  return pixels;
}

}  // namespace qerno::shell::win32
