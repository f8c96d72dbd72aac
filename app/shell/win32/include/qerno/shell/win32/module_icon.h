// The program's icons on Windows: icon resources of a module loaded with
// LoadImageW and read back as pixels with GetIconInfo and GetDIBits.
//
//   win32::ModuleIconResources resources;     // this program's own
//   std::optional<RgbaImage> icon = default_window_icon(resources);
//
// A ModuleIconResources is used by one thread at a time; icon_pixels() is
// safe from several threads. Every handle made here is released on every
// path.
#pragma once

#include "qerno/shell/icon.h"

#include <windows.h>

#include <expected>
#include <string>

namespace qerno::shell::win32 {

class ModuleIconResources final : public IconResources {
 public:
  // The icons of `module`; null stands for the program's own executable.
  explicit ModuleIconResources(HMODULE module = nullptr) : module_(module) {}

  // The system metrics of the large icon (SM_CXICON, SM_CYICON).
  int standard_icon_width() override;
  int standard_icon_height() override;

  // LoadImageW of icon resource `id` at `width` x `height`, default colour
  // mode; fails with the system's text when the resource is missing or
  // cannot be loaded.
  std::expected<IconPixels, std::string> load_icon(int id, int width, int height) override;

 private:
  HMODULE module_;
};

// The colour image (32-bit BGRA, rows top to bottom; empty for a monochrome
// icon) and the mask (one byte per pixel, 0 = opaque) of `icon`.
std::expected<IconPixels, std::string> icon_pixels(HICON icon);

}  // namespace qerno::shell::win32
