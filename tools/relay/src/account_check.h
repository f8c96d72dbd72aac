// Verification of an account assertion as the relay does it: the reader's
// checks of form and claims, then the account service's Ed25519 signature
// over the payload part exactly as it appears in the text (the characters
// before the first full stop), then the expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "qerno/relay/assertion.h"
#include "qerno/relay/device_signing_key.h"

namespace qerno::relay_server::detail {

std::optional<relay::AssertionClaims> verify_assertion(std::string_view text,
                                                       const proto::DevicePublicKey& account_key,
                                                       std::uint64_t unix_now);

}  // namespace qerno::relay_server::detail
