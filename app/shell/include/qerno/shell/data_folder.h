// The application data folder on disk: it holds this computer's device key,
// the saved computers and the web view's stored data, so it belongs to its
// user alone. The shell makes it private before the web view touches it, and
// the backend's writers ("device.key", "computers.json") pass through the
// same rules before they use it.
//
//   if (auto ready = make_private_folder(folder); !ready) fail(ready.error().text);
//
// These are the POSIX rules, over user and group IDs and mode bits
// (data_folder_posix.cpp). Plain file-system calls; safe from several threads.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <string>

namespace qerno::shell {

// The user a private folder is for: this process's user by default.
struct FolderOwner {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();  // the user's own group
};

// Why a folder cannot serve as a private folder.
struct FolderError {
  enum class Kind {
    System,          // it cannot be made or opened; `text` is the system's error text
    NotOwned,        // it (or the link to it) belongs to another user
    OthersCanWrite,  // another user can put things in it
  };
  Kind kind;
  // The system's error text ("Not a directory"), or a sentence that names the
  // folder and what is wrong with it.
  std::string text;
};

// Makes `folder` a private folder of `owner`.
// - Missing: creates it, with any missing parents, each new one 0700.
// - Present: it must be a folder (a link to one counts only when the link is
//   the owner's too) that the owner owns and that no other user can write:
//   never by others, by the group only when it is the owner's own group and
//   private to the owner (named after the user, with no other member; a
//   shared group such as "users" is others). A wider mode than 0700 is then
//   narrowed to 0700, with a warning in the log.
// Parents that exist are left as they are.
std::expected<void, FolderError> make_private_folder(const std::filesystem::path& folder,
                                                     const FolderOwner& owner = {});

}  // namespace qerno::shell
