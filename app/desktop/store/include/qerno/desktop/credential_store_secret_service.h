// The Linux credential store: the freedesktop Secret Service (GNOME Keyring,
// KWallet, ...) through libsecret. An entry is the one item whose attributes
// "service" and "entry" hold the two names; new items go to the default
// collection. Every operation connects afresh to the service on the session
// bus; a missing bus or service is Unreachable.
//
// Every call blocks on the bus and may wait for the store to be unlocked; an
// entry that stays locked (the user dismissed the unlock) is a failure of
// reading or deleting, never a missing entry.
// Safe from several threads.
#pragma once

#include "qerno/desktop/credential_store.h"

namespace qerno::desktop {

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> credential_read(
      std::string_view entry) override;
  std::expected<void, CredentialError> credential_write(std::string_view entry,
                                                        std::string_view text) override;
  std::expected<void, CredentialError> credential_delete(std::string_view entry) override;
};

}  // namespace qerno::desktop
