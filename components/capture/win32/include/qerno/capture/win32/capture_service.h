// The Windows screen-capture service, over GDI: monitors from
// EnumDisplayMonitors and GetMonitorInfoW, their product names from the
// display configuration (joined on the GDI device name), place and size from
// the device's current display mode, pixels through BitBlt from the desktop
// window's DC and GetDIBits as top-down 32-bit rows.
//
// Every capture takes its own device contexts and bitmap and gives them back
// before it returns, on every path; only the plain memory the pixels land in
// is kept from one capture to the next. A handle that GDI refuses to give
// back is logged (target "capture::gdi") and the capture's result stands.
//
// Not thread-safe, like the ScreenCapture that owns it: one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "qerno/capture/capture_service.h"

namespace qerno::capture::win32 {

// A service handle is the monitor's HMONITOR; a value that names no monitor
// makes every operation on it fail.
std::unique_ptr<CaptureService> open_capture_service();

// A rectangle of the desktop in desktop pixel coordinates (the primary
// monitor's top-left corner is 0,0).
struct DesktopArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Copies `area` of the screen into `pixels` (resized to width x height x 4
// bytes) and describes it: rows top to bottom without padding, each pixel
// blue, green, red and a fourth byte that is not alpha. An empty area, or
// one too large for a bitmap, is an error. After a failure `pixels` holds
// nothing of use.
std::expected<PlatformImage, std::string> copy_desktop_area(const DesktopArea& area,
                                                            std::vector<std::uint8_t>& pixels);

}  // namespace qerno::capture::win32
