// The Win32 icon layer against the real calls: icons of this test program's
// own resources (test_icons.rc), which carries no icon group 32512.
#include "qerno/shell/win32/module_icon.h"

#include "qerno/runtime_testing/log_capture.h"
#include "test_icons.h"

#include <gtest/gtest.h>

namespace qerno::shell::win32 {
namespace {

using namespace test_icons;

TEST(ModuleIconResources, AnIconWithoutAlphaTakesItsAlphaFromTheMask) {
  ModuleIconResources resources;
  auto pixels = resources.load_icon(kNoAlphaIcon, kTestIconSize, kTestIconSize);
  ASSERT_TRUE(pixels) << pixels.error();
  ASSERT_EQ(pixels->width, kTestIconSize);
  ASSERT_EQ(pixels->height, kTestIconSize);
  auto image = icon_to_rgba(pixels->width, pixels->height, pixels->bgra, pixels->mask);
  ASSERT_TRUE(image) << image.error();
  for (std::uint32_t y = 0; y < kTestIconSize; ++y) {
    for (std::uint32_t x = 0; x < kTestIconSize; ++x) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << ", " << y);
      const auto* got = &image->rgba[(y * kTestIconSize + x) * 4];
      const bool transparent = test_icon_transparent(x, y);
      ASSERT_EQ(got[3], transparent ? 0 : 255);
      if (!transparent) {
        const Rgb want = test_icon_colour(x, y);
        ASSERT_EQ(got[0], want.red);
        ASSERT_EQ(got[1], want.green);
        ASSERT_EQ(got[2], want.blue);
      }
    }
  }
}

TEST(ModuleIconResources, AMonochromeIconHasNoColourImage) {
  ModuleIconResources resources;
  auto pixels = resources.load_icon(kMonochromeIcon, kTestIconSize, kTestIconSize);
  ASSERT_TRUE(pixels) << pixels.error();
  EXPECT_TRUE(pixels->bgra.empty());
  EXPECT_EQ(pixels->width, kTestIconSize);
  EXPECT_EQ(pixels->height, kTestIconSize);
  auto image = icon_to_rgba(pixels->width, pixels->height, pixels->bgra, pixels->mask);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "monochrome icons are not supported");
}

TEST(ModuleIconResources, AMissingResourceFailsWithTheSystemsText) {
  ModuleIconResources resources;
  auto pixels = resources.load_icon(kMissingIcon, 32, 32);
  ASSERT_FALSE(pixels);
  EXPECT_EQ(pixels.error().rfind("icon resource 999 cannot be loaded: ", 0), 0u) << pixels.error();
  EXPECT_NE(pixels.error().find("(error "), std::string::npos) << pixels.error();
}

TEST(DefaultWindowIcon, WithoutTheIconGroupTheProgramGoesOnWithoutAnIconAndAWarning) {
  ModuleIconResources resources;
  runtime_testing::LogCapture log;
  EXPECT_EQ(default_window_icon(resources), std::nullopt);
  EXPECT_NE(log.text().find("warning qerno_remote::shell::image: failed to load the default "
                            "window icon from the application icon resource: icon resource "
                            "32512 cannot be loaded: "),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace qerno::shell::win32
