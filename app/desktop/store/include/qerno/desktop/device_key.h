// This computer's permanent identity: the Ed25519 signing key whose 32-byte
// seed is the whole content of "device.key" in the data folder.
//
// load_device_key reads the file, or creates it when it does not exist. The
// key is taken only from a private data folder of the user (see
// shell::make_private_folder) and only from a regular file, opened without
// following a link (and on POSIX, one that the user owns, opened without
// waiting on a FIFO): a key someone else put there is refused, never
// adopted. The new file appears whole or not at all (written to a temporary
// file in the same folder, flushed, then linked or, on Windows, moved into
// place without replacing), is readable by its owner only (POSIX: 0600;
// Windows: the rules it inherits from the user's data folder), and is never
// replaced: when another process creates it first, its key is the one
// returned. No lock is taken; safe from several threads and processes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "qerno/desktop/user_texts.h"
#include "qerno/relay/device_signing_key.h"
#include "qerno/session/random.h"
#include "qerno/shell/data_folder.h"

namespace qerno::desktop {

inline constexpr std::string_view kDeviceKeyFile = "device.key";

// The key from `folder`/"device.key": exactly kSeedBytes bytes are the seed;
// another length fails with kDeviceKeyCorruptText and leaves the file alone.
// A missing file is created with a seed from `random` (the folder too, when
// missing). A folder that is not `owner`'s alone fails with its refusal text;
// anything but a regular file of `owner`'s at the name fails with
// kDeviceKeyNotAFileText or kDeviceKeyNotOwnedText, except where the system
// itself fails to open or read it (a folder there: "Is a directory", on
// Windows the text of ERROR_ACCESS_DENIED; a socket: "No such device or
// address"). Any other failure to read is the system's error text (on
// Windows, a key another program holds locked: ERROR_SHARING_VIOLATION's).
// No key is written on any failure.
std::expected<relay::DeviceSigningKey, std::string> load_device_key(
    const std::filesystem::path& folder, const session::RandomSource& random = session::os_random,
    const shell::FolderOwner& owner = {});

}  // namespace qerno::desktop
