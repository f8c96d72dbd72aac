#include "qerno/desktop/device_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "private_files.h"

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

// Reads at most kReadCap bytes of the file into `out`, taking it only as a
// regular file of `owner`'s: never through a link (O_NOFOLLOW), never waiting
// for a FIFO's writer (O_NONBLOCK). The failure is the text to report.
std::expected<ReadResult, std::string> read_capped(const std::filesystem::path& file, uid_t owner,
                                                   SeedBuffer& out) {
  detail::FileDescriptor fd(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    switch (errno) {
      case ENOENT:
        return ReadResult::Missing;
      case ELOOP:  // a link
        return std::unexpected(std::string(kDeviceKeyNotAFileText));
      default:
        return std::unexpected(system_text(errno));
    }
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(system_text(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(system_text(EISDIR));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(std::string(kDeviceKeyNotAFileText));
  }
  if (info.st_uid != owner) {
    return std::unexpected(std::string(kDeviceKeyNotOwnedText));
  }
  out.size = 0;
  while (out.size < out.bytes.size()) {
    const ssize_t n = ::read(fd.get(), out.bytes.data() + out.size, out.bytes.size() - out.size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(system_text(errno));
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
    const std::filesystem::path& folder, const session::RandomSource& random,
    const shell::FolderOwner& owner) {
  // Made first when missing: the key is read only from a folder that no one
  // else could have put a file in.
  if (auto ready = shell::make_private_folder(folder, owner); !ready) {
    return std::unexpected(ready.error().text);
  }
  const auto file = folder / kDeviceKeyFile;
  SeedBuffer buffer;
  auto read = read_capped(file, owner.uid, buffer);
  if (!read) {
    return std::unexpected(read.error());
  }
  if (*read == ReadResult::Read) {
    return key_from(buffer);
  }

  SeedBuffer seed;
  seed.size = kSeedBytes;
  random(std::span<std::uint8_t>(seed.bytes.data(), kSeedBytes));
  const std::span<const std::uint8_t, kSeedBytes> seed_bytes(seed.bytes.data(), kSeedBytes);
  auto key = relay::DeviceSigningKey::from_seed(seed_bytes);

  auto created = create_key_file(file, seed_bytes);
  if (!created) {
    return std::unexpected(system_text(created.error()));
  }
  if (*created == Created::Linked) {
    return key;
  }
  // Another start created the key first: its key is this computer's identity.
  read = read_capped(file, owner.uid, buffer);
  if (!read) {
    return std::unexpected(read.error());
  }
  if (*read == ReadResult::Missing) {
    return std::unexpected(system_text(ENOENT));
  }
  return key_from(buffer);
}

}  // namespace qerno::desktop
