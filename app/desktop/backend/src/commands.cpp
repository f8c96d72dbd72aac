/*
 * Turns a page's call into a run of one command body and sends the result back as a resolve or a
 * reject. A fixed table maps command names to bodies. The handler looks the name up and gathers
 * the shared parts from the app's registry, then either runs the body before it returns or moves
 * the parts and the call into a task on the runtime. The setup hook puts the parts other than the
 * app state into that registry, so it has to run before commands can succeed.
 */
#include "qerno/desktop/commands.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <string_view>
#include <utility>

#include "command_bodies.h"
#include "qerno/runtime/log.h"

namespace qerno::desktop {
namespace commands {

std::expected<Backend, std::string> resolve_backend(const shell::Invocation& call) {
  Backend backend;
  std::optional<std::string> missing;
  // T is deduced from the slot, so the member's type selects the registry entry. After one miss
  // the later lookups return at once, which keeps the first name in the text: with both
  // `unattended` and `account` absent, it names `unattended`.
  auto find = [&]<class T>(std::shared_ptr<T>& slot, std::string_view field) {
    if (missing) {
      return;
    }
    if (call.app != nullptr) {
      slot = call.app->managed().get<T>();
    }
    if (!slot) {
      missing = fmt::format(
          "state not managed for field `{}` on command `{}`. You must call `.manage()` before "
          "using this command",
          field, call.command);
    }
  };
  find(backend.state, "state");
  find(backend.unattended, "unattended");
  find(backend.computers, "computers");
  find(backend.account, "account");
  find(backend.services, "app");
  if (missing) {
    return std::unexpected(std::move(*missing));
  }
  return backend;
}

void wipe_text(std::string& text) {
  // sodium_memzero is not optimised away, as a plain memset on a dying string could be. The length
  // is unchanged: the string then holds zero bytes, it is not empty.
  sodium_memzero(text.data(), text.size());
}

void wipe_argument(shell::Invocation& call, std::string_view key) {
  // Arguments that are not an object, and a key that is absent or not a string, are left as they
  // are, so callers may wipe before they know whether reading succeeded.
  if (!call.args.is_object()) {
    return;
  }
  auto found = call.args.find(key);
  if (found != call.args.end() && found->is_string()) {
    // The reference reaches the string inside the call's own JSON; wiping a copy would leave the
    // original in place.
    wipe_text(found->get_ref<std::string&>());
  }
}

Reply null_or(std::expected<void, std::string> done) {
  if (!done) {
    return std::unexpected(std::move(done.error()));
  }
  return Json(nullptr);
}

}  // namespace commands

namespace {

using namespace commands;

constexpr std::string_view kLogTarget = "qerno_remote";

// Commands are logged by name only: their arguments and some of their failure
// texts can carry codes and passwords.
void answer(shell::Invocation& call, Reply reply) {
  if (reply) {
    call.responder.resolve(std::move(*reply));
  } else {
    runtime::logger(kLogTarget)->debug("command {} failed", call.command);
    call.responder.reject(std::move(reply.error()));
  }
}

// Main-thread commands wrapped as tasks, for the viewer commands the table
// runs on the runtime.
template <MainBody Body>
boost::asio::awaitable<Reply> as_task(const Backend& backend, shell::Invocation& call) {
  // The body has no suspension point of its own, so it runs to its end in one go once the task is
  // resumed.
  co_return Body(backend, call);
}

// ----- dispatch --------------------------------------------------------------

struct Command {
  std::string_view name;
  MainBody main = nullptr;  // runs inside the handler call
  TaskBody task = nullptr;  // runs as a task on the runtime
};

// Each row fills exactly one of the two pointers, and the handler takes a null `main` to mean that
// `task` is set. A row with neither would spawn a call through a null pointer.
constexpr std::array kCommands{
    Command{"start_sharing", start_sharing},
    Command{"stop_sharing", stop_sharing},
    Command{"end_session", end_session},
    Command{"answer_approval", answer_approval},
    Command{"answer_permission", answer_permission},
    Command{"password_status", password_status},
    Command{"set_password", set_password},
    Command{"clear_password", clear_password},
    Command{"reenable_password", reenable_password},
    Command{"list_computers", list_computers},
    Command{"set_favorite", set_favorite},
    Command{"set_nickname", set_nickname},
    Command{"forget_password", forget_password},
    Command{"remove_computer", remove_computer},
    Command{"send_input", send_input},
    Command{"connect", nullptr, connect},
    Command{"select_monitor", nullptr, as_task<select_monitor>},
    Command{"request_permission", nullptr, as_task<request_permission>},
    Command{"disconnect", nullptr, as_task<disconnect>},
    Command{"set_device_name", nullptr, set_device_name},
    Command{"account_status", nullptr, account_status},
    Command{"account_sign_in", nullptr, account_sign_in},
    Command{"account_sign_up", nullptr, account_sign_up},
    Command{"account_sign_out", nullptr, account_sign_out},
    Command{"account_devices", nullptr, account_devices},
};

// Takes the parts and the call by value so that the coroutine frame owns them: the bodies hold
// only references, which must stay valid across their suspensions until the answer is sent.
boost::asio::awaitable<void> run_task(TaskBody body, Backend backend, shell::Invocation call) {
  auto reply = co_await body(backend, call);
  answer(call, std::move(reply));
}

}  // namespace

// Returns false only for an unknown name, with the call untouched and unanswered. True means the
// call was answered here or handed to a task, in which case `call` has been moved from.
bool invoke_handler(shell::Invocation& call) {
  const Command* command = nullptr;
  for (const auto& candidate : kCommands) {
    if (candidate.name == call.command) {
      command = &candidate;
      break;
    }
  }
  if (command == nullptr) {
    return false;
  }
  // Input events come many times a second; they are kept out of the debug level.
  runtime::logger(kLogTarget)
      ->log(command->name == "send_input" ? spdlog::level::trace : spdlog::level::debug,
            "command {}", call.command);
  auto backend = resolve_backend(call);
  if (!backend) {
    answer(call, std::unexpected(std::move(backend.error())));
    return true;
  }
  if (command->main != nullptr) {
    answer(call, command->main(*backend, call));
    return true;
  }
  // The runtime handle is copied out first because the next statement moves the backend, and with
  // it the services that hold the handle.
  auto runtime = backend->services->runtime;
  runtime->spawn(run_task(command->task, std::move(*backend), std::move(call)));
  return true;
}

shell::SetupHook make_setup_hook(BackendParts parts) {
  // Returning an error from here ends the setup early; only the lack of a data folder does so.
  return [parts = std::move(parts)](shell::App& app) -> std::expected<void, std::string> {
    auto log = runtime::logger(std::string(kLogTarget));
    auto folder = app.data_dir();
    if (!folder) {
      return std::unexpected(folder.error());
    }
    app.managed().manage(std::make_shared<BackendServices>(
        BackendServices{parts.runtime, parts.credentials, parts.sharing, parts.viewers}));
    app.managed().manage<SavedComputers>(parts.load_computers(*folder));

    std::optional<session::PasswordHash> stored;
    // A failed read is only logged and startup goes on with no unattended password. An entry that
    // does not decode has the same outcome, without a log line.
    auto text = parts.credentials->credential_read(kUnattendedPasswordEntry);
    if (!text) {
      log->warn("{}", text.error().message());
    } else if (*text) {
      if (auto hash = session::decode_password_hash(**text)) {
        stored.emplace(std::move(*hash));
      }
      wipe_text(**text);
    }
    // The watch starts with the stored hash, or with nullopt for no password. Its sending end is
    // kept in the registry, where the password commands publish changes and a sharing run
    // subscribes.
    auto [unattended, first_receiver] =
        runtime::Watch<std::optional<session::PasswordHash>>::create(std::move(stored));
    app.managed().manage(std::make_shared<Unattended>(std::move(unattended)));

    auto account = parts.restore_account(*folder);
    app.managed().manage<AccountService>(account);
    // The callback looks the state up each time it runs, and reports not sharing while none is
    // registered. It holds `app` by reference, so the app must outlive the refresh.
    account->start_periodic_refresh([&app] {
      auto state = app.managed().get<AppState>();
      return state && is_sharing(*state);
    });
    return {};
  };
}

}  // namespace qerno::desktop
