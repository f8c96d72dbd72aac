// POSIX file-system steps shared by the writers of the data folder ("device.key",
// "computers.json"). Errors are errno values. Safe from several threads.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace qerno::desktop::detail {

// Owns a file descriptor; closes it when it goes away.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  // Closes now: 0, or the errno of the close.
  int close();

 private:
  int fd_;
};

// Writes `bytes` to a new file named `prefix` + six random characters +
// `suffix` (owner-only, 0600), flushes it to disk and closes it: its path.
// Nothing is left behind on failure.
std::expected<std::string, int> write_temporary_file(std::string_view prefix,
                                                     std::string_view suffix,
                                                     std::string_view bytes);

// Flushes a folder's entries (a rename or link in it) to disk.
std::expected<void, int> sync_folder(const std::filesystem::path& folder);

}  // namespace qerno::desktop::detail
