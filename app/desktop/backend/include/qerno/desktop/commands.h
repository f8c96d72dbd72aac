// The backend's entry points for the shell: the setup hook and the command
// handler of the page's 25 commands.
//
//   auto state = std::make_shared<AppState>();
//   shell.app().managed().manage(state);
//   Shell::create(context, invoke_handler, make_setup_hook(parts), options);
//
// invoke_handler runs on the main thread. Commands that do only local work
// answer there; the others (the network, a live connection) run as tasks on
// the backend's runtime and answer from its worker thread. `send_input`
// answers on the main thread too: its event is converted and queued on the
// connection's link there, so the page's input keeps its order.
//
// Where a call enters, the backend's managed values are found in the shell's
// registry once (AppState, and what the setup hook registers); then the
// command reads its arguments in the order of its parameters. The first that
// cannot be had rejects the call and nothing runs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "qerno/desktop/services.h"
#include "qerno/runtime/runtime.h"
#include "qerno/shell/app.h"
#include "qerno/shell/invocation.h"

namespace qerno::desktop {

// What the program plugs into the backend.
struct BackendParts {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<CredentialStore> credentials;
  // The saved-computers store of "computers.json" in the data folder.
  std::function<std::shared_ptr<SavedComputers>(const std::filesystem::path& data_dir)>
      load_computers;
  // The signed-in state as the credential store holds it, for the data folder.
  std::function<std::shared_ptr<AccountService>(const std::filesystem::path& data_dir)>
      restore_account;
  std::shared_ptr<SharingLauncher> sharing;
  std::shared_ptr<ViewerConnector> viewers;
};

// The managed value that carries the runtime and the services to the commands.
struct BackendServices {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<SharingLauncher> sharing;
  std::shared_ptr<ViewerConnector> viewers;
};

// The setup hook: resolves the data folder, registers the services, the
// saved computers, `unattended` (read from the credential store) and the
// account, then starts the periodic assertion refresh.
shell::SetupHook make_setup_hook(BackendParts parts);

// The command handler: false for a name that is not one of the 25.
bool invoke_handler(shell::Invocation& call);

}  // namespace qerno::desktop
