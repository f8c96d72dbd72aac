#include "qerno/shell/operations.h"

#include <gtest/gtest.h>

namespace qerno::shell {
namespace {

struct Case {
  const char* operation;
  const char* args;
  bool ok;
  const char* value;  // JSON
};

TEST(WindowlessOperations, AnswerAppInformationPathsAndUnsupportedGroups) {
  const std::filesystem::path data = "/data/com.quvaro.qerno.remote";
  const Case cases[] = {
      {"shell:app|name", "{}", true, R"("qerno Remote")"},
      {"shell:app|version", "{}", true, R"("0.1.0")"},
      {"shell:app|identifier", "{}", true, R"("com.quvaro.qerno.remote")"},
      {"shell:app|supports_multiple_windows", "{}", true, "false"},
      {"shell:event|listen", R"({"event":"host-event"})", true, "null"},
      {"shell:path|resolve_directory", R"({"directory":"AppData"})", true,
       R"("/data/com.quvaro.qerno.remote")"},
      {"shell:path|resolve_directory", R"({"directory":"Desktop"})", false,
       R"("unknown directory")"},
      {"shell:path|join", R"({"paths":["/a","b/../c","d.txt"]})", true, R"("/a/c/d.txt")"},
      {"shell:path|join", R"({"paths":["/a",1]})", false, R"("join needs text paths")"},
      {"shell:path|basename", R"({"path":"/a/b.tar.gz"})", true, R"("b.tar.gz")"},
      {"shell:path|extname", R"({"path":"/a/b.tar.gz"})", true, R"("gz")"},
      {"shell:path|extname", R"({"path":"/a/b"})", true, R"("")"},
      {"shell:path|dirname", R"({"path":"/a/b.txt"})", true, R"("/a")"},
      {"shell:path|is_absolute", R"({"path":"a/b"})", true, "false"},
      {"shell:path|normalize", R"({"path":"/a/./b/../c"})", true, R"("/a/c")"},
      {"shell:path|basename", R"({"path":5})", false, R"("basename needs a path")"},
      {"shell:tray|new", "{}", false, R"("shell:tray|new is not supported by this shell")"},
      {"shell:menu|popup", "{}", false, R"("shell:menu|popup is not supported by this shell")"},
      {"shell:image|size", "{}", false, R"("shell:image|size is not supported by this shell")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.args);
    auto answer =
        run_windowless_operation(c.operation, nlohmann::json::parse(c.args), shell_config(), data);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->value, nlohmann::json::parse(c.value));
  }
}

TEST(WindowlessOperations, LeaveTheWindowGroupToTheWindowAndNeedAKnownDataFolder) {
  EXPECT_FALSE(run_windowless_operation("shell:window|is_fullscreen", {}, shell_config(), {}));
  auto answer = run_windowless_operation("shell:path|resolve_directory", {{"directory", "AppData"}},
                                         shell_config(), std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
}

}  // namespace
}  // namespace qerno::shell
