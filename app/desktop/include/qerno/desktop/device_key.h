// This computer's permanent identity: the Ed25519 signing key whose 32-byte
// seed is the whole content of "device.key" in the data folder.
//
// load_device_key reads the file, or creates it when it does not exist. The
// new file appears whole or not at all (written to a temporary file in the
// same folder, flushed, then linked into place), is readable by its owner
// only (0600), and is never replaced: when another process creates it first,
// its key is the one returned. No lock is taken; safe from several threads
// and processes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "qerno/relay/device_signing_key.h"
#include "qerno/session/random.h"

namespace qerno::desktop {

inline constexpr std::string_view kDeviceKeyFile = "device.key";
inline constexpr std::string_view kDeviceKeyCorruptText = "Cihaz anahtarı bozuk.";

// The key from `folder`/"device.key": exactly kSeedBytes bytes are the seed;
// another length fails with kDeviceKeyCorruptText and leaves the file alone.
// A missing file is created with a seed from `random` (the folder too, when
// missing). Any other failure to read is the system's error text, and nothing
// is written.
std::expected<relay::DeviceSigningKey, std::string> load_device_key(
    const std::filesystem::path& folder, const session::RandomSource& random = session::os_random);

}  // namespace qerno::desktop
