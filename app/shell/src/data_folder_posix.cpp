#include "qerno/shell/data_folder.h"

#include "qerno/runtime/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace qerno::shell {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kGroupAndOthersMode = 0077;

FolderError system_error(int error) {
  return FolderError{FolderError::Kind::System, std::generic_category().message(error)};
}

FolderError not_owned(const std::filesystem::path& folder) {
  return FolderError{FolderError::Kind::NotOwned,
                     fmt::format("the data folder {} belongs to another user", folder.string())};
}

// Creates each missing folder on the way to `folder` (itself included), 0700.
// 0, or the errno of the first that cannot be made.
int create_missing(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (part.empty() || part == "/") {
      continue;
    }
    if (::mkdir(partial.c_str(), kPrivateFolderMode) == 0) {
      continue;
    }
    const int error = errno;
    if (error != EEXIST) {
      return error;
    }
    struct stat info {};
    if (::stat(partial.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return ENOTDIR;
    }
  }
  return 0;
}

// Closes a descriptor when it goes away.
struct OpenFolder {
  int fd;
  explicit OpenFolder(int d) : fd(d) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

std::expected<void, FolderError> make_private_folder(const std::filesystem::path& folder,
                                                     const FolderOwner& owner) {
  if (const int error = create_missing(folder); error != 0) {
    return std::unexpected(system_error(error));
  }
  // A link is followed only when its owner could not have pointed it
  // elsewhere behind the user's back.
  struct stat link {};
  if (::lstat(folder.c_str(), &link) != 0) {
    return std::unexpected(system_error(errno));
  }
  if (S_ISLNK(link.st_mode) && link.st_uid != owner.uid) {
    return std::unexpected(not_owned(folder));
  }
  // Checked and narrowed through one descriptor, so both apply to the same folder.
  OpenFolder opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.fd < 0) {
    return std::unexpected(system_error(errno));
  }
  struct stat info {};
  if (::fstat(opened.fd, &info) != 0) {
    return std::unexpected(system_error(errno));
  }
  if (info.st_uid != owner.uid) {
    return std::unexpected(not_owned(folder));
  }
  // What another user could have put in it cannot be told apart from the
  // user's own. A group-writable folder of the user's own group is what a
  // 002 mask makes, and no one else is in that group.
  const bool group_is_others = info.st_gid != owner.gid;
  if ((info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && group_is_others)) {
    return std::unexpected(
        FolderError{FolderError::Kind::OthersCanWrite,
                    fmt::format("the data folder {} can be changed by other users (mode {:04o})",
                                folder.string(), info.st_mode & 07777)});
  }
  if ((info.st_mode & kGroupAndOthersMode) != 0) {
    const mode_t narrowed = info.st_mode & kPrivateFolderMode;
    if (::fchmod(opened.fd, narrowed) != 0) {
      return std::unexpected(system_error(errno));
    }
    runtime::logger("qerno_remote::data_folder")
        ->warn("the data folder {} was open to other users (mode {:04o}); it is now {:04o}",
               folder.string(), info.st_mode & 07777, narrowed);
  }
  return {};
}

}  // namespace qerno::shell
