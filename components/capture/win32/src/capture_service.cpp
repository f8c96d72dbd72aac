#include "qerno/capture/win32/capture_service.h"

#include <windows.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "gdi.h"
#include "qerno/capture/screen_capture.h"
#include "qerno/runtime/log.h"
#include "qerno/runtime/win32_text.h"
#include "win32_text.h"

namespace qerno::capture::win32 {

namespace {

constexpr std::uint32_t kBytesPerPixel = 4;
constexpr WORD kBitsPerPixel = 32;
// The display configuration can change between asking for its size and
// reading it; it is asked again this many times before giving up.
constexpr int kConfigReads = 4;

template <typename T>
using Result = CaptureService::Result<T>;

HMONITOR to_handle(CaptureService::Monitor monitor) {
  return reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(monitor));
}

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM into) {
  reinterpret_cast<std::vector<CaptureService::Monitor>*>(into)->push_back(
      reinterpret_cast<std::uintptr_t>(monitor));
  return TRUE;
}

// A fixed-size text field of a Win32 structure, up to its first zero
// character (or whole, when it has none).
template <std::size_t N>
std::wstring_view up_to_zero(const WCHAR (&field)[N]) {
  const std::wstring_view text(field, N);
  return text.substr(0, text.find(L'\0'));
}

Result<MONITORINFOEXW> monitor_info(CaptureService::Monitor monitor) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  SetLastError(0);
  if (GetMonitorInfoW(to_handle(monitor), &info) == 0) {
    return std::unexpected(failure_text("GetMonitorInfoW", GetLastError()));
  }
  return info;
}

// The GDI device name of the monitor ("\\.\DISPLAY1"), wide, up to its first
// zero character.
Result<std::wstring> gdi_device(CaptureService::Monitor monitor) {
  const auto info = monitor_info(monitor);
  if (!info) {
    return std::unexpected(info.error());
  }
  return std::wstring(up_to_zero(info->szDevice));
}

Result<std::vector<DISPLAYCONFIG_PATH_INFO>> active_display_paths() {
  for (int attempt = 0; attempt < kConfigReads; ++attempt) {
    UINT32 path_count = 0;
    UINT32 mode_count = 0;
    const LONG sized = GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count);
    if (sized != ERROR_SUCCESS) {
      return std::unexpected(
          failure_text("GetDisplayConfigBufferSizes", static_cast<unsigned long>(sized)));
    }
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
    const LONG read = QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(),
                                         &mode_count, modes.data(), nullptr);
    if (read == ERROR_INSUFFICIENT_BUFFER) {
      continue;  // a display came between the two calls
    }
    if (read != ERROR_SUCCESS) {
      return std::unexpected(failure_text("QueryDisplayConfig", static_cast<unsigned long>(read)));
    }
    paths.resize(path_count);
    return paths;
  }
  return std::unexpected(failure_text("QueryDisplayConfig", ERROR_INSUFFICIENT_BUFFER));
}

// Fills one DisplayConfigGetDeviceInfo request of type T for the adapter
// and id given.
template <typename T>
Result<T> device_info(DISPLAYCONFIG_DEVICE_INFO_TYPE type, LUID adapter, UINT32 id) {
  T request{};
  request.header.type = type;
  request.header.size = sizeof(request);
  request.header.adapterId = adapter;
  request.header.id = id;
  const LONG asked = DisplayConfigGetDeviceInfo(&request.header);
  if (asked != ERROR_SUCCESS) {
    return std::unexpected(
        failure_text("DisplayConfigGetDeviceInfo", static_cast<unsigned long>(asked)));
  }
  return request;
}

// The product name of the monitor that the display configuration shows
// through the GDI device `device`; none when no active path leads there.
Result<std::optional<std::string>> configured_monitor_name(std::wstring_view device) {
  const auto paths = active_display_paths();
  if (!paths) {
    return std::unexpected(paths.error());
  }
  for (const DISPLAYCONFIG_PATH_INFO& path : *paths) {
    const auto source = device_info<DISPLAYCONFIG_SOURCE_DEVICE_NAME>(
        DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, path.sourceInfo.adapterId, path.sourceInfo.id);
    if (!source) {
      return std::unexpected(source.error());
    }
    if (up_to_zero(source->viewGdiDeviceName) != device) {
      continue;
    }
    const auto target = device_info<DISPLAYCONFIG_TARGET_DEVICE_NAME>(
        DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME, path.targetInfo.adapterId, path.targetInfo.id);
    if (!target) {
      return std::unexpected(target.error());
    }
    return runtime::win32::to_utf8_replacing(up_to_zero(target->monitorFriendlyDeviceName));
  }
  return std::nullopt;
}

class GdiCaptureService final : public CaptureService {
 public:
  Result<std::vector<Monitor>> list_monitors() override {
    std::vector<Monitor> monitors;
    SetLastError(0);
    if (EnumDisplayMonitors(nullptr, nullptr, collect_monitor,
                            reinterpret_cast<LPARAM>(&monitors)) == 0) {
      return std::unexpected(failure_text("EnumDisplayMonitors", GetLastError()));
    }
    return monitors;
  }

  // The handle's low 32 bits.
  std::uint32_t identifier(Monitor monitor) override { return static_cast<std::uint32_t>(monitor); }

  Result<bool> is_primary(Monitor monitor) override {
    const auto info = monitor_info(monitor);
    if (!info) {
      return std::unexpected(info.error());
    }
    return (info->dwFlags & MONITORINFOF_PRIMARY) != 0;
  }

  Result<std::optional<std::string>> friendly_name(Monitor monitor) override {
    const auto device = gdi_device(monitor);
    if (!device) {
      return std::unexpected(device.error());
    }
    return configured_monitor_name(*device);
  }

  Result<std::string> device_name(Monitor monitor) override {
    const auto device = gdi_device(monitor);
    if (!device) {
      return std::unexpected(device.error());
    }
    return runtime::win32::to_utf8_replacing(*device);
  }

  Result<MonitorBounds> position_and_size(Monitor monitor) override {
    const auto device = gdi_device(monitor);
    if (!device) {
      return std::unexpected(device.error());
    }
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    SetLastError(0);
    if (EnumDisplaySettingsW(device->c_str(), ENUM_CURRENT_SETTINGS, &mode) == 0) {
      return std::unexpected(failure_text("EnumDisplaySettingsW", GetLastError()));
    }
    return MonitorBounds{static_cast<std::int32_t>(mode.dmPosition.x),
                         static_cast<std::int32_t>(mode.dmPosition.y),
                         static_cast<std::uint32_t>(mode.dmPelsWidth),
                         static_cast<std::uint32_t>(mode.dmPelsHeight)};
  }

  Result<PlatformImage> capture(Monitor monitor) override {
    const auto place = position_and_size(monitor);
    if (!place) {
      return std::unexpected(place.error());
    }
    return copy_desktop_area({place->x, place->y, place->width, place->height}, pixels_);
  }

 private:
  // Where GetDIBits puts the pixels; kept so a frame of the same size as
  // the last costs no allocation.
  std::vector<std::uint8_t> pixels_;
};

}  // namespace

void log_release_failure(const char* call) {
  runtime::logger("capture::gdi")->warn("{}", failure_text(call, GetLastError()));
}

std::unique_ptr<CaptureService> open_capture_service() {
  return std::make_unique<GdiCaptureService>();
}

std::expected<PlatformImage, std::string> copy_desktop_area(const DesktopArea& area,
                                                            std::vector<std::uint8_t>& pixels) {
  if (area.width == 0 || area.height == 0) {
    return std::unexpected(std::string("the area to capture is empty"));
  }
  if (area.width > INT_MAX || area.height > INT_MAX) {
    return std::unexpected(std::string("the area to capture is too large"));
  }
  const int width = static_cast<int>(area.width);
  const int height = static_cast<int>(area.height);

  const HWND desktop = GetDesktopWindow();
  // Declared in this order so they go in the reverse one: the selection is
  // undone, then the bitmap and the memory DC are deleted, then the
  // desktop's DC is released.
  const WindowDc screen(desktop);
  if (screen.get() == nullptr) {
    return std::unexpected(failure_text("GetWindowDC", screen.error()));
  }
  const MemoryDc memory(screen.get());
  if (memory.get() == nullptr) {
    return std::unexpected(failure_text("CreateCompatibleDC", memory.error()));
  }
  const CompatibleBitmap bitmap(screen.get(), width, height);
  if (bitmap.get() == nullptr) {
    return std::unexpected(failure_text("CreateCompatibleBitmap", bitmap.error()));
  }
  {
    // GetDIBits must not read a bitmap that is selected into a DC.
    const Selection selected(memory.get(), bitmap.get());
    if (!selected.selected()) {
      return std::unexpected(failure_text("SelectObject", selected.error()));
    }
    SetLastError(0);
    if (BitBlt(memory.get(), 0, 0, width, height, screen.get(), area.x, area.y, SRCCOPY) == 0) {
      return std::unexpected(failure_text("BitBlt", GetLastError()));
    }
  }

  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(format.bmiHeader);
  format.bmiHeader.biWidth = width;
  format.bmiHeader.biHeight = -height;  // negative: rows top to bottom
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = kBitsPerPixel;
  format.bmiHeader.biCompression = BI_RGB;
  const std::size_t row_bytes = std::size_t{area.width} * kBytesPerPixel;
  pixels.resize(row_bytes * area.height);
  SetLastError(0);
  const int rows =
      GetDIBits(memory.get(), bitmap.get(), 0, area.height, pixels.data(), &format, DIB_RGB_COLORS);
  if (rows != height) {
    return std::unexpected(failure_text("GetDIBits", GetLastError()));
  }

  PlatformImage image;
  image.width = area.width;
  image.height = area.height;
  image.stride = row_bytes;
  // Blue, green, red, then a byte that older systems leave 0: the default
  // layout, whose packing makes every pixel opaque.
  image.layout = PixelLayout{};
  image.bytes = pixels;
  return image;
}

}  // namespace qerno::capture::win32

namespace qerno::capture {

std::expected<ScreenCapture, CaptureError> ScreenCapture::create() {
  return create(win32::open_capture_service());
}

}  // namespace qerno::capture
