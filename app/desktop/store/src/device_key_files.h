// The file-system steps of "device.key", one source per platform
// (device_key_posix.cpp; win32/src/device_key_win32.cpp). Failures are the
// texts load_device_key reports.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "qerno/relay/device_signing_key.h"
#include "qerno/shell/data_folder.h"

namespace qerno::desktop::detail {

// One byte more than a key: enough to tell a longer file apart.
inline constexpr std::size_t kKeyReadCap = relay::kSeedBytes + 1;

// A seed buffer that is wiped when it goes away.
struct SeedBuffer {
  std::array<std::uint8_t, kKeyReadCap> bytes{};
  std::size_t size = 0;
  SeedBuffer() = default;
  SeedBuffer(const SeedBuffer&) = delete;
  SeedBuffer& operator=(const SeedBuffer&) = delete;
  ~SeedBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
};

enum class KeyRead { Read, Missing };

// Reads at most kKeyReadCap bytes of `file` into `out`, taking it only as a
// regular file (of `owner`'s, where the platform names owners), never
// through a link and never waiting on a FIFO or device. Missing when there
// is no file of that name.
std::expected<KeyRead, std::string> read_key_file(const std::filesystem::path& file,
                                                  const shell::FolderOwner& owner, SeedBuffer& out);

// The system's text for a file that is not there.
std::string missing_file_text();

enum class KeyCreated { Created, AlreadyThere };

// Puts `seed` at `file`, whole or not at all (a temporary file beside it,
// flushed, then put in place) and never over a file that is there:
// AlreadyThere when `file` appeared meanwhile. The temporary file is gone on
// every path.
std::expected<KeyCreated, std::string> create_key_file(
    const std::filesystem::path& file, std::span<const std::uint8_t, relay::kSeedBytes> seed);

}  // namespace qerno::desktop::detail
