#include "qerno/shell/icon.h"

#include "qerno/runtime_testing/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace qerno::shell {
namespace {

// Icon resources whose answers the test sets; records what was asked.
class FakeIconResources : public IconResources {
 public:
  int width_metric = 32;
  int height_metric = 32;
  std::expected<IconPixels, std::string> answer = std::unexpected("not set");
  std::vector<std::tuple<int, int, int>> asked;  // id, width, height

  int standard_icon_width() override { return width_metric; }
  int standard_icon_height() override { return height_metric; }
  std::expected<IconPixels, std::string> load_icon(int id, int width, int height) override {
    asked.emplace_back(id, width, height);
    return answer;
  }
};

TEST(Icon, RequestSizeFallsBackTo32) {
  EXPECT_EQ(icon_request_size(0), 32);
  EXPECT_EQ(icon_request_size(-5), 32);
  EXPECT_EQ(icon_request_size(48), 48);
}

TEST(Icon, ConvertsBgraToRgbaAndTakesAlphaFromTheMaskOnlyWhenAllAlphaIsZero) {
  // Two pixels: blue-green-red-alpha.
  const std::vector<std::uint8_t> with_alpha = {1, 2, 3, 0, 4, 5, 6, 128};
  auto image = icon_to_rgba(2, 1, with_alpha, std::vector<std::uint8_t>{1, 1});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{3, 2, 1, 0, 6, 5, 4, 128}));

  const std::vector<std::uint8_t> no_alpha = {1, 2, 3, 0, 4, 5, 6, 0};
  image = icon_to_rgba(2, 1, no_alpha, std::vector<std::uint8_t>{0, 1});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 0}));
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 1u);

  auto mono = icon_to_rgba(2, 1, {}, std::vector<std::uint8_t>{0, 0});
  ASSERT_FALSE(mono);
  EXPECT_EQ(mono.error(), "monochrome icons are not supported");
  EXPECT_FALSE(icon_to_rgba(3, 1, with_alpha, {}));
  EXPECT_FALSE(icon_to_rgba(2, 1, no_alpha, std::vector<std::uint8_t>{0}));
}

TEST(DefaultWindowIcon, IsAskedForAtTheSystemSizeOr32InEachDirection) {
  struct Case {
    int width_metric;
    int height_metric;
    int want_width;
    int want_height;
  };
  const Case cases[] = {
      {32, 32, 32, 32}, {48, 48, 48, 48}, {0, 0, 32, 32}, {-1, 64, 32, 64}, {40, 0, 40, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width_metric << " x " << c.height_metric);
    FakeIconResources resources;
    resources.width_metric = c.width_metric;
    resources.height_metric = c.height_metric;
    (void)load_default_window_icon(resources);
    ASSERT_EQ(resources.asked.size(), 1u);
    EXPECT_EQ(resources.asked[0], std::make_tuple(32512, c.want_width, c.want_height));
  }
}

TEST(DefaultWindowIcon, IsTheResourcesColourImageAsRgba) {
  FakeIconResources resources;
  // 2 x 1: an opaque red pixel and a half-transparent blue one, as BGRA.
  resources.answer = IconPixels{2, 1, {0, 0, 255, 255, 255, 0, 0, 128}, {1, 1}};
  runtime_testing::LogCapture log;
  auto icon = default_window_icon(resources);
  ASSERT_TRUE(icon);
  EXPECT_EQ(*icon, (RgbaImage{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}}));
  EXPECT_EQ(log.text(), "");
}

TEST(DefaultWindowIcon, WithoutAnyAlphaTakesItsAlphaFromTheMask) {
  FakeIconResources resources;
  resources.answer =
      IconPixels{2, 2, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0}, {0, 1, 1, 0}};
  auto icon = default_window_icon(resources);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->rgba,
            (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 0, 12, 11, 10, 255}));
}

TEST(DefaultWindowIcon, AFailureGivesNoIconAndIsLoggedAsAWarning) {
  struct Case {
    const char* name;
    std::expected<IconPixels, std::string> answer;
    std::string reason;
  };
  const Case cases[] = {
      {"resource missing", std::unexpected("The specified resource name cannot be found."),
       "The specified resource name cannot be found."},
      {"monochrome", IconPixels{2, 1, {}, {0, 0}}, "monochrome icons are not supported"},
      {"colour image of the wrong size", IconPixels{2, 2, {1, 2, 3, 4}, {0, 0, 0, 0}},
       "the icon's colour image does not match its size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIconResources resources;
    resources.answer = c.answer;
    runtime_testing::LogCapture log;
    EXPECT_EQ(default_window_icon(resources), std::nullopt);
    const std::string want =
        "warning qerno_remote::shell::image: failed to load the default window icon from the "
        "application icon resource: " +
        c.reason;
    const std::string logged = log.text();
    EXPECT_NE(logged.find(want), std::string::npos) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  }
}

}  // namespace
}  // namespace qerno::shell
