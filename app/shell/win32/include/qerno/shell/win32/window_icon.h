// The default window icon made into a Windows icon and set on the window.
//
//   auto icon = win32::WindowIcon::create(*default_window_icon(resources));
//   if (icon) icon->apply_to(window);   // keep `icon` while the window lives
//
// A window does not own the icons it is given: a WindowIcon must outlive the
// window's use of it. Made and applied on the window's thread.
#pragma once

#include "qerno/shell/icon.h"

#include <windows.h>

#include <expected>
#include <memory>
#include <string>
#include <type_traits>

namespace qerno::shell::win32 {

class WindowIcon {
 public:
  // An icon with `image`'s pixels and alpha; its mask marks the pixels of
  // alpha 0, for the drawing paths that use masks. Fails for an empty image,
  // one whose bytes do not match its size, or when the system cannot make
  // the icon.
  static std::expected<WindowIcon, std::string> create(const RgbaImage& image);

  // Sets the icon as `window`'s large and small icon (title bar, task bar,
  // window switcher).
  void apply_to(HWND window) const;

  HICON handle() const { return icon_.get(); }

 private:
  struct Deleter {
    void operator()(HICON icon) const { DestroyIcon(icon); }
  };
  explicit WindowIcon(HICON icon) : icon_(icon) {}

  std::unique_ptr<std::remove_pointer_t<HICON>, Deleter> icon_;
};

}  // namespace qerno::shell::win32
