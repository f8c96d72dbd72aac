// The window itself: its size, the window operations the page may call,
// the keys it leaves to the page, and a picture of the packaged page.
#include "qerno/shell/shell.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "window_fixture.h"

namespace qerno::shell {
namespace {

using namespace window_testing;

// Each size request takes effect only once the main loop has run, so every check waits for the
// width first and reads the height after it.
TEST_F(WindowTest, OpensAtItsSizeAndKeepsItsMinimum) {
  open();
  ASSERT_TRUE(window().run_until([&] { return window().window_size().width == 1040; }, kLimit));
  EXPECT_EQ(window().window_size().width, 1040);
  EXPECT_EQ(window().window_size().height, 680);

  // Asked for less, the window stops at its minimum in both directions.
  window().request_window_size({400, 300});
  // The outcome is left unchecked on purpose: if the width never drops, the two comparisons below
  // fail and show the real size.
  window().run_until([&] { return window().window_size().width < 1040; }, kLimit);
  EXPECT_EQ(window().window_size().width, 820);
  EXPECT_EQ(window().window_size().height, 540);

  // Growing again after the stop at the minimum shows that the minimum is a lower bound and does
  // not pin the window there.
  window().request_window_size({1300, 900});
  ASSERT_TRUE(window().run_until([&] { return window().window_size().width == 1300; }, kLimit));
  EXPECT_EQ(window().window_size().height, 900);
}

// Two kinds of refusal are told apart by their text: an operation that is known but not permitted,
// and one that the shell does not have.
TEST_F(WindowTest, OperationsOutsideTheListAreRefusedAndListedOnesAnswer) {
  open();
  run_test("operations()");
  auto result = wait_report("operations");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["setSize"],
            "shell:window|set_size not allowed. Permissions associated with this command: none");
  EXPECT_EQ((*result)["tray"], "shell:tray|new is not supported by this shell");
  EXPECT_EQ((*result)["fullscreen"], false);
  EXPECT_EQ((*result)["name"], "qerno Remote");
  EXPECT_EQ((*result)["version"], "0.1.0");
  EXPECT_EQ((*result)["identifier"], "com.quvaro.qerno.remote");
  // The refused set_size must also have had no effect, so the width is still the one the window
  // opened with.
  EXPECT_EQ(window().window_size().width, 1040);
}

TEST_F(WindowTest, WindowOperationsAnswerWhatTheWindowIsAndRefuseWhatItDoesNotDo) {
  open();
  ASSERT_TRUE(window().run_until([&] { return window().window_size().width == 1040; }, kLimit));
  struct Case {
    const char* operation;
    const char* args;
    const char* answer;  // {"ok": value} or {"err": text}
  };
  // Both columns are JSON text and are compared after parsing, so key order and spacing in an
  // answer do not matter. The set_fullscreen rows cover a missing flag, a flag of the wrong type
  // and a good one.
  const Case cases[] = {
      {"shell:window|is_fullscreen", "{}", R"({"ok":false})"},
      {"shell:window|is_maximized", "{}", R"({"ok":false})"},
      {"shell:window|is_minimized", "{}", R"({"ok":false})"},
      {"shell:window|is_visible", "{}", R"({"ok":true})"},
      {"shell:window|is_decorated", "{}", R"({"ok":true})"},
      {"shell:window|is_resizable", "{}", R"({"ok":true})"},
      {"shell:window|is_maximizable", "{}", R"({"ok":true})"},
      {"shell:window|is_minimizable", "{}", R"({"ok":true})"},
      {"shell:window|is_closable", "{}", R"({"ok":true})"},
      {"shell:window|is_enabled", "{}", R"({"ok":true})"},
      {"shell:window|is_always_on_top", "{}", R"({"ok":false})"},
      {"shell:window|title", "{}", R"({"ok":"qerno Remote"})"},
      {"shell:window|scale_factor", "{}", R"({"ok":1})"},
      {"shell:window|inner_size", "{}", R"({"ok":{"width":1040,"height":680}})"},
      {"shell:window|outer_size", "{}", R"({"ok":{"width":1040,"height":680}})"},
      {"shell:window|get_all_windows", "{}", R"({"ok":["main"]})"},
      {"shell:window|set_fullscreen", R"({"label":"main"})",
       R"({"err":"set_fullscreen needs a flag"})"},
      {"shell:window|set_fullscreen", R"({"value":"yes"})",
       R"({"err":"set_fullscreen needs a flag"})"},
      {"shell:window|set_fullscreen", R"({"value":false})", R"({"ok":null})"},
      {"shell:window|start_dragging", "{}", R"({"err":"no pointer press to drag with"})"},
      {"shell:window|theme", "{}",
       R"({"err":"shell:window|theme is not supported by this shell"})"},
      {"shell:window|cursor_position", "{}",
       R"({"err":"shell:window|cursor_position is not supported by this shell"})"},
      {"shell:event|emit", R"({"payload":1})", R"({"err":"emit needs an event name"})"},
      {"shell:event|emit", R"({"event":"nobody-listens"})", R"({"ok":null})"},
  };
  auto calls = nlohmann::json::array();
  // The calls go out as [operation, arguments] pairs in table order, because the answers are
  // matched to the cases by index alone.
  for (const auto& c : cases) {
    calls.push_back({c.operation, nlohmann::json::parse(c.args)});
  }
  // Whether the window has the focus is up to the display; the answer is a flag all the same.
  calls.push_back({"shell:window|is_focused", nlohmann::json::object()});
  run_test("answers(" + calls.dump() + ")");
  auto answers = wait_report("answers");
  ASSERT_TRUE(answers);
  // One more than the table, for the is_focused call. The check must stop the test here, since the
  // loop below indexes the answers without looking at their number.
  ASSERT_EQ(answers->size(), std::size(cases) + 1);
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(std::string(cases[n].operation) + " " + cases[n].args);
    EXPECT_EQ((*answers)[n], nlohmann::json::parse(cases[n].answer));
  }
  // Asking contains first keeps the lookup from adding a null "ok" to an answer that has none.
  EXPECT_TRUE(answers->back().contains("ok") && answers->back()["ok"].is_boolean())
      << answers->back();
}

// With Control held these keys are the usual zoom shortcuts; the page must get them as plain key
// events while the view stays at 1.0.
TEST_F(WindowTest, ZoomKeysReachThePageAndLeaveTheZoomAlone) {
  open();
  struct Key {
    unsigned value;
    const char* name;
  };
  const Key keys[] = {
      {GDK_KEY_plus, "+"}, {GDK_KEY_equal, "="}, {GDK_KEY_minus, "-"}, {GDK_KEY_0, "0"}};
  for (const auto& key : keys) {
    SCOPED_TRACE(key.name);
    // Drops the report of the key before, so that the wait below can only be met by this press.
    reports_.clear();
    ASSERT_TRUE(window().press_key(key.value, GDK_CONTROL_MASK));
    auto seen = wait_report("key");
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["key"], key.name);
    EXPECT_EQ((*seen)["ctrl"], true);
    EXPECT_EQ(window().zoom_level(), 1.0);
  }
}

TEST_F(WindowTest, ScreenshotOfThePackagedPage) {
  open({}, page_assets());
  EXPECT_EQ(window().current_uri(), "qerno://localhost/index.html");
  const auto file = std::filesystem::path(QERNO_SCREENSHOT_DIR) / "qerno-remote-window.png";
  auto saved = window().save_screenshot(file, kLimit);
  ASSERT_TRUE(saved) << saved.error();
  std::ifstream png(file, std::ios::binary);
  char signature[8] = {};
  // A PNG file starts with one non-letter byte followed by the letters "PNG", hence the offset of
  // 1. A missing or short file leaves zeros in the array and fails the comparison.
  png.read(signature, 8);
  EXPECT_EQ(std::string(signature + 1, 3), "PNG");
}

}  // namespace
}  // namespace qerno::shell
