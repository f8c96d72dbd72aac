#include "qerno/shell/config.h"
#include "qerno/shell/context.h"
#include "qerno/shell/icon.h"

#include <gtest/gtest.h>

#include <map>

namespace qerno::shell {
namespace {

TEST(ShellConfig, DescribesTheApplicationAndItsOneWindow) {
  const auto& config = shell_config();
  EXPECT_EQ(config.display_name, "qerno Remote");
  EXPECT_EQ(config.version, "0.1.0");
  EXPECT_EQ(config.parsed_version, (SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(config.app_identifier, "com.quvaro.qerno.remote");
  EXPECT_EQ(config.package_name, "qernoremote-app");
  EXPECT_EQ(config.description, "qerno Remote desktop app");
  EXPECT_EQ(config.authors, "");
  EXPECT_TRUE(config.global_script_api);
  EXPECT_EQ(config.csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
            "connect-src 'none'");
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& window = config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "qerno Remote");
  EXPECT_EQ(window.width, 1040);
  EXPECT_EQ(window.height, 680);
  EXPECT_EQ(window.min_width, 820);
  EXPECT_EQ(window.min_height, 540);
  EXPECT_EQ(window.title_bar_style, TitleBarStyle::Overlay);
  EXPECT_TRUE(window.hidden_title);
}

TEST(BuildAppContext, CarriesTheScriptsInOrderAndTheIcon) {
  auto context = build_app_context(page_assets());
  ASSERT_EQ(context.injected_scripts.size(), 3u);
  EXPECT_NE(context.injected_scripts[0].find("__qernoIpc"), std::string_view::npos);
  EXPECT_NE(context.injected_scripts[1].find("__QERNO__"), std::string_view::npos);
  EXPECT_NE(context.injected_scripts[2].find("data-drag-region"), std::string_view::npos);
  ASSERT_TRUE(context.default_icon_png);
  EXPECT_EQ(context.permissions.allowed.size(), 94u);
  EXPECT_EQ(context.assets.iterate().size(), 4u);
}

TEST(BuildAppContext, OnItsStartupThreadOrEndsWithTheThreadText) {
  auto context = build_app_context_on_startup_thread(page_assets());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->assets.iterate().size(), 4u);
  EXPECT_EQ(context->permissions.allowed.size(), 94u);
  EXPECT_EQ(kStartupStackBytes, 8388608u);

  // A stack no system can give: the thread is not created.
  auto refused = build_app_context_on_startup_thread(page_assets(), std::size_t{1} << 62);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unable to create thread with 8MiB stack");
}

TEST(SemVer, ParsesOnlyWellFormedVersions) {
  struct Case {
    const char* text;
    std::optional<SemVer> want;
  };
  const Case cases[] = {
      {"0.1.0", SemVer{0, 1, 0, "", ""}},
      {"10.20.30-rc.1+build.5", SemVer{10, 20, 30, "rc.1", "build.5"}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
      {"-1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver(c.text), c.want);
  }
}

TEST(AppDataDir, FollowsXdgAndNamesTheFolderAfterTheIdentifier) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> want;
  };
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/com.quvaro.qerno.remote"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.quvaro.qerno.remote"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/com.quvaro.qerno.remote"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/com.quvaro.qerno.remote"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      return found == c.env.end() ? std::nullopt : std::optional(found->second);
    };
    EXPECT_EQ(app_data_dir("com.quvaro.qerno.remote", env), c.want);
  }
}

TEST(Icon, DefaultIconIsA256PixelRgbaPng) {
  auto png = default_icon_png();
  ASSERT_GT(png.size(), 33u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
           std::uint32_t{png[at + 2]} << 8 | png[at + 3];
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // colour type RGBA
}

}  // namespace
}  // namespace qerno::shell
