// What the command bodies share: the backend's parts, resolved once where a
// call enters; the reading of a command's arguments into one struct; and the
// bodies of the 25 commands by area. Private to the command handler.
//
//   struct Args { std::string relay; bool view_only = false; };
//   auto args = read_args<Args>(call, Field{"relay", &Args::relay},
//                               Field{"viewOnly", &Args::view_only});
//   if (!args) return std::unexpected(std::move(args.error()));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "qerno/desktop/app_state.h"
#include "qerno/desktop/command_args.h"
#include "qerno/desktop/commands.h"
#include "qerno/desktop/services.h"
#include "qerno/shell/frame_channel.h"
#include "qerno/shell/invocation.h"

namespace qerno::desktop::commands {

using Json = nlohmann::json;
using Reply = std::expected<Json, std::string>;

// Everything a command may use, held for as long as the call runs.
struct Backend {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Unattended> unattended;
  std::shared_ptr<SavedComputers> computers;
  std::shared_ptr<AccountService> account;
  std::shared_ptr<BackendServices> services;
};

// The backend's parts from the shell's registry, or the rejection text that
// names the first one missing.
std::expected<Backend, std::string> resolve_backend(const shell::Invocation& call);

// One argument: its key in the page's object and the member it is read into.
// The member's type picks the reading (ArgReader's, or a frame channel).
template <class Args, class T>
struct Field {
  std::string_view key;
  T Args::*member;
};

template <class T>
std::expected<T, std::string> read_value(const shell::Invocation& call, std::string_view key) {
  ArgReader reader(call.command, call.args);
  if constexpr (std::is_same_v<T, std::string>) {
    return reader.text(key);
  } else if constexpr (std::is_same_v<T, bool>) {
    return reader.flag(key);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return reader.number32(key);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return reader.optional_text(key);
  } else if constexpr (std::is_same_v<T, UiInput>) {
    return reader.input_event(key);
  } else {
    static_assert(std::is_same_v<T, std::shared_ptr<shell::FrameChannel>>);
    return shell::read_frame_channel(call, key);
  }
}

// The arguments in the order given; the first that cannot be read rejects
// the call with its text.
template <class Args, class... T>
std::expected<Args, std::string> read_args(const shell::Invocation& call,
                                           Field<Args, T>... fields) {
  Args args{};
  std::optional<std::string> failure;
  auto read_one = [&]<class U>(const Field<Args, U>& field) {
    if (failure) {
      return;
    }
    auto value = read_value<U>(call, field.key);
    if (!value) {
      failure = std::move(value.error());
      return;
    }
    args.*field.member = std::move(*value);
  };
  (read_one(fields), ...);
  if (failure) {
    return std::unexpected(std::move(*failure));
  }
  return args;
}

void wipe_text(std::string& text);

// Overwrites a secret that the page sent, where the call keeps it: the call
// outlives the command's own copy.
void wipe_argument(shell::Invocation& call, std::string_view key);

Reply null_or(std::expected<void, std::string> done);

using MainBody = Reply (*)(const Backend&, shell::Invocation&);
using TaskBody = boost::asio::awaitable<Reply> (*)(const Backend&, shell::Invocation&);

// ----- sharing -----
Reply start_sharing(const Backend& backend, shell::Invocation& call);
Reply stop_sharing(const Backend& backend, shell::Invocation& call);
Reply end_session(const Backend& backend, shell::Invocation& call);
Reply answer_approval(const Backend& backend, shell::Invocation& call);
Reply answer_permission(const Backend& backend, shell::Invocation& call);

// ----- unattended password -----
Reply password_status(const Backend& backend, shell::Invocation& call);
Reply set_password(const Backend& backend, shell::Invocation& call);
Reply clear_password(const Backend& backend, shell::Invocation& call);
Reply reenable_password(const Backend& backend, shell::Invocation& call);

// ----- saved computers -----
Reply list_computers(const Backend& backend, shell::Invocation& call);
Reply set_favorite(const Backend& backend, shell::Invocation& call);
Reply set_nickname(const Backend& backend, shell::Invocation& call);
Reply forget_password(const Backend& backend, shell::Invocation& call);
Reply remove_computer(const Backend& backend, shell::Invocation& call);

// ----- viewer -----
Reply send_input(const Backend& backend, shell::Invocation& call);
Reply select_monitor(const Backend& backend, shell::Invocation& call);
Reply request_permission(const Backend& backend, shell::Invocation& call);
Reply disconnect(const Backend& backend, shell::Invocation& call);
boost::asio::awaitable<Reply> connect(const Backend& backend, shell::Invocation& call);

// ----- account -----
boost::asio::awaitable<Reply> set_device_name(const Backend& backend, shell::Invocation& call);
boost::asio::awaitable<Reply> account_status(const Backend& backend, shell::Invocation& call);
boost::asio::awaitable<Reply> account_sign_in(const Backend& backend, shell::Invocation& call);
boost::asio::awaitable<Reply> account_sign_up(const Backend& backend, shell::Invocation& call);
boost::asio::awaitable<Reply> account_sign_out(const Backend& backend, shell::Invocation& call);
boost::asio::awaitable<Reply> account_devices(const Backend& backend, shell::Invocation& call);

}  // namespace qerno::desktop::commands
