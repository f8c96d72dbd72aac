/*
 * Helpers over any CredentialStore: they name a computer's entry, word errors for the user, and
 * read or write a password, where reading also checks what the store returned.
 */
#include "qerno/desktop/credential_store.h"

#include <fmt/format.h>
#include <sodium.h>

#include "qerno/desktop/user_texts.h"
#include "qerno/session/password.h"

namespace qerno::desktop {
namespace {

// Zeroes the bytes before clear(), which only resets the length and would leave them in memory.
void wipe(std::string& text) {
  sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace

std::string viewer_entry(std::uint32_t id) {
  return fmt::format("viewer-{}", id);
}

std::string CredentialError::message() const {
  switch (kind) {
    case Kind::Unreachable:
      return std::string(kKeyringUnreachablePrefix) + detail;
    case Kind::ReadFailed:
      return std::string(kKeyringReadFailedPrefix) + detail;
    case Kind::WriteFailed:
      return std::string(kKeyringWriteFailedPrefix) + detail;
    case Kind::DeleteFailed:
      return std::string(kKeyringDeleteFailedPrefix) + detail;
  }
  return detail;
}

// Store errors and a missing entry pass through unchanged. Text that check_password refuses is
// wiped and reported as missing, not as an error.
std::expected<std::optional<std::string>, CredentialError> credential_read_secret(
    CredentialStore& store, std::string_view entry) {
  auto text = store.credential_read(entry);
  if (!text || !*text) {
    return text;
  }
  auto checked = session::check_password(**text);
  if (!checked) {
    wipe(**text);
    return std::optional<std::string>();
  }
  // Only the verdict was needed; the password returned by the check is a second copy.
  wipe(*checked);
  return text;
}

std::expected<void, CredentialError> credential_write_secret(CredentialStore& store,
                                                             std::string_view entry,
                                                             std::string_view password) {
  return store.credential_write(entry, password);
}

}  // namespace qerno::desktop
