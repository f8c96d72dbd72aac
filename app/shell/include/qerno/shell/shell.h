// The desktop shell on Linux: one GTK window with a WebKitGTK web view that
// shows the packaged page from the app's own origin (qerno://localhost/).
//
//   gtk_init(nullptr, nullptr);
//   auto shell = Shell::create(build_app_context(page_assets()), handler, setup, {});
//   if (!shell) fail(shell.error());
//   auto ended = (*shell)->run();            // until the window is closed
//
// The page calls program commands and shell operations through the global
// script interface; program commands go to `handler` on the main thread
// (only after `setup` has returned), shell operations are checked against
// the page permissions first. Events and frame channels go the other way
// (see App).
//
// The data folder: create makes it private (shell::make_private_folder)
// before the web view stores anything in it, and sets the process's file mode
// mask to 077, so that all the web view's stored data (written by WebKit's
// helper processes, which inherit the mask) is the user's alone. A data
// folder that is not the user's alone is not used: the web view then keeps
// its data in memory and App::data_dir() answers why.
//
// Threads: create and run belong to the GTK main thread. The App returned by
// app() is safe from any thread and stays usable (its calls then fail or do
// nothing) after the shell is gone.
//
// Tests and benchmarks drive the window (run the loop until something holds,
// run scripts in the page, press keys) through testing::WindowDriver.
#pragma once

#include "qerno/shell/app.h"
#include "qerno/shell/context.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qerno::shell {

// The environment variable that turns the web view's developer tools on.
inline constexpr const char* kDevToolsVariable = "QERNO_DEVTOOLS";

// The shell's web process extension (it hands the page the frame channels'
// messages), which the build puts in the folder kWebExtensionsFolder beside
// every program that opens the window. Without it the shell does not start.
inline constexpr const char* kWebExtensionFile = "libqerno-web-extension.so";
inline constexpr const char* kWebExtensionsFolder = "web-extensions";
// kWebExtensionsFolder beside this program's executable.
std::filesystem::path default_web_extensions_dir();

struct ShellOptions {
  // Where the data folder is; empty: the XDG data folder of the identifier.
  std::filesystem::path data_dir;
  bool developer_tools = false;
  // Started by WebKitWebDriver: accept an automation session.
  bool automation = false;
  // Where the web process extension is; empty: default_web_extensions_dir().
  std::filesystem::path web_extensions_dir{};
};

class Shell {
 public:
  static std::expected<std::unique_ptr<Shell>, std::string> create(AppContext context,
                                                                   CommandHandler handler,
                                                                   SetupHook setup,
                                                                   ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  App& app();

  // Runs the event loop until the window is closed. An error when the setup
  // hook failed.
  std::expected<void, std::string> run();

  struct Impl;

 private:
  friend struct ShellInternals;  // the window tests' driver's way to the window
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qerno::shell
