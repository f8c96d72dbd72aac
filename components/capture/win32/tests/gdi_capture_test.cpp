// The GDI capture layer against the real Win32 calls (under Wine: one
// monitor, the session's 1920 x 1080 display). A window of the test's own
// paints a known picture; the capture must give it back pixel for pixel.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qerno/capture/screen_capture.h"
#include "qerno/capture/win32/capture_service.h"

namespace qerno::capture {
namespace {

// Odd sizes and place, so neither the packer's 8-pixel steps nor a row
// stride that happens to match hide a fault.
constexpr int kWindowX = 131;
constexpr int kWindowY = 67;
constexpr int kWindowWidth = 301;
constexpr int kWindowHeight = 203;

// The colour the test window paints at (x, y) of its client area, as
// 0xRRGGBB: each channel follows another rule, so a swapped channel, a
// shifted row or a shifted column shows.
std::uint32_t pattern(int x, int y) {
  const auto r = static_cast<std::uint32_t>((x * 7 + y) & 0xff);
  const auto g = static_cast<std::uint32_t>((y * 5 + 40) & 0xff);
  const auto b = static_cast<std::uint32_t>((x * 3 + y * 11 + 90) & 0xff);
  return (r << 16) | (g << 8) | b;
}

// A borderless topmost window that paints pattern() over its whole client
// area.
class PatternWindow {
 public:
  PatternWindow() : pixels_(std::size_t{kWindowWidth} * kWindowHeight) {
    for (int y = 0; y < kWindowHeight; ++y) {
      for (int x = 0; x < kWindowWidth; ++x) {
        // Little-endian 0x00RRGGBB is blue, green, red, 0: a 32-bit DIB.
        pixels_[static_cast<std::size_t>(y) * kWindowWidth + static_cast<std::size_t>(x)] =
            pattern(x, y);
      }
    }
    WNDCLASSW type{};
    type.lpfnWndProc = &PatternWindow::procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = kClassName;
    RegisterClassW(&type);
    window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kClassName, L"", WS_POPUP, kWindowX,
                              kWindowY, kWindowWidth, kWindowHeight, nullptr, nullptr,
                              type.hInstance, this);
    if (window_ != nullptr) {
      ShowWindow(window_, SW_SHOWNOACTIVATE);
      UpdateWindow(window_);
      pump();
    }
  }
  ~PatternWindow() {
    if (window_ != nullptr) {
      DestroyWindow(window_);
      pump();
    }
    UnregisterClassW(kClassName, GetModuleHandleW(nullptr));
  }
  PatternWindow(const PatternWindow&) = delete;
  PatternWindow& operator=(const PatternWindow&) = delete;

  bool shown() const { return window_ != nullptr; }

  // Handles every message waiting for this thread.
  static void pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    GdiFlush();
  }

 private:
  static constexpr const wchar_t* kClassName = L"qerno gdi capture test";

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
      const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(l);
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    if (message == WM_PAINT) {
      const auto* self =
          reinterpret_cast<const PatternWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      BITMAPINFO format{};
      format.bmiHeader.biSize = sizeof(format.bmiHeader);
      format.bmiHeader.biWidth = kWindowWidth;
      format.bmiHeader.biHeight = -kWindowHeight;
      format.bmiHeader.biPlanes = 1;
      format.bmiHeader.biBitCount = 32;
      format.bmiHeader.biCompression = BI_RGB;
      SetDIBitsToDevice(dc, 0, 0, kWindowWidth, kWindowHeight, 0, 0, 0, kWindowHeight,
                        self->pixels_.data(), &format, DIB_RGB_COLORS);
      EndPaint(window, &paint);
      return 0;
    }
    return DefWindowProcW(window, message, w, l);
  }

  std::vector<std::uint32_t> pixels_;
  HWND window_ = nullptr;
};

// Every pixel of the window's place in `image` (RGBA, the image's 0,0 at
// the desktop's 0,0) against the pattern; every pixel of the image opaque.
void expect_window_in(const CapturedImage& image) {
  ASSERT_EQ(image.pixels.size(), std::size_t{image.width} * image.height * 4);
  ASSERT_GE(image.width, static_cast<std::uint32_t>(kWindowX + kWindowWidth));
  ASSERT_GE(image.height, static_cast<std::uint32_t>(kWindowY + kWindowHeight));
  int wrong = 0;
  for (int y = 0; y < kWindowHeight; ++y) {
    for (int x = 0; x < kWindowWidth; ++x) {
      const std::uint32_t c = pattern(x, y);
      const std::size_t at =
          (static_cast<std::size_t>(kWindowY + y) * image.width + kWindowX + x) * 4;
      const std::uint8_t* p = &image.pixels[at];
      if (p[0] != (c >> 16) || p[1] != ((c >> 8) & 0xff) || p[2] != (c & 0xff)) {
        if (++wrong <= 3) {
          ADD_FAILURE() << "pixel " << x << "," << y << " of the window is " << int{p[0]} << ","
                        << int{p[1]} << "," << int{p[2]} << ", painted " << std::hex << c;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  std::size_t transparent = 0;
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
    transparent += image.pixels[i] != 255 ? 1 : 0;
  }
  EXPECT_EQ(transparent, 0U);
}

// How many more GDI objects this process can make right now. A call that
// keeps one object leaves one fewer.
std::size_t free_gdi_slots() {
  // Far above any per-process limit of GDI objects.
  constexpr std::size_t kCeiling = std::size_t{1} << 20;
  std::vector<HBITMAP> made;
  while (made.size() < kCeiling) {
    HBITMAP bitmap = CreateBitmap(1, 1, 1, 32, nullptr);
    if (bitmap == nullptr) {
      break;
    }
    made.push_back(bitmap);
  }
  for (HBITMAP bitmap : made) {
    DeleteObject(bitmap);
  }
  return made.size();
}

// The error of a result that should have failed, or a text saying it did not.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result.has_value() ? "(succeeded)" : result.error();
}

std::uint32_t primary_identifier() {
  const HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(primary));
}

TEST(GdiCapture, TheDefaultSourceListsTheMonitorWithItsMode) {
  auto source = ScreenCapture::create();
  ASSERT_TRUE(source.has_value()) << source.error().message();
  const auto monitors = source->monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().message();
  const auto width = static_cast<std::uint32_t>(GetSystemMetrics(SM_CXSCREEN));
  const auto height = static_cast<std::uint32_t>(GetSystemMetrics(SM_CYSCREEN));
  // Wine's display configuration names its one monitor target "Display1".
  const std::vector<proto::MonitorInfo> expected = {{"Display1", width, height, true}};
  EXPECT_EQ(*monitors, expected);
  EXPECT_EQ(source->bounds(0), (MonitorBounds{0, 0, width, height}));
  EXPECT_EQ(source->bounds(1), std::unexpected(CaptureError::no_monitor(1)));
  const auto past_the_end = source->capture(1);
  ASSERT_FALSE(past_the_end.has_value());
  EXPECT_EQ(past_the_end.error(), CaptureError::no_monitor(1));
}

TEST(GdiCapture, TheServiceDescribesTheMonitorBehindItsHandle) {
  const auto service = win32::open_capture_service();
  const auto listed = service->list_monitors();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1U);
  const auto monitor = listed->front();
  EXPECT_EQ(service->identifier(monitor), primary_identifier());
  EXPECT_EQ(service->is_primary(monitor), true);
  EXPECT_EQ(service->device_name(monitor), std::string("\\\\.\\DISPLAY1"));
  const auto friendly = service->friendly_name(monitor);
  ASSERT_TRUE(friendly.has_value()) << friendly.error();
  EXPECT_EQ(*friendly, std::optional<std::string>("Display1"));
}

TEST(GdiCapture, CapturedPixelsAreWhatAWindowPainted) {
  PatternWindow window;
  ASSERT_TRUE(window.shown());
  auto source = ScreenCapture::create();
  ASSERT_TRUE(source.has_value()) << source.error().message();
  const auto image = source->capture(0);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->width, static_cast<std::uint32_t>(GetSystemMetrics(SM_CXSCREEN)));
  EXPECT_EQ(image->height, static_cast<std::uint32_t>(GetSystemMetrics(SM_CYSCREEN)));
  expect_window_in(*image);

  // Again into images that held other sizes and pixels, through the same
  // service and its kept buffer.
  const std::vector<CapturedImage> helds = {
      {3000, 2000, std::vector<std::uint8_t>(std::size_t{3000} * 2000 * 4, 0x11)},
      {2, 2, std::vector<std::uint8_t>(16, 0x22)},
  };
  for (const auto& held : helds) {
    CapturedImage again = held;
    ASSERT_TRUE(source->capture_into(0, again).has_value());
    EXPECT_EQ(again.width, image->width);
    EXPECT_EQ(again.height, image->height);
    expect_window_in(again);
  }
}

TEST(GdiCapture, AnAreaIsCopiedFromItsPlaceOnTheDesktop) {
  PatternWindow window;
  ASSERT_TRUE(window.shown());
  // The window's lower right quarter and a little beyond.
  constexpr int kFromX = kWindowWidth / 2;
  constexpr int kFromY = kWindowHeight / 2;
  std::vector<std::uint8_t> pixels(5, 0xee);
  const win32::DesktopArea area{kWindowX + kFromX, kWindowY + kFromY, 200, 150};
  const auto copied = win32::copy_desktop_area(area, pixels);
  ASSERT_TRUE(copied.has_value()) << copied.error();
  ASSERT_EQ(copied->width, 200U);
  ASSERT_EQ(copied->height, 150U);
  ASSERT_EQ(copied->stride, 200U * 4);
  ASSERT_EQ(copied->bytes.size(), std::size_t{200} * 150 * 4);
  int wrong = 0;
  for (int y = 0; y < kWindowHeight - kFromY; ++y) {
    for (int x = 0; x < kWindowWidth - kFromX; ++x) {
      const std::uint32_t c = pattern(kFromX + x, kFromY + y);
      const std::uint8_t* p = &copied->bytes[static_cast<std::size_t>(y) * copied->stride + x * 4];
      // Blue, green, red, as GetDIBits gives them.
      wrong += (p[0] != (c & 0xff) || p[1] != ((c >> 8) & 0xff) || p[2] != (c >> 16)) ? 1 : 0;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(GdiCapture, AHandleThatNamesNoMonitorFailsEveryOperation) {
  const auto service = win32::open_capture_service();
  // No monitor has this handle: Wine numbers them from 1, Windows hands out
  // pointer-sized values.
  const CaptureService::Monitor stranger = 0x7ff0'0bad;
  const std::vector<std::pair<const char*, std::string>> outcomes = {
      {"is_primary", error_of(service->is_primary(stranger))},
      {"friendly_name", error_of(service->friendly_name(stranger))},
      {"device_name", error_of(service->device_name(stranger))},
      {"position_and_size", error_of(service->position_and_size(stranger))},
      {"capture", error_of(service->capture(stranger))},
  };
  for (const auto& [operation, error] : outcomes) {
    EXPECT_TRUE(error.starts_with("GetMonitorInfoW failed")) << operation << ": " << error;
  }
}

TEST(GdiCapture, AreasThatCannotBeCopiedAreErrors) {
  struct Case {
    win32::DesktopArea area;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 10}, "the area to capture is empty"},
      {{0, 0, 10, 0}, "the area to capture is empty"},
      {{0, 0, 1U << 31, 1}, "the area to capture is too large"},
      // 40 GB: no bitmap can hold it.
      {{0, 0, 100000, 100000}, "CreateCompatibleBitmap failed"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> pixels;
    const auto copied = win32::copy_desktop_area(c.area, pixels);
    ASSERT_FALSE(copied.has_value()) << c.area.width << " x " << c.area.height;
    EXPECT_TRUE(copied.error().starts_with(c.error_start)) << copied.error();
  }
}

TEST(GdiCapture, EveryGdiObjectIsGivenBack) {
  auto source = ScreenCapture::create();
  ASSERT_TRUE(source.has_value()) << source.error().message();
  std::vector<std::uint8_t> pixels;
  const win32::DesktopArea small{10, 10, 16, 16};
  const win32::DesktopArea too_large{0, 0, 100000, 100000};
  // The first capture may fill caches of the system's own that stay.
  ASSERT_TRUE(source->capture(0).has_value());
  ASSERT_TRUE(win32::copy_desktop_area(small, pixels).has_value());

  const std::size_t before = free_gdi_slots();
  ASSERT_GT(before, 0U);
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(source->capture(0).has_value());
    ASSERT_TRUE(win32::copy_desktop_area(small, pixels).has_value());
    // Fails once the desktop's DC and the memory DC are taken.
    ASSERT_FALSE(win32::copy_desktop_area(too_large, pixels).has_value());
  }
  EXPECT_EQ(free_gdi_slots(), before);
}

}  // namespace
}  // namespace qerno::capture
