#include "qerno/desktop/device_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "private_files.h"
#include "qerno/desktop/data_folder.h"

namespace qerno::desktop {
namespace {

using relay::kSeedBytes;

// One byte more than a key: enough to tell a longer file apart.
constexpr std::size_t kReadCap = kSeedBytes + 1;

std::string system_text(int error) {
  return std::generic_category().message(error);
}

// A seed buffer that is wiped when it goes away.
struct SeedBuffer {
  std::array<std::uint8_t, kReadCap> bytes{};
  std::size_t size = 0;
  ~SeedBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
};

enum class ReadResult { Read, Missing };

// Reads at most kReadCap bytes of the file into `out`; the errno on failure.
std::expected<ReadResult, int> read_capped(const std::filesystem::path& file, SeedBuffer& out) {
  detail::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      return ReadResult::Missing;
    }
    return std::unexpected(errno);
  }
  out.size = 0;
  while (out.size < out.bytes.size()) {
    const ssize_t n = ::read(fd.get(), out.bytes.data() + out.size, out.bytes.size() - out.size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    if (n == 0) {
      break;
    }
    out.size += static_cast<std::size_t>(n);
  }
  return ReadResult::Read;
}

std::expected<relay::DeviceSigningKey, std::string> key_from(const SeedBuffer& buffer) {
  if (buffer.size != kSeedBytes) {
    return std::unexpected(std::string(kDeviceKeyCorruptText));
  }
  return relay::DeviceSigningKey::from_seed(
      std::span<const std::uint8_t, kSeedBytes>(buffer.bytes.data(), kSeedBytes));
}

enum class Created { Linked, AlreadyThere };

// Writes the seed to a new temporary file beside `file` (0600), flushes it,
// and links it to `file`; AlreadyThere when `file` appeared meanwhile. The
// temporary name is removed on every path. The errno on failure.
std::expected<Created, int> create_key_file(const std::filesystem::path& file,
                                            std::span<const std::uint8_t, kSeedBytes> seed) {
  auto temp = detail::write_temporary_file(
      file.string() + ".", "",
      std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  if (!temp) {
    return std::unexpected(temp.error());
  }
  const int linked = ::link(temp->c_str(), file.c_str()) == 0 ? 0 : errno;
  ::unlink(temp->c_str());
  if (linked == EEXIST) {
    return Created::AlreadyThere;
  }
  if (linked != 0) {
    return std::unexpected(linked);
  }
  // Best effort: the key is whole either way; this makes its name durable.
  (void)detail::sync_folder(file.parent_path());
  return Created::Linked;
}

}  // namespace

std::expected<relay::DeviceSigningKey, std::string> load_device_key(
    const std::filesystem::path& folder, const session::RandomSource& random) {
  const auto file = folder / kDeviceKeyFile;
  SeedBuffer buffer;
  auto read = read_capped(file, buffer);
  if (!read) {
    return std::unexpected(system_text(read.error()));
  }
  if (*read == ReadResult::Read) {
    return key_from(buffer);
  }

  SeedBuffer seed;
  seed.size = kSeedBytes;
  random(std::span<std::uint8_t>(seed.bytes.data(), kSeedBytes));
  const std::span<const std::uint8_t, kSeedBytes> seed_bytes(seed.bytes.data(), kSeedBytes);
  auto key = relay::DeviceSigningKey::from_seed(seed_bytes);

  if (auto made = create_private_folders(folder); !made) {
    return std::unexpected(made.error());
  }
  auto created = create_key_file(file, seed_bytes);
  if (!created) {
    return std::unexpected(system_text(created.error()));
  }
  if (*created == Created::Linked) {
    return key;
  }
  // Another start created the key first: its key is this computer's identity.
  read = read_capped(file, buffer);
  if (!read) {
    return std::unexpected(system_text(read.error()));
  }
  if (*read == ReadResult::Missing) {
    return std::unexpected(system_text(ENOENT));
  }
  return key_from(buffer);
}

}  // namespace qerno::desktop
