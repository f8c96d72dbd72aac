// Drives a shell's window from a test or a benchmark, as the page and the
// user would: runs the event loop until something holds, runs scripts in the
// page, presses keys, asks for a size, and reads back what the window shows.
//
//   auto shell = Shell::create(context, handler, setup, {});
//   WindowDriver window(**shell);
//   ASSERT_TRUE(window.run_until([&] { return window.page_loaded(); }, 30s));
//   window.evaluate("window.tests.start();");
//
// Main thread only (the GTK main thread), like the shell; the shell outlives
// the driver.
#pragma once

#include "qerno/shell/shell.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace qerno::shell_testing {

class WindowDriver {
 public:
  explicit WindowDriver(shell::Shell& shell) : shell_(&shell) {}

  // Runs the event loop until `done` holds or `limit` passed; false at the limit.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // Runs `script` in the page (outside the page's policy).
  void evaluate(const std::string& script);

  // Saves what the web view shows as a PNG; runs the loop until done or `limit`.
  std::expected<void, std::string> save_screenshot(const std::filesystem::path& file,
                                                   std::chrono::milliseconds limit);

  // A window size in logical pixels.
  struct Size {
    int width = 0;
    int height = 0;
  };
  // The window's current size.
  Size window_size() const;
  // Asks the window manager for `size`; the window may end up larger.
  void request_window_size(Size size);
  // The web view's zoom level (1 is 100 %).
  double zoom_level() const;
  // Presses and releases `key` (a GDK key value) with `modifiers` on the web
  // view, as the keyboard would. False when it could not be sent.
  bool press_key(unsigned key, unsigned modifiers);
  // Whether the page has finished loading since the window opened.
  bool page_loaded() const;
  // The address the web view shows.
  std::string current_uri() const;
  // The web view itself, for tests that speak to the page's process
  // directly (as a faulty or forged sender would).
  WebKitWebView* web_view() const;

 private:
  shell::Shell* shell_;
};

}  // namespace qerno::shell_testing
