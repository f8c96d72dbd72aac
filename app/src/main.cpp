// qerno-remote: the desktop program. Sets up logging, builds the shell's
// context on a start-up thread of its own, opens the window and runs its
// event loop on the main thread until the window is closed.
//
//   qerno-remote [--automation]
//
// --automation is passed by WebKitWebDriver when it starts the program for
// end-to-end tests. QERNO_DEVTOOLS=1 turns on the web view's developer tools.
#include "qerno/runtime/log.h"
#include "qerno/shell/shell.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

[[noreturn]] void fail_to_start(std::string_view cause) {
  fmt::print(stderr, "qerno Remote failed to start: {}\n", cause);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  qerno::runtime::init_logging();

  qerno::shell::ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") {
      options.automation = true;
    }
  }
  const char* devtools = std::getenv(qerno::shell::kDevToolsVariable);
  options.developer_tools = devtools != nullptr && *devtools != '\0';

  auto context = qerno::shell::build_app_context_on_startup_thread(qerno::shell::page_assets());
  if (!context) {
    fmt::print(stderr, "{}\n", context.error());
    std::exit(1);
  }
  context->page_defaults = {{"relay", QERNO_DEFAULT_RELAY},
                            {"accountsBase", QERNO_DEFAULT_ACCOUNTS}};
  if (!gtk_init_check(&argc, &argv)) {
    fail_to_start("no display to open the window on");
  }
  // No backend yet: every program command is answered as unknown.
  qerno::shell::CommandHandler handler = [](qerno::shell::Invocation&) { return false; };
  auto shell = qerno::shell::Shell::create(std::move(*context), std::move(handler), {}, options);
  if (!shell) {
    fail_to_start(shell.error());
  }
  auto ended = (*shell)->run();
  if (!ended) {
    fail_to_start(ended.error());
  }
  return 0;
}
