#include "qerno/desktop/commands.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "qerno/desktop/command_args.h"
#include "qerno/desktop/texts.h"
#include "qerno/desktop/viewer_events.h"
#include "qerno/peer/device_name.h"
#include "qerno/proto/names.h"
#include "qerno/runtime/log.h"
#include "qerno/session/pairing_code.h"

#include <sodium.h>

namespace qerno::desktop {
namespace {

using Json = nlohmann::json;
using Reply = std::expected<Json, std::string>;

constexpr std::string_view kLogTarget = "qerno_remote";
constexpr std::string_view kBadIdText = "ID 9 haneli olmalı.";
constexpr std::string_view kNoSavedPasswordText =
    "Bu bilgisayar için kayıtlı parola yok. Parolayı yazın.";
constexpr std::string_view kBadCodeText = "Kod 8 karakter olmalı, örneğin ABCD-2345.";
constexpr std::string_view kUnknownModeText = "Bilinmeyen giriş türü.";
constexpr std::string_view kAlreadyConnectedText = "Zaten bir bağlantı açık.";
constexpr std::string_view kSavedPasswordGoneText =
    "Kayıtlı parola artık geçerli değil; silindi. Parolayı yeniden yazın.";
constexpr std::string_view kWrongPasswordText = "Parola yanlış.";
constexpr std::string_view kUnknownPermissionText = "Bilinmeyen yetki.";

// A managed value by the parameter name the commands give it.
template <class T>
std::expected<std::shared_ptr<T>, std::string> managed(const shell::Invocation& call,
                                                       std::string_view parameter) {
  std::shared_ptr<T> value;
  if (call.app != nullptr) {
    value = call.app->managed().get<T>();
  }
  if (!value) {
    return std::unexpected(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before "
        "using this command",
        parameter, call.command));
  }
  return value;
}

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

void wipe_text(std::string& text) {
  sodium_memzero(text.data(), text.size());
}

// Overwrites a secret that the page sent, where the call keeps it: the call
// outlives the command's own copy.
void wipe_argument(shell::Invocation& call, std::string_view key) {
  if (!call.args.is_object()) {
    return;
  }
  auto found = call.args.find(key);
  if (found != call.args.end() && found->is_string()) {
    wipe_text(found->get_ref<std::string&>());
  }
}

Reply null_or(std::expected<void, std::string> done) {
  if (!done) {
    return std::unexpected(std::move(done.error()));
  }
  return Json(nullptr);
}

// Unwraps `expr` into `var`, or returns its error from the enclosing reply.
#define QERNO_READ(var, expr)                              \
  auto var##_read = (expr);                                \
  if (!var##_read) {                                       \
    return std::unexpected(std::move(var##_read.error())); \
  }                                                        \
  auto& var = *var##_read

// ----- sharing ---------------------------------------------------------------

Reply start_sharing(shell::Invocation& call) {
  QERNO_READ(state, managed<AppState>(call, "state"));
  QERNO_READ(unattended, managed<Unattended>(call, "unattended"));
  QERNO_READ(account, managed<AccountService>(call, "account"));
  ArgReader args(call.command, call.args);
  QERNO_READ(relay, args.text("relay"));
  QERNO_READ(view_only, args.flag("viewOnly"));
  QERNO_READ(device_name, args.optional_text("deviceName"));
  QERNO_READ(services, managed<BackendServices>(call, "app"));

  QERNO_READ(sharing, lock_state(state->sharing));
  if (sharing->has_value()) {
    if ((*sharing)->running()) {
      return Json(nullptr);
    }
    sharing->reset();  // a run that ended on its own
  }
  if (auto stored = account->set_device_name(device_name.value_or("")); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  auto [stop, stop_receiver] = runtime::Watch<bool>::create(false);
  runtime::WakeSignal end_signal;
  SharingRun run{relay,
                 view_only,
                 peer::default_device_name(),
                 std::move(stop_receiver),
                 end_signal,
                 unattended->sender.subscribe(),
                 state->pending_approval,
                 state->pending_permission};
  if (auto started = services->sharing->start(*call.app, *account, std::move(run)); !started) {
    return std::unexpected(std::move(started.error()));
  }
  sharing->emplace(Sharing{std::move(stop), std::move(end_signal)});
  account->sharing_started();
  return Json(nullptr);
}

Reply stop_sharing(shell::Invocation& call) {
  QERNO_READ(state, managed<AppState>(call, "state"));
  QERNO_READ(sharing, lock_state(state->sharing));
  if (auto record = std::exchange(*sharing, std::nullopt)) {
    record->stop.send(true);
  }
  return Json(nullptr);
}

Reply end_session(shell::Invocation& call) {
  QERNO_READ(state, managed<AppState>(call, "state"));
  QERNO_READ(sharing, lock_state(state->sharing));
  if (sharing->has_value()) {
    (*sharing)->end_signal.notify();
  }
  return Json(nullptr);
}

Reply answer_question(shell::Invocation& call, std::shared_ptr<QuestionSlot> AppState::*slot) {
  QERNO_READ(state, managed<AppState>(call, "state"));
  ArgReader args(call.command, call.args);
  QERNO_READ(allow, args.flag("allow"));
  QERNO_READ(question, lock_state(*((*state).*slot)));
  if (auto responder = std::exchange(*question, std::nullopt)) {
    responder->send(allow);  // an asker that gave up drops it
  }
  return Json(nullptr);
}

// ----- unattended password ---------------------------------------------------

Reply password_status(shell::Invocation& call) {
  QERNO_READ(unattended, managed<Unattended>(call, "unattended"));
  return Json(unattended->sender.get().has_value());
}

Reply set_password(shell::Invocation& call) {
  QERNO_READ(unattended, managed<Unattended>(call, "unattended"));
  ArgReader args(call.command, call.args);
  QERNO_READ(password, args.text("password"));
  wipe_argument(call, "password");
  QERNO_READ(services, managed<BackendServices>(call, "app"));
  auto checked = session::check_password(password);
  if (!checked) {
    wipe_text(password);
    return std::unexpected(password_error_text(checked.error()));
  }
  auto hash = session::hash_password(*checked);
  wipe_text(*checked);
  wipe_text(password);
  auto stored = session::encode_password_hash(hash);
  auto written = services->credentials->write(kUnattendedPasswordEntry, stored);
  wipe_text(stored);
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  unattended->sender.send(std::optional<session::PasswordHash>(std::move(hash)));
  return Json(nullptr);
}

Reply clear_password(shell::Invocation& call) {
  QERNO_READ(unattended, managed<Unattended>(call, "unattended"));
  QERNO_READ(services, managed<BackendServices>(call, "app"));
  if (auto removed = services->credentials->remove(kUnattendedPasswordEntry); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  unattended->sender.send(std::nullopt);
  return Json(nullptr);
}

Reply reenable_password(shell::Invocation& call) {
  QERNO_READ(unattended, managed<Unattended>(call, "unattended"));
  unattended->sender.mark_changed();
  return Json(nullptr);
}

// ----- saved computers -------------------------------------------------------

Reply list_computers(shell::Invocation& call) {
  QERNO_READ(computers, managed<SavedComputers>(call, "computers"));
  return computers->list();
}

Reply set_favorite(shell::Invocation& call) {
  QERNO_READ(computers, managed<SavedComputers>(call, "computers"));
  ArgReader args(call.command, call.args);
  QERNO_READ(id, args.number32("id"));
  QERNO_READ(favorite, args.flag("favorite"));
  return null_or(computers->set_favorite(id, favorite));
}

Reply set_nickname(shell::Invocation& call) {
  QERNO_READ(computers, managed<SavedComputers>(call, "computers"));
  ArgReader args(call.command, call.args);
  QERNO_READ(id, args.number32("id"));
  QERNO_READ(nickname, args.text("nickname"));
  return null_or(computers->set_nickname(id, nickname));
}

Reply forget_password(shell::Invocation& call) {
  QERNO_READ(computers, managed<SavedComputers>(call, "computers"));
  ArgReader args(call.command, call.args);
  QERNO_READ(id, args.number32("id"));
  return null_or(computers->forget_password(id));
}

Reply remove_computer(shell::Invocation& call) {
  QERNO_READ(computers, managed<SavedComputers>(call, "computers"));
  ArgReader args(call.command, call.args);
  QERNO_READ(id, args.number32("id"));
  return null_or(computers->remove(id));
}

// ----- viewer commands -------------------------------------------------------

// The live connection's link, or the text of why there is none.
std::expected<std::shared_ptr<ViewerLink>, std::string> live_link(AppState& state) {
  auto slot = lock_state(state.viewer);
  if (!slot) {
    return std::unexpected(std::move(slot.error()));
  }
  if (!**slot) {
    return std::unexpected(std::string(kNoConnectionText));
  }
  return **slot;
}

Reply send_viewer_command(AppState& state, LinkCommand command) {
  QERNO_READ(link, live_link(state));
  return null_or(link->post(std::move(command)));
}

Reply send_input(shell::Invocation& call) {
  QERNO_READ(state, managed<AppState>(call, "state"));
  ArgReader args(call.command, call.args);
  QERNO_READ(event, args.input_event("event"));
  QERNO_READ(input, to_input_event(event));
  return send_viewer_command(*state, LinkInput{std::move(input)});
}

Reply select_monitor(shell::Invocation& call) {
  QERNO_READ(state, managed<AppState>(call, "state"));
  ArgReader args(call.command, call.args);
  QERNO_READ(index, args.number32("index"));
  return send_viewer_command(*state, LinkSelectMonitor{index});
}

Reply request_permission(shell::Invocation& call) {
  QERNO_READ(state, managed<AppState>(call, "state"));
  ArgReader args(call.command, call.args);
  QERNO_READ(kind, args.text("kind"));
  bool elevated = false;
  if (kind == "elevated") {
    elevated = true;
  } else if (kind != "control") {
    return std::unexpected(std::string(kUnknownPermissionText));
  }
  return send_viewer_command(*state, LinkRequestPermission{elevated});
}

Reply disconnect(shell::Invocation& call) {
  QERNO_READ(state, managed<AppState>(call, "state"));
  QERNO_READ(link, live_link(*state));
  return null_or(link->disconnect());
}

// ----- connect ---------------------------------------------------------------

struct SignInSecret {
  session::Secret secret;
  bool from_store = false;
  std::optional<session::secret::Typed> typed_password;
};

// Whether `password` keeps the password rules; the rules' copy is wiped.
std::expected<void, session::PasswordError> keeps_password_rules(const std::string& password) {
  auto checked = session::check_password(password);
  if (!checked) {
    return std::unexpected(checked.error());
  }
  wipe_text(*checked);
  return {};
}

std::expected<SignInSecret, std::string> choose_secret(Credentials& credentials,
                                                       std::uint32_t host_id,
                                                       const std::string& mode,
                                                       const std::string& secret) {
  if (mode == "password" && !secret.empty()) {
    if (auto checked = keeps_password_rules(secret); !checked) {
      return std::unexpected(password_error_text(checked.error()));
    }
    return SignInSecret{session::secret::Typed(secret), false, session::secret::Typed(secret)};
  }
  if (mode == "password") {
    auto stored = credentials.read(viewer_entry(host_id));
    if (!stored) {
      return std::unexpected(std::move(stored.error()));
    }
    if (*stored && !keeps_password_rules(**stored)) {
      wipe_text(**stored);
      return std::unexpected(std::string(kNoSavedPasswordText));
    }
    if (!*stored) {
      return std::unexpected(std::string(kNoSavedPasswordText));
    }
    return SignInSecret{session::secret::Typed(std::move(**stored)), true, std::nullopt};
  }
  if (mode == "code") {
    auto code = session::normalize_code(secret);
    if (!code) {
      return std::unexpected(std::string(kBadCodeText));
    }
    return SignInSecret{session::secret::PairingCode(std::move(*code)), false, std::nullopt};
  }
  return std::unexpected(std::string(kUnknownModeText));
}

// A viewer slot that is free, or the text of why not.
std::expected<void, std::string> viewer_slot_free(AppState& state) {
  auto slot = lock_state(state.viewer);
  if (!slot) {
    return std::unexpected(std::move(slot.error()));
  }
  if (**slot) {
    return std::unexpected(std::string(kAlreadyConnectedText));
  }
  return {};
}

// A wrong remembered password: the entry goes, then the flag, then the page
// is told. When the entry cannot be deleted it stays remembered.
Reply forget_wrong_saved_password(shell::App& app, Credentials& credentials,
                                  SavedComputers& computers, std::uint32_t host_id) {
  if (auto removed = credentials.remove(viewer_entry(host_id)); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  (void)computers.clear_saved_password(host_id);
  (void)app.emit(kComputersChanged, nullptr);
  return std::unexpected(std::string(kSavedPasswordGoneText));
}

boost::asio::awaitable<Reply> connect(shell::Invocation& call) {
  auto state = managed<AppState>(call, "state");
  if (!state)
    co_return std::unexpected(state.error());
  auto computers = managed<SavedComputers>(call, "computers");
  if (!computers)
    co_return std::unexpected(computers.error());
  ArgReader args(call.command, call.args);
  auto relay = args.text("relay");
  if (!relay)
    co_return std::unexpected(relay.error());
  auto id = args.text("id");
  if (!id)
    co_return std::unexpected(id.error());
  auto mode = args.text("mode");
  if (!mode)
    co_return std::unexpected(mode.error());
  auto secret = args.text("secret");
  if (!secret)
    co_return std::unexpected(secret.error());
  wipe_argument(call, "secret");
  auto remember = args.flag("remember");
  if (!remember)
    co_return std::unexpected(remember.error());
  auto frames = shell::read_frame_channel(call, "frames");
  if (!frames)
    co_return std::unexpected(frames.error());
  auto services = managed<BackendServices>(call, "app");
  if (!services)
    co_return std::unexpected(services.error());

  auto host_id = proto::parse_host_id(*id);
  if (!host_id)
    co_return std::unexpected(std::string(kBadIdText));
  auto chosen = choose_secret(*(*services)->credentials, *host_id, *mode, *secret);
  sodium_memzero(secret->data(), secret->size());
  if (!chosen)
    co_return std::unexpected(chosen.error());
  if (auto free = viewer_slot_free(**state); !free)
    co_return std::unexpected(free.error());

  bool typed = std::holds_alternative<session::secret::Typed>(chosen->secret);
  auto dialled = co_await (*services)->viewers->dial(*relay, *host_id, std::move(chosen->secret));
  if (!dialled) {
    const auto* session_error = std::get_if<session::SessionError>(&dialled.error());
    if (session_error != nullptr && session_error->is<session::SessionError::WrongSecret>() &&
        typed) {
      if (chosen->from_store) {
        co_return forget_wrong_saved_password(*call.app, *(*services)->credentials, **computers,
                                              *host_id);
      }
      co_return std::unexpected(std::string(kWrongPasswordText));
    }
    co_return std::unexpected(
        session_error != nullptr
            ? session_error_text(*session_error)
            : peer_relay_error_text(std::get<relay::RelayError>(dialled.error())));
  }

  std::optional<session::secret::Typed> to_remember;
  if (*remember && typed && !chosen->from_store) {
    to_remember = std::move(chosen->typed_password);
  }
  auto link = std::make_shared<ViewerLink>();
  {
    auto slot = lock_state((*state)->viewer);
    if (!slot)
      co_return std::unexpected(slot.error());
    // A connection that another call opened meanwhile stays; this one closes.
    if (**slot)
      co_return std::unexpected(std::string(kAlreadyConnectedText));
    **slot = link;
  }
  (*dialled)->start(*call.app, link, std::move(*frames), *host_id, std::move(to_remember));
  co_return Json(nullptr);
}

// ----- account -------------------------------------------------------------

boost::asio::awaitable<Reply> set_device_name(shell::Invocation& call) {
  auto account = managed<AccountService>(call, "account");
  if (!account)
    co_return std::unexpected(account.error());
  ArgReader args(call.command, call.args);
  auto name = args.text("name");
  if (!name)
    co_return std::unexpected(name.error());
  auto state = call.app->managed().get<AppState>();
  bool sharing = state && is_sharing(*state);
  co_return null_or(co_await (*account)->update_device_name(std::move(*name), sharing));
}

boost::asio::awaitable<Reply> account_status(shell::Invocation& call) {
  auto account = managed<AccountService>(call, "app");
  if (!account)
    co_return std::unexpected(account.error());
  co_return co_await (*account)->status();
}

// The base address, user name and password of a sign-in or sign-up.
struct AccountForm {
  std::string base;
  std::string username;
  std::string password;
};

std::expected<AccountForm, std::string> read_account_form(const ArgReader& args) {
  AccountForm form;
  for (auto [key, field] :
       {std::pair{"base", &AccountForm::base}, std::pair{"username", &AccountForm::username},
        std::pair{"password", &AccountForm::password}}) {
    auto value = args.text(key);
    if (!value)
      return std::unexpected(value.error());
    form.*field = std::move(*value);
  }
  return form;
}

boost::asio::awaitable<Reply> account_sign_in(shell::Invocation& call) {
  auto account = managed<AccountService>(call, "app");
  if (!account)
    co_return std::unexpected(account.error());
  auto form = read_account_form(ArgReader(call.command, call.args));
  if (!form)
    co_return std::unexpected(form.error());
  wipe_argument(call, "password");
  co_return co_await (*account)->sign_in(std::move(form->base), std::move(form->username),
                                         std::move(form->password));
}

boost::asio::awaitable<Reply> account_sign_up(shell::Invocation& call) {
  auto account = managed<AccountService>(call, "app");
  if (!account)
    co_return std::unexpected(account.error());
  ArgReader args(call.command, call.args);
  auto form = read_account_form(args);
  if (!form)
    co_return std::unexpected(form.error());
  wipe_argument(call, "password");
  auto acknowledge = args.flag("acknowledge");
  if (!acknowledge)
    co_return std::unexpected(acknowledge.error());
  co_return co_await (*account)->sign_up(std::move(form->base), std::move(form->username),
                                         std::move(form->password), *acknowledge);
}

boost::asio::awaitable<Reply> account_sign_out(shell::Invocation& call) {
  auto account = managed<AccountService>(call, "app");
  if (!account)
    co_return std::unexpected(account.error());
  co_return null_or(co_await (*account)->sign_out());
}

boost::asio::awaitable<Reply> account_devices(shell::Invocation& call) {
  auto account = managed<AccountService>(call, "app");
  if (!account)
    co_return std::unexpected(account.error());
  ArgReader args(call.command, call.args);
  auto relay = args.text("relay");
  if (!relay)
    co_return std::unexpected(relay.error());
  co_return co_await (*account)->devices(std::move(*relay));
}

// Main-thread commands wrapped as tasks, for the viewer commands the table
// runs on the runtime.
template <Reply (*Body)(shell::Invocation&)>
boost::asio::awaitable<Reply> as_task(shell::Invocation& call) {
  co_return Body(call);
}

// ----- dispatch --------------------------------------------------------------

using MainBody = Reply (*)(shell::Invocation&);
using TaskBody = boost::asio::awaitable<Reply> (*)(shell::Invocation&);

struct Command {
  std::string_view name;
  MainBody main = nullptr;  // runs inside the handler call
  TaskBody task = nullptr;  // runs as a task on the runtime
};

Reply answer_approval(shell::Invocation& call) {
  return answer_question(call, &AppState::pending_approval);
}
Reply answer_permission(shell::Invocation& call) {
  return answer_question(call, &AppState::pending_permission);
}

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

boost::asio::awaitable<void> run_task(TaskBody body, shell::Invocation call) {
  auto reply = co_await body(call);
  answer(call, std::move(reply));
}

}  // namespace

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
  if (command->main != nullptr) {
    answer(call, command->main(call));
    return true;
  }
  auto services = managed<BackendServices>(call, "app");
  if (!services) {
    call.responder.reject(services.error());
    return true;
  }
  (*services)->runtime->spawn(run_task(command->task, std::move(call)));
  return true;
}

shell::SetupHook make_setup_hook(BackendParts parts) {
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
    auto text = parts.credentials->read(kUnattendedPasswordEntry);
    if (!text) {
      log->warn("{}", text.error());
    } else if (*text) {
      if (auto hash = session::decode_password_hash(**text)) {
        stored.emplace(std::move(*hash));
      }
      wipe_text(**text);
    }
    auto [unattended, first_receiver] =
        runtime::Watch<std::optional<session::PasswordHash>>::create(std::move(stored));
    app.managed().manage(std::make_shared<Unattended>(std::move(unattended)));

    auto account = parts.restore_account(*folder);
    app.managed().manage<AccountService>(account);
    account->start_periodic_refresh([&app] {
      auto state = app.managed().get<AppState>();
      return state && is_sharing(*state);
    });
    return {};
  };
}

}  // namespace qerno::desktop
