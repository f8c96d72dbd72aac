// The Linux credential store: the freedesktop Secret Service (GNOME Keyring,
// KWallet, ...) through libsecret. An entry is the one item whose attributes
// "service" and "entry" hold the two names; new items go to the default
// collection. Opening an entry connects afresh to the service on the session
// bus; a missing bus or service is a failure to open.
//
// Every call blocks on the bus and may wait for the store to be unlocked; an
// entry that stays locked (the user dismissed the unlock) is a failure of
// reading or deleting, never a missing entry.
// Safe from several threads.
#pragma once

#include "qerno/desktop/credential_store.h"

namespace qerno::desktop {

class SecretServiceBackend final : public CredentialBackend {
 public:
  std::expected<std::unique_ptr<CredentialEntry>, std::string> open(
      std::string_view service, std::string_view entry) override;
};

}  // namespace qerno::desktop
