#include "qerno/shell/permissions.h"

#include <gtest/gtest.h>

#include <map>

namespace qerno::shell {
namespace {

TEST(PagePermissions, Holds94OperationsWith95GrantsAllForThePackagedPageInMain) {
  auto permissions = page_permissions();
  EXPECT_EQ(permissions.allowed.size(), 94u);
  EXPECT_TRUE(permissions.denied.empty());
  EXPECT_FALSE(permissions.check_own_commands);
  std::size_t grants = 0;
  std::map<std::string, int> per_group;
  for (const auto& [name, list] : permissions.allowed) {
    ASSERT_TRUE(is_shell_operation(name)) << name;
    auto group =
        name.substr(kOperationPrefix.size(), name.find(kGroupMarker) - kOperationPrefix.size());
    ++per_group[group];
    grants += list.size();
    for (const auto& grant : list) {
      EXPECT_EQ(grant.origin, PageOrigin::Packaged);
      EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(grant.webviews.empty());
    }
  }
  EXPECT_EQ(grants, 95u);
  EXPECT_EQ(permissions.allowed.at("shell:window|is_fullscreen").size(), 2u);
  const std::map<std::string, int> want = {{"app", 8},   {"event", 4},   {"image", 5},
                                           {"menu", 22}, {"path", 8},    {"resources", 1},
                                           {"tray", 12}, {"webview", 4}, {"window", 30}};
  EXPECT_EQ(per_group, want);
}

TEST(PagePermissions, AllowsOnlyListedOperationsFromThePackagedPageInMain) {
  auto permissions = page_permissions();
  struct Case {
    const char* operation;
    PageOrigin origin;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"shell:window|set_fullscreen", PageOrigin::Packaged, "main", true},
      {"shell:window|is_fullscreen", PageOrigin::Packaged, "main", true},
      {"shell:window|start_dragging", PageOrigin::Packaged, "main", true},
      {"shell:window|internal_toggle_maximize", PageOrigin::Packaged, "main", true},
      {"shell:event|listen", PageOrigin::Packaged, "main", true},
      {"shell:window|set_fullscreen", PageOrigin::Packaged, "other", false},
      {"shell:window|set_fullscreen", PageOrigin::Packaged, "main2", false},
      {"shell:window|set_fullscreen", PageOrigin::Remote, "main", false},
      {"shell:event|listen", PageOrigin::Remote, "main", false},
      {"shell:window|set_size", PageOrigin::Packaged, "main", false},
      {"shell:window|set_position", PageOrigin::Packaged, "main", false},
      {"shell:window|close", PageOrigin::Packaged, "main", false},
      {"shell:window|set_title", PageOrigin::Packaged, "main", false},
      {"shell:window|maximize", PageOrigin::Packaged, "main", false},
      {"shell:webview|create_webview", PageOrigin::Packaged, "main", false},
      {"shell:window|IS_FULLSCREEN", PageOrigin::Packaged, "main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(operation_allowed(permissions, c.operation, c.origin, c.window), c.allowed);
  }
}

TEST(PagePermissions, DeniedGrantWinsAndOwnCommandsNeedThePackagedPage) {
  auto permissions = page_permissions();
  permissions.denied["shell:window|title"].push_back({PageOrigin::Packaged, {"m*"}, {}});
  EXPECT_FALSE(operation_allowed(permissions, "shell:window|title", PageOrigin::Packaged, "main"));
  EXPECT_TRUE(command_allowed(permissions, PageOrigin::Packaged));
  EXPECT_FALSE(command_allowed(permissions, PageOrigin::Remote));
  EXPECT_FALSE(is_shell_operation("connect"));
  EXPECT_FALSE(is_shell_operation("shell:window"));
  EXPECT_EQ(refused_message("shell:window|close").rfind("shell:window|close not allowed", 0), 0u);
}

TEST(GlobMatch, MatchesStarsAndSingleCharacters) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},   {"main", "main2", false}, {"main", "mai", false},
      {"m*", "main", true},     {"*", "", true},          {"m?in", "main", true},
      {"*n", "main", true},     {"*x*", "main", false},   {"", "main", false},
      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

}  // namespace
}  // namespace qerno::shell
