// The window's icon made from RGBA pixels and set on a real window, read
// back through the window and the same calls that read the program's icons.
#include "qerno/shell/win32/window_icon.h"

#include "qerno/shell/win32/module_icon.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace qerno::shell::win32 {
namespace {

// A plain top-level window of a class of its own, never shown.
class TestWindow {
 public:
  TestWindow() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kClass;
    registered_ = RegisterClassExW(&window_class) != 0;
    window_ = CreateWindowExW(0, kClass, L"qerno Remote", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, 400, 300, nullptr, nullptr, GetModuleHandleW(nullptr),
                              nullptr);
  }
  ~TestWindow() {
    if (window_ != nullptr) {
      DestroyWindow(window_);
    }
    if (registered_) {
      UnregisterClassW(kClass, GetModuleHandleW(nullptr));
    }
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND get() const { return window_; }

 private:
  static constexpr const wchar_t* kClass = L"qerno-window-icon-test";
  bool registered_ = false;
  HWND window_ = nullptr;
};

// width x height pixels, every one different, with opaque, half-transparent
// and fully transparent ones.
RgbaImage test_image(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t alpha = (x + y) % 3 == 0 ? 0 : (x + y) % 3 == 1 ? 128 : 255;
      image.rgba.insert(image.rgba.end(),
                        {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
                         static_cast<std::uint8_t>(x ^ y), alpha});
    }
  }
  return image;
}

TEST(WindowIcon, IsTheWindowsLargeAndSmallIconWithTheImagesPixels) {
  TestWindow window;
  ASSERT_NE(window.get(), nullptr);
  for (auto [width, height] : {std::pair{32u, 32u}, std::pair{16u, 16u}, std::pair{24u, 20u}}) {
    SCOPED_TRACE(::testing::Message() << width << " x " << height);
    const RgbaImage image = test_image(width, height);
    auto icon = WindowIcon::create(image);
    ASSERT_TRUE(icon) << icon.error();
    icon->apply_to(window.get());

    for (WPARAM kind : {ICON_BIG, ICON_SMALL}) {
      auto* set = reinterpret_cast<HICON>(SendMessageW(window.get(), WM_GETICON, kind, 0));
      EXPECT_EQ(set, icon->handle()) << "icon kind " << kind;
    }
    auto pixels = icon_pixels(icon->handle());
    ASSERT_TRUE(pixels) << pixels.error();
    auto back = icon_to_rgba(pixels->width, pixels->height, pixels->bgra, pixels->mask);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, width);
    EXPECT_EQ(back->height, height);
    EXPECT_TRUE(back->rgba == image.rgba) << "the icon's pixels differ from the image's";
    for (std::size_t i = 0; i < pixels->mask.size(); ++i) {
      ASSERT_EQ(pixels->mask[i], image.rgba[i * 4 + 3] == 0 ? 1 : 0) << "mask pixel " << i;
    }
  }
}

TEST(WindowIcon, RefusesImagesThatAreEmptyOrDoNotMatchTheirSize) {
  struct Case {
    const char* name;
    RgbaImage image;
    const char* error;
  };
  const Case cases[] = {
      {"no pixels", RgbaImage{0, 0, {}}, "the icon image is empty"},
      {"no rows", RgbaImage{4, 0, {}}, "the icon image is empty"},
      {"too few bytes", RgbaImage{2, 2, std::vector<std::uint8_t>(15)},
       "the icon image does not match its size"},
      {"too many bytes", RgbaImage{2, 2, std::vector<std::uint8_t>(17)},
       "the icon image does not match its size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto icon = WindowIcon::create(c.image);
    ASSERT_FALSE(icon);
    EXPECT_EQ(icon.error(), c.error);
  }
}

}  // namespace
}  // namespace qerno::shell::win32
