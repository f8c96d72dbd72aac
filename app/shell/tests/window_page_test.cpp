// What passes between the page and the backend, commands one way and events
// the other, and what the page's origin and policy keep it from.
#include "qerno/shell/shell.h"

#include <thread>

#include "window_fixture.h"

namespace qerno::shell {
namespace {

using namespace window_testing;

TEST_F(WindowTest, CommandsResolveAndRejectWithTheExactText) {
  open();
  run_test("roundTrip()");
  auto result = wait_report("roundTrip");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], nlohmann::json::parse(R"({"list":[1,"ş",null],"flag":true})"));
  EXPECT_EQ((*result)["err"], "Kod yanlış.");
  EXPECT_EQ((*result)["errType"], "string");
  EXPECT_EQ((*result)["missing"], not_found_message("no_such_command"));
  EXPECT_EQ((*result)["dropped"], std::string(kDroppedAnswer));
}

TEST_F(WindowTest, NoCommandIsHandledBeforeSetupHasReturned) {
  bool setup_ran = false;
  open([&](App& app) -> std::expected<void, std::string> {
    // Let the page load and make its first call while setup still runs.
    EXPECT_TRUE(window().run_until([&] { return window().page_loaded(); }, kLimit));
    EXPECT_TRUE(reports_.empty());
    EXPECT_TRUE(app.data_dir());
    setup_ran = true;
    return {};
  });
  EXPECT_TRUE(setup_ran);
}

TEST_F(WindowTest, EventsReachThePageFromAnyThread) {
  open();
  run_test("listen()");
  ASSERT_TRUE(wait_report("listening"));
  std::thread worker([&] { ASSERT_TRUE(shell_->app().emit("test-event", {{"kind", "info"}})); });
  worker.join();
  auto event = wait_report("event");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["name"], "test-event");
  EXPECT_EQ((*event)["payload"], nlohmann::json({{"kind", "info"}}));
}

TEST_F(WindowTest, AnEventPayloadArrivesAsDataWhateverItHolds) {
  open();
  run_test("listen()");
  ASSERT_TRUE(wait_report("listening"));
  // Texts that end a script literal or a script element, line separators,
  // and keys that a script object literal treats apart from plain data.
  const auto payload = nlohmann::json::parse(R"({
    "__proto__": {"polluted": true},
    "name": "a\u2028b\u2029c\n</script><script>window.broken = 1;</script>",
    "quote": "\"); window.broken = 1; (\"",
    "constructor": "x",
    "list": [1.5, -0, 9007199254740991, null, "ş"]
  })");
  ASSERT_TRUE(shell_->app().emit("test-event", payload));
  auto event = wait_report("event");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], payload);
}

TEST_F(WindowTest, AnInlineScriptIsBlockedByThePolicy) {
  open();
  run_test("inlineScript()");
  auto inline_result = wait_report("inline");
  ASSERT_TRUE(inline_result);
  EXPECT_EQ((*inline_result)["ran"], false);
  auto violation = wait_report("csp");
  ASSERT_TRUE(violation);
  EXPECT_EQ((*violation)["directive"].get<std::string>().rfind("script-src", 0), 0u);
}

TEST_F(WindowTest, ThePageOpensNoConnectionNotEvenToItsOwnOrigin) {
  open();
  run_test("connect()");
  auto connect = wait_report("connect");
  ASSERT_TRUE(connect);
  EXPECT_EQ((*connect)["fetched"], false);
  auto violation = wait_report("csp");
  ASSERT_TRUE(violation);
  EXPECT_EQ((*violation)["directive"], "connect-src");
}

TEST_F(WindowTest, ThePageHasARealSecureOriginAndCannotLeaveIt) {
  open();
  run_test("origin()");
  auto origin = wait_report("origin");
  ASSERT_TRUE(origin);
  EXPECT_EQ((*origin)["origin"], "qerno://localhost");
  EXPECT_EQ((*origin)["secure"], true);
  EXPECT_EQ((*origin)["defaults"], nlohmann::json({{"relay", "127.0.0.1:21116"}}));

  reports_.clear();
  run_test("leave()");
  // The page stays: a call made after the refused navigation is still answered by it.
  run_test("origin()");
  ASSERT_TRUE(wait_report("origin"));
  EXPECT_EQ(window().current_uri(), "qerno://localhost/index.html");
}

}  // namespace
}  // namespace qerno::shell
