// The unattended password: its status, setting, clearing and re-enabling.
#include <utility>

#include "command_bodies.h"
#include "qerno/desktop/texts.h"
#include "qerno/session/password.h"

namespace qerno::desktop::commands {

Reply password_status(const Backend& backend, shell::Invocation&) {
  // Reports whether the watch holds a hash at this moment; the credential store is not read.
  return Json(backend.unattended->sender.get().has_value());
}

Reply set_password(const Backend& backend, shell::Invocation& call) {
  struct Args {
    std::string password;
  };
  auto args = read_args<Args>(call, Field{"password", &Args::password});
  // Done before the error check, so the call's copy is cleared on both paths.
  wipe_argument(call, "password");
  if (!args) {
    return std::unexpected(std::move(args.error()));
  }
  auto& password = args->password;
  auto checked = session::check_password(password);
  if (!checked) {
    wipe_text(password);
    return std::unexpected(password_error_text(checked.error()));
  }
  // The hash is made from the string that check_password returned, not from the raw input, so a
  // later comparison must put its input through the same check. Both strings are wiped as soon as
  // the hash exists.
  auto hash = session::hash_password(*checked);
  wipe_text(*checked);
  wipe_text(password);
  auto stored = session::encode_password_hash(hash);
  auto written = backend.services->credentials->credential_write(kUnattendedPasswordEntry, stored);
  wipe_text(stored);
  if (!written) {
    return std::unexpected(written.error().message());
  }
  // Published only after the write succeeded. If the write fails, the running program keeps the
  // old password, in step with what the next start will load.
  backend.unattended->sender.send(std::optional<session::PasswordHash>(std::move(hash)));
  return Json(nullptr);
}

Reply clear_password(const Backend& backend, shell::Invocation&) {
  // The stored entry goes first, for the same reason: a failed delete leaves the published hash in
  // place.
  if (auto removed = backend.services->credentials->credential_delete(kUnattendedPasswordEntry);
      !removed) {
    return std::unexpected(removed.error().message());
  }
  backend.unattended->sender.send(std::nullopt);
  return Json(nullptr);
}

Reply reenable_password(const Backend& backend, shell::Invocation&) {
  // Marks the watch as changed while its value stays the same; neither the hash nor the stored
  // entry is touched.
  backend.unattended->sender.mark_changed();
  return Json(nullptr);
}

}  // namespace qerno::desktop::commands
