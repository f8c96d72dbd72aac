// Host IDs that stay the same for a device key across runs of the relay,
// without any stored state: an ID is derived from the key, and only a clash
// with another key's ID moves a key to its next candidate.
#pragma once

#include <cstdint>

#include "qerno/relay/device_signing_key.h"

namespace qerno::relay_server::detail {

// Candidate `attempt` (0 first) of the nine-digit ID for key: a number from
// 100000000 to 999999999.
std::uint32_t derive_host_id(const proto::DevicePublicKey& key, std::uint32_t attempt);

}  // namespace qerno::relay_server::detail
