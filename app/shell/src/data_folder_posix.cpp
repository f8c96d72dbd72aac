#include "qerno/shell/data_folder.h"

#include "qerno/runtime/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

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

// Room for one user or group entry: grown on ERANGE up to this.
constexpr std::size_t kFirstEntryBytes = 4096;
constexpr std::size_t kMaxEntryBytes = 1 << 20;

// Looks an entry up with a getpwuid_r-like call, growing its buffer as asked;
// `take` reads the entry while the buffer lives. Nothing when there is no
// entry or the lookup fails.
template <typename Entry, typename Lookup, typename Take>
auto look_up(Lookup lookup, Take take) -> std::optional<decltype(take(std::declval<Entry&>()))> {
  std::vector<char> buffer(kFirstEntryBytes);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kMaxEntryBytes) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) {
      return std::nullopt;
    }
    return take(entry);
  }
}

// The name of user `uid`, when it has an entry.
std::optional<std::string> user_name(uid_t uid) {
  return look_up<passwd>(
      [uid](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return ::getpwuid_r(uid, entry, buffer, size, found);
      },
      [](const passwd& entry) { return std::string(entry.pw_name); });
}

// Whether group `gid` is named `user` and lists no member but `user`.
bool group_is_only(gid_t gid, const std::string& user) {
  auto lookup = [gid](group* entry, char* buffer, std::size_t size, group** found) {
    return ::getgrgid_r(gid, entry, buffer, size, found);
  };
  auto only_user = [&user](const group& entry) {
    if (entry.gr_name != user) {
      return false;
    }
    for (char** member = entry.gr_mem; *member != nullptr; ++member) {
      if (*member != user) {
        return false;
      }
    }
    return true;
  };
  return look_up<group>(lookup, only_user).value_or(false);
}

// Whether `gid` is the private group of user `uid`: named after the user, with
// no listed member but the user (what a system that gives each user a group
// of their own makes). A group that others share, such as "users", or one
// that cannot be looked up, is not.
bool is_private_group(gid_t gid, uid_t uid) {
  const auto user = user_name(uid);
  return user && group_is_only(gid, *user);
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
  // 002 mask makes; it is the user's alone only when that group is private
  // to the user, not a primary group that others share.
  const bool others_in_group =
      (info.st_mode & S_IWGRP) != 0 &&
      (info.st_gid != owner.gid || !is_private_group(info.st_gid, owner.uid));
  if ((info.st_mode & S_IWOTH) != 0 || others_in_group) {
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
