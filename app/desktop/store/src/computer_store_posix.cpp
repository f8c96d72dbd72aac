// The saved-computers file on POSIX: read through one descriptor, replaced
// through a temporary file made with mkostemps and rename(2), the folder
// flushed after the move.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "computer_store_files.h"
#include "private_files_posix.h"
#include "qerno/runtime/log.h"

namespace qerno::desktop {
namespace {

constexpr std::string_view kLogTarget = "qerno_remote::computers";

std::string system_text(int error) {
  return std::generic_category().message(error);
}

std::chrono::system_clock::time_point last_written(const struct stat& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

struct FolderClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

namespace detail {

// The file's bytes, at most kMaxComputersFileBytes + 1 of them (one more than
// allowed tells a file that grew past the limit apart).
std::expected<std::string, LoadOutcome> read_computers_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  detail::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    return std::unexpected(errno == ENOENT ? LoadOutcome::Missing : LoadOutcome::CannotRead);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(LoadOutcome::Missing);
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(LoadOutcome::CannotRead);
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxComputersFileBytes) {
    return std::unexpected(LoadOutcome::TooLarge);
  }
  std::string text(kMaxComputersFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(LoadOutcome::CannotRead);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxComputersFileBytes) {
    return std::unexpected(LoadOutcome::TooLarge);
  }
  text.resize(got);
  return text;
}

// Replaces `path` with `text` through a uniquely named temporary file in the
// same folder; the temporary file is gone on every path. Once the file is in
// place the save is done: a failed folder flush is only logged.
std::expected<void, std::string> replace_computers_file(
    const std::filesystem::path& path, std::string_view text,
    const ComputerStore::FolderFlush& flush_folder) {
  const std::string prefix = path.string() + std::string(kTemporaryInfix);
  auto temp = detail::write_temporary_file(prefix, kTemporarySuffix, text);
  if (!temp) {
    return std::unexpected(system_text(temp.error()));
  }
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp->c_str());
    return std::unexpected(system_text(error));
  }
  // The rename reaches the disk only with its folder. The new list is in
  // place already, and the next save flushes the folder again.
  const std::filesystem::path folder = path.parent_path();
  int flushed = 0;
  if (flush_folder) {
    flushed = flush_folder(folder);
  } else if (auto synced = detail::sync_folder(folder); !synced) {
    flushed = synced.error();
  }
  if (flushed != 0) {
    runtime::logger(kLogTarget)
        ->warn("computers file saved, but its folder was not flushed: {}", system_text(flushed));
  }
  return {};
}

}  // namespace detail

std::size_t remove_stale_temporaries(const std::filesystem::path& path,
                                     std::chrono::system_clock::time_point now) {
  const std::string file = path.filename().string();
  const std::filesystem::path folder = path.parent_path();
  if (file.empty()) {
    return 0;
  }
  std::unique_ptr<DIR, FolderClose> dir(::opendir(folder.empty() ? "." : folder.c_str()));
  if (!dir) {
    return 0;
  }
  const int dir_fd = ::dirfd(dir.get());
  const uid_t me = ::geteuid();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (!detail::is_temporary_of(name, file)) {
      continue;
    }
    // The entry itself, never what a link points at.
    struct stat info {};
    if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != me || !detail::is_stale_temporary(last_written(info), now)) {
      continue;
    }
    if (::unlinkat(dir_fd, name, 0) == 0) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace qerno::desktop
