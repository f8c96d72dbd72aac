// The default window icon. On Linux it is a PNG built into the program. On
// Windows it is the program's own icon resource, read through an
// `IconResources` service and converted here by pure functions:
//
//   win32::ModuleIconResources resources;     // win32/module_icon.h
//   std::optional<RgbaImage> icon = default_window_icon(resources);
//
// Everything here is safe from several threads; a service is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qerno::shell {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4, rows top to bottom

  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// The program's icon group, which also serves as the window's icon.
inline constexpr int kDefaultIconResource = 32512;

// The log target of the shell's image handling, and the text that a failed
// default window icon is logged with (followed by the error's text).
inline constexpr std::string_view kImageLogTarget = "qerno_remote::shell::image";
inline constexpr std::string_view kDefaultIconFailure =
    "failed to load the default window icon from the application icon resource: ";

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

// One icon as the system holds it, in the form icon_to_rgba() takes.
struct IconPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;  // empty: the icon has no colour image
  std::vector<std::uint8_t> mask;  // one byte per pixel, 0 = opaque
};

// Where the program's icons come from: its own resources on Windows, a fake
// in tests. Failures carry the service's own text.
class IconResources {
 public:
  virtual ~IconResources() = default;

  // The system's standard icon width and height, as the system reports
  // them (0 or less when it reports none).
  virtual int standard_icon_width() = 0;
  virtual int standard_icon_height() = 0;

  // Icon resource `id` of the program, loaded at `width` x `height` in the
  // default colour mode.
  virtual std::expected<IconPixels, std::string> load_icon(int id, int width, int height) = 0;
};

// The default window icon: icon resource kDefaultIconResource at the
// system's standard icon size (32 for a size of 0 or less), as RGBA.
std::expected<RgbaImage, std::string> load_default_window_icon(IconResources& resources);

// As above; a failure gives no icon and is logged as a warning under
// kImageLogTarget, and the window goes on without one.
std::optional<RgbaImage> default_window_icon(IconResources& resources);

// The PNG built into the Linux program as its window icon (256 x 256).
std::span<const std::uint8_t> default_icon_png();

}  // namespace qerno::shell
