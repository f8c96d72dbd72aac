// The application data folder on disk: it holds this computer's device key,
// the saved computers and the web view's stored data, so it belongs to its
// user alone. The shell makes it private before the web view touches it, and
// the backend's writers ("device.key", "computers.json") pass through the
// same rules before they use it.
//
//   if (auto ready = make_private_folder(folder); !ready) fail(ready.error().text);
//
// On POSIX these are rules over user and group IDs and mode bits
// (data_folder_posix.cpp). On Windows the folder lives in the user's profile
// and takes the access rules that it inherits from there
// (data_folder_win32.cpp). Plain file-system calls; safe from several threads.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#include <unistd.h>
#endif

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qerno::shell {

#ifdef _WIN32
// Windows names no owner: a new folder inherits the access rules of the
// folder it is made in (the user's roaming application data).
struct FolderOwner {};
#else
// The user a private folder is for: this process's user by default.
struct FolderOwner {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();  // the user's own group
};
#endif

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
//
// Windows: creates it with any missing parents, each inheriting the access
// rules of its parent; one that exists must be a folder. NotOwned and
// OthersCanWrite do not occur.
//
// POSIX:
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

#ifdef _WIN32
// This application's data folder: the user's roaming application data folder
// (FOLDERID_RoamingAppData) followed by `app_identifier`. Not created here.
// The failure is the system's error text.
std::expected<std::filesystem::path, std::string> roaming_data_folder(
    std::string_view app_identifier);
#endif

}  // namespace qerno::shell
