/*
 * Gets bytes safely onto disk before they take their final name. write_temporary_file creates,
 * fills, flushes and closes a new file and returns its path, which the caller then puts in place.
 * sync_folder belongs after that step, since it flushes the folder entry the step made.
 */
#include "private_files_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qerno::desktop {

namespace detail {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int FileDescriptor::close() {
  // fd_ is -1 before the result is known, so the destructor cannot close the same number twice.
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

std::expected<std::string, int> write_temporary_file(std::string_view prefix,
                                                     std::string_view suffix,
                                                     std::string_view bytes) {
  std::string name = std::string(prefix) + "XXXXXX" + std::string(suffix);
  FileDescriptor fd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(errno);
  }
  int error = 0;
  while (!bytes.empty() && error == 0) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && ::fsync(fd.get()) != 0) {
    error = errno;
  }
  // Closes even after a failed write or flush, but the earlier errno wins over the close's result.
  if (const int closed = fd.close(); error == 0) {
    error = closed;
  }
  if (error != 0) {
    ::unlink(name.c_str());
    return std::unexpected(error);
  }
  return name;
}

std::expected<void, int> sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which means the current folder.
  FileDescriptor fd(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

}  // namespace detail
}  // namespace qerno::desktop
