// Viewing another computer: connecting, the live connection's input, monitor
// and permission requests, disconnecting.
#include <sodium.h>

#include <utility>
#include <variant>

#include "command_bodies.h"
#include "qerno/desktop/texts.h"
#include "qerno/desktop/user_texts.h"
#include "qerno/desktop/viewer_events.h"
#include "qerno/proto/names.h"
#include "qerno/session/pairing_code.h"
#include "qerno/session/password.h"

namespace qerno::desktop::commands {
namespace {

// The live connection's link, or the text of why there is none.
std::expected<std::shared_ptr<ViewerLink>, std::string> live_link(AppState& state) {
  auto slot = lock_state(state.viewer);
  if (!slot) {
    return std::unexpected(std::move(slot.error()));
  }
  if (!**slot) {
    return std::unexpected(std::string(kNoConnectionText));
  }
  // Returns a copy of the shared pointer. The lock ends with this function, so callers use the
  // link without holding the slot, and the link lives on even if the slot is cleared meanwhile.
  return **slot;
}

// The common path for input, monitor and permission requests: find the live link, then post. Null
// tells the page that the post was accepted, not that the other computer has acted.
Reply send_viewer_command(AppState& state, LinkCommand command) {
  auto link = live_link(state);
  if (!link) {
    return std::unexpected(std::move(link.error()));
  }
  return null_or((*link)->post(std::move(command)));
}

struct SignInSecret {
  session::Secret secret;
  // Decides two things in connect: a wrong password from the store is deleted, and one that came
  // from there is not passed on to be remembered again.
  bool from_store = false;
  // A second copy of a password typed just now, needed because the dial consumes `secret`. It is
  // empty for stored passwords and pairing codes.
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

// Picks what to sign in with. Mode "password" with text uses that text, the same mode with an
// empty secret reads the entry saved for the host, and "code" uses a pairing code. Other modes are
// rejected.
std::expected<SignInSecret, std::string> choose_secret(CredentialStore& credentials,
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
    auto stored = credentials.credential_read(viewer_entry(host_id));
    if (!stored) {
      return std::unexpected(stored.error().message());
    }
    // A saved entry that breaks the password rules is treated as if none were saved. The entry
    // itself is not deleted here.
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
    // The code is used in its normalised form; text that cannot be normalised is rejected before
    // any dialling.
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
Reply forget_wrong_saved_password(shell::App& app, CredentialStore& credentials,
                                  SavedComputers& computers, std::uint32_t host_id) {
  // Ends in a rejection even when the clean-up succeeds, because the sign-in itself has failed.
  if (auto removed = credentials.credential_delete(viewer_entry(host_id)); !removed) {
    return std::unexpected(removed.error().message());
  }
  (void)computers.clear_saved_password(host_id);
  (void)app.emit(kComputersChanged, nullptr);
  return std::unexpected(std::string(kSavedPasswordGoneText));
}

}  // namespace

Reply send_input(const Backend& backend, shell::Invocation& call) {
  struct Args {
    UiInput event;
  };
  auto args = read_args<Args>(call, Field{"event", &Args::event});
  if (!args) {
    return std::unexpected(std::move(args.error()));
  }
  // The page's event is converted before the link is looked up, so a malformed one is rejected
  // with its own text even when there is no connection.
  auto input = to_input_event(args->event);
  if (!input) {
    return std::unexpected(std::move(input.error()));
  }
  return send_viewer_command(*backend.state, LinkInput{std::move(*input)});
}

Reply select_monitor(const Backend& backend, shell::Invocation& call) {
  struct Args {
    std::uint32_t index = 0;
  };
  auto args = read_args<Args>(call, Field{"index", &Args::index});
  if (!args) {
    return std::unexpected(std::move(args.error()));
  }
  return send_viewer_command(*backend.state, LinkSelectMonitor{args->index});
}

Reply request_permission(const Backend& backend, shell::Invocation& call) {
  struct Args {
    std::string kind;
  };
  auto args = read_args<Args>(call, Field{"kind", &Args::kind});
  if (!args) {
    return std::unexpected(std::move(args.error()));
  }
  bool elevated = false;
  // Just two kinds are accepted: "elevated" sets the flag and "control" leaves it false. Any other
  // text is rejected instead of being taken as control.
  if (args->kind == "elevated") {
    elevated = true;
  } else if (args->kind != "control") {
    return std::unexpected(std::string(kUnknownPermissionText));
  }
  return send_viewer_command(*backend.state, LinkRequestPermission{elevated});
}

// Asks the link to disconnect and does not empty the viewer slot itself. With no live connection
// the call is rejected, unlike stop_sharing, which answers null.
Reply disconnect(const Backend& backend, shell::Invocation&) {
  auto link = live_link(*backend.state);
  if (!link) {
    return std::unexpected(std::move(link.error()));
  }
  return null_or((*link)->disconnect());
}

boost::asio::awaitable<Reply> connect(const Backend& backend, shell::Invocation& call) {
  struct Args {
    std::string relay;
    std::string id;
    std::string mode;
    std::string secret;
    bool remember = false;
    std::shared_ptr<shell::FrameChannel> frames;
  };
  auto args = read_args<Args>(call, Field{"relay", &Args::relay}, Field{"id", &Args::id},
                              Field{"mode", &Args::mode}, Field{"secret", &Args::secret},
                              Field{"remember", &Args::remember}, Field{"frames", &Args::frames});
  wipe_argument(call, "secret");
  if (!args) {
    co_return std::unexpected(std::move(args.error()));
  }
  auto& state = *backend.state;
  auto& credentials = *backend.services->credentials;

  auto host_id = proto::parse_host_id(args->id);
  if (!host_id) {
    co_return std::unexpected(std::string(kBadIdText));
  }
  auto chosen = choose_secret(credentials, *host_id, args->mode, args->secret);
  // The chosen secret holds its own copy by now, so the argument's can go, whether or not the
  // choice succeeded.
  wipe_text(args->secret);
  if (!chosen) {
    co_return std::unexpected(chosen.error());
  }
  // An early check that saves a pointless dial when a connection is already open. It does not
  // reserve the slot, which is checked again after the dial.
  if (auto free = viewer_slot_free(state); !free) {
    co_return std::unexpected(free.error());
  }

  // Read before the dial, which moves the secret away. True for typed and stored passwords alike,
  // false for a pairing code.
  bool typed = std::holds_alternative<session::secret::Typed>(chosen->secret);
  // No lock is held across this wait, so other commands can use the viewer slot while the dial is
  // in progress.
  auto dialled =
      co_await backend.services->viewers->dial(args->relay, *host_id, std::move(chosen->secret));
  if (!dialled) {
    // The error is either a session error or a relay error; a null pointer here means the relay
    // one, which std::get below relies on. A wrong pairing code skips the password branch and gets
    // the general session text.
    const auto* session_error = std::get_if<session::SessionError>(&dialled.error());
    if (session_error != nullptr && session_error->is<session::SessionError::WrongSecret>() &&
        typed) {
      if (chosen->from_store) {
        co_return forget_wrong_saved_password(*call.app, credentials, *backend.computers, *host_id);
      }
      co_return std::unexpected(std::string(kWrongPasswordText));
    }
    co_return std::unexpected(
        session_error != nullptr
            ? session_error_text(*session_error)
            : connect_relay_error_text(std::get<relay::RelayError>(dialled.error())));
  }

  std::optional<session::secret::Typed> to_remember;
  // Only a password typed for this call qualifies: a stored one is saved already, and a code is
  // not a password. It is handed to the connection's start, after the dial has succeeded, and is
  // not saved here.
  if (args->remember && typed && !chosen->from_store) {
    to_remember = std::move(chosen->typed_password);
  }
  // The link goes into the slot before the connection starts, so commands can find it from then
  // on. The inner block ends the lock before start is called, which therefore runs without holding
  // the slot.
  auto link = std::make_shared<ViewerLink>();
  {
    auto slot = lock_state(state.viewer);
    if (!slot) {
      co_return std::unexpected(slot.error());
    }
    // A connection that another call opened meanwhile stays; this one closes.
    if (**slot) {
      co_return std::unexpected(std::string(kAlreadyConnectedText));
    }
    **slot = link;
  }
  (*dialled)->start(*call.app, link, std::move(args->frames), *host_id, std::move(to_remember));
  co_return Json(nullptr);
}

}  // namespace qerno::desktop::commands
