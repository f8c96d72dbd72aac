// The platform operations that ScreenCapture works over: one implementation
// per windowing system (X11 here, GDI on Windows) and a fake in the tests.
// The ordering, naming and index rules live in ScreenCapture, not here.
//
// A service is used by one thread at a time, like the ScreenCapture that
// owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qerno/capture/capture_source.h"

namespace qerno::capture {

// How the colour channels sit in one pixel of a captured platform image.
// Each mask selects 8 bits of the pixel read as an integer in the image's
// byte order.
struct PixelLayout {
  std::uint32_t bytes_per_pixel = 4;  // 3 or 4
  bool most_significant_first = false;
  std::uint32_t red_mask = 0x00ff0000;
  std::uint32_t green_mask = 0x0000ff00;
  std::uint32_t blue_mask = 0x000000ff;
};

// A captured image in the platform's own format, rows top to bottom, each
// `stride` bytes apart. The bytes belong to the service and stay valid until
// its next call.
struct PlatformImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  PixelLayout layout;
  std::span<const std::uint8_t> bytes;
};

class CaptureService {
 public:
  // Opaque per-listing handle of a monitor; valid until the next listing.
  using Monitor = std::uint64_t;
  // Failures carry the service's own text.
  template <typename T>
  using Result = std::expected<T, std::string>;

  virtual ~CaptureService() = default;

  // Every monitor, in the order the system enumerates them.
  virtual Result<std::vector<Monitor>> list_monitors() = 0;
  // Stays the same while the display configuration does not change.
  virtual std::uint32_t identifier(Monitor monitor) = 0;
  virtual Result<bool> is_primary(Monitor monitor) = 0;
  // The monitor's own product name, or none when it does not report one.
  virtual Result<std::optional<std::string>> friendly_name(Monitor monitor) = 0;
  // The system's name for the monitor's device or connector.
  virtual Result<std::string> device_name(Monitor monitor) = 0;
  // Place and current mode, relative to the primary monitor's top-left.
  virtual Result<MonitorBounds> position_and_size(Monitor monitor) = 0;
  // The whole monitor, in the platform's pixel format.
  virtual Result<PlatformImage> capture(Monitor monitor) = 0;
};

// Packs a platform image as RGBA with alpha 255 (a fourth byte is padding,
// never alpha). Fails for layouts other than 8-bit channels in 3- or 4-byte
// pixels, and for byte spans too short for the stated size.
std::expected<CapturedImage, std::string> to_rgba(const PlatformImage& image);
// As above, into `into`, reusing its storage whatever it held before; every
// byte of the result is written, none is left from earlier content. After a
// failure `into` is as it was.
std::expected<void, std::string> to_rgba(const PlatformImage& image, CapturedImage& into);

// The monitor-name descriptor of an EDID base block, trimmed; none when the
// block is not an EDID or carries no name.
std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid);

}  // namespace qerno::capture
