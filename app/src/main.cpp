// qerno-remote: the desktop program. Sets up logging, builds the shell's
// context on a start-up thread of its own, opens the window and runs its
// event loop on the main thread until the window is closed.
//
//   qerno-remote [--automation]
//
// --automation is passed by WebKitWebDriver when it starts the program for
// end-to-end tests. QERNO_DEVTOOLS=1 turns on the web view's developer tools.
#include "qerno/desktop/account_commands.h"
#include "qerno/desktop/app_state.h"
#include "qerno/desktop/commands.h"
#include "qerno/desktop/credential_store_secret_service.h"
#include "qerno/desktop/library_logs.h"
#include "qerno/desktop/peer_services.h"
#include "qerno/desktop/saved_computer_commands.h"
#include "qerno/peer/device_name.h"
#include "qerno/peer/host_backends.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/log.h"
#include "qerno/runtime/memory.h"
#include "qerno/runtime/runtime.h"
#include "qerno/shell/shell.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace {

[[noreturn]] void fail_to_start(std::string_view cause) {
  fmt::print(stderr, "qerno Remote failed to start: {}\n", cause);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: each session's images would otherwise stay
  // with the process after it ends (see memory.h).
  qerno::runtime::limit_retained_memory();
  qerno::runtime::init_logging();
  qerno::desktop::route_library_logs();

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
  auto state = std::make_shared<qerno::desktop::AppState>();
  // Every task of the backend runs on this runtime and reads this clock; the
  // runtime is stopped before the shell goes, so no task outlives the window.
  static qerno::runtime::SystemClock clock;
  auto runtime = std::make_shared<qerno::runtime::Runtime>();
  auto keyring = std::make_shared<qerno::desktop::SecretServiceCredentialStore>();
  qerno::desktop::BackendParts parts;
  parts.runtime = runtime;
  parts.credentials = keyring;
  parts.load_computers = [keyring](const std::filesystem::path& data_dir) {
    return qerno::desktop::SavedComputerCommands::load(data_dir, keyring);
  };
  parts.restore_account = [keyring, runtime](const std::filesystem::path& data_dir) {
    return std::make_shared<qerno::desktop::AccountCommands>(
        qerno::desktop::Account::restore(*keyring, qerno::peer::default_device_name()),
        qerno::desktop::account_environment(*runtime, clock, data_dir));
  };
  parts.sharing = std::make_shared<qerno::desktop::PeerSharing>(*runtime, clock,
                                                                qerno::peer::make_host_backends());
  parts.viewers = std::make_shared<qerno::desktop::PeerViewerConnector>(*runtime, clock);
  auto shell =
      qerno::shell::Shell::create(std::move(*context), qerno::desktop::invoke_handler,
                                  qerno::desktop::make_setup_hook(std::move(parts)), options);
  if (!shell) {
    fail_to_start(shell.error());
  }
  (*shell)->app().managed().manage(state);
  auto ended = (*shell)->run();
  runtime->stop();
  if (!ended) {
    fail_to_start(ended.error());
  }
  return 0;
}
