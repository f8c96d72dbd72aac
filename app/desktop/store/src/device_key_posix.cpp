// "device.key" on POSIX: read through a descriptor opened with O_NOFOLLOW and
// O_NONBLOCK, created by linking a flushed temporary file into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "device_key_files.h"
#include "private_files_posix.h"
#include "qerno/desktop/device_key.h"

namespace qerno::desktop::detail {
namespace {

std::string system_text(int error) {
  return std::generic_category().message(error);
}

}  // namespace

std::expected<KeyRead, std::string> read_key_file(const std::filesystem::path& file,
                                                  const shell::FolderOwner& owner,
                                                  SeedBuffer& out) {
  FileDescriptor fd(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    switch (errno) {
      case ENOENT:
        return KeyRead::Missing;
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
  if (info.st_uid != owner.uid) {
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
  return KeyRead::Read;
}

std::string missing_file_text() {
  return system_text(ENOENT);
}

// The seed goes to a new temporary file beside `file` (0600), is flushed, and
// the file is linked to `file`: link(2) never replaces a name that exists.
std::expected<KeyCreated, std::string> create_key_file(
    const std::filesystem::path& file, std::span<const std::uint8_t, relay::kSeedBytes> seed) {
  auto temp = write_temporary_file(
      file.string() + ".", "",
      std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  if (!temp) {
    return std::unexpected(system_text(temp.error()));
  }
  const int linked = ::link(temp->c_str(), file.c_str()) == 0 ? 0 : errno;
  ::unlink(temp->c_str());
  if (linked == EEXIST) {
    return KeyCreated::AlreadyThere;
  }
  if (linked != 0) {
    return std::unexpected(system_text(linked));
  }
  // Best effort: the key is whole either way; this makes its name durable.
  (void)sync_folder(file.parent_path());
  return KeyCreated::Created;
}

}  // namespace qerno::desktop::detail
