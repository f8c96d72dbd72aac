// The Windows credential store: generic credentials of the Credential
// Manager (CredReadW, CredWriteW, CredDeleteW) in the user's own set, kept
// on this computer (CRED_PERSIST_LOCAL_MACHINE). An entry is the credential
// whose target name is kCredentialService, "/", and the entry name; its
// blob holds the entry's text as UTF-8 bytes, its user name the entry name.
//
// Windows refuses a blob over kMaxCredentialBytes; the check is made here
// before the store is asked, so the refusal is the same wherever the store
// does not enforce it itself. The store is never unreachable: every failure
// is the operation's own. The blob of a read is wiped before the store's copy is
// freed. Safe from several threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qerno/desktop/credential_store.h"

namespace qerno::desktop {

// CRED_MAX_CREDENTIAL_BLOB_SIZE of the current Windows headers (5 * 512
// bytes); the mingw-w64 headers still carry the older 512.
inline constexpr std::size_t kMaxCredentialBytes = 5 * 512;

// The text of a write refused for its size: "{size} bytes ...".
std::string credential_too_long_text(std::size_t size);

class WindowsCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> credential_read(
      std::string_view entry) override;
  std::expected<void, CredentialError> credential_write(std::string_view entry,
                                                        std::string_view text) override;
  std::expected<void, CredentialError> credential_delete(std::string_view entry) override;

  // The credential's target name of an entry: "{service}/{entry}".
  static std::string target_name(std::string_view service, std::string_view entry);
};

}  // namespace qerno::desktop
