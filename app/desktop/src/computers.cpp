#include "qerno/desktop/computers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "private_files.h"
#include "qerno/runtime/log.h"
#include "qerno/shell/data_folder.h"

namespace qerno::desktop {
namespace {

constexpr std::string_view kLogTarget = "qerno_remote::computers";

std::string system_text(int error) {
  return std::generic_category().message(error);
}

StoreError save_failed(int error) {
  return StoreError{StoreError::Kind::SaveFailed, system_text(error)};
}

// The file's bytes, at most kMaxComputersFileBytes + 1 of them (one more than
// allowed tells a file that grew past the limit apart).
std::expected<std::string, LoadOutcome> read_file(const std::filesystem::path& path) {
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

// The temporary file of a save of "name" is "name" + kTemporaryInfix + the
// six random letters or digits of write_temporary_file + kTemporarySuffix.
constexpr std::string_view kTemporaryInfix = ".";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryRandomChars = 6;

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_temporary_of(std::string_view name, std::string_view file) {
  const std::size_t random_at = file.size() + kTemporaryInfix.size();
  if (name.size() != random_at + kTemporaryRandomChars + kTemporarySuffix.size() ||
      !name.starts_with(file) ||
      name.substr(file.size(), kTemporaryInfix.size()) != kTemporaryInfix ||
      !name.ends_with(kTemporarySuffix)) {
    return false;
  }
  const std::string_view random = name.substr(random_at, kTemporaryRandomChars);
  return std::all_of(random.begin(), random.end(), is_letter_or_digit);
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

// Replaces `path` with `text` through a uniquely named temporary file in the
// same folder; the temporary file is gone on every path. The errno on
// failure; 0 once the file is in place (a failed folder flush is logged).
int replace_file(const std::filesystem::path& path, std::string_view text,
                 const ComputerStore::FolderFlush& flush_folder) {
  const std::string prefix = path.string() + std::string(kTemporaryInfix);
  auto temp = detail::write_temporary_file(prefix, kTemporarySuffix, text);
  if (!temp) {
    return temp.error();
  }
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp->c_str());
    return error;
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
  return 0;
}

}  // namespace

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
    if (!is_temporary_of(name, file)) {
      continue;
    }
    // The entry itself, never what a link points at.
    struct stat info {};
    if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != me || last_written(info) > now - kStaleTemporaryAge) {
      continue;
    }
    if (::unlinkat(dir_fd, name, 0) == 0) {
      ++removed;
    }
  }
  return removed;
}

std::string StoreError::message() const {
  switch (kind) {
    case Kind::InvalidId:
      return "geçersiz ID";
    case Kind::NotListed:
      return "Bu bilgisayar listede yok.";
    case Kind::SaveFailed:
      return "Liste kaydedilemedi: " + detail;
  }
  return detail;
}

ComputerStore ComputerStore::load(std::filesystem::path path) {
  LoadOutcome ignored;
  return load(std::move(path), ignored);
}

ComputerStore ComputerStore::load(std::filesystem::path path, LoadOutcome& outcome) {
  ComputerStore store(std::move(path));
  remove_stale_temporaries(store.path_, std::chrono::system_clock::now());
  auto text = read_file(store.path_);
  if (!text) {
    outcome = text.error();
  } else if (auto list = decode_computers_file(*text)) {
    outcome = LoadOutcome::Read;
    store.computers_ = std::move(*list);
  } else {
    outcome = LoadOutcome::Unreadable;
  }
  if (outcome == LoadOutcome::TooLarge) {
    runtime::logger(kLogTarget)->warn("computers file is too large, ignoring it");
  } else if (outcome == LoadOutcome::Unreadable) {
    runtime::logger(kLogTarget)->warn("computers file is unreadable, starting with an empty list");
  }
  return store;
}

Computer* ComputerStore::find(std::uint32_t id) {
  auto it = std::find_if(computers_.begin(), computers_.end(),
                         [id](const Computer& c) { return c.id == id; });
  return it == computers_.end() ? nullptr : &*it;
}

std::expected<void, StoreError> ComputerStore::save() {
  const std::string text = encode_computers_file(computers_);
  if (path_.has_parent_path()) {
    if (auto made = shell::make_private_folder(path_.parent_path()); !made) {
      return std::unexpected(StoreError{StoreError::Kind::SaveFailed, made.error().text});
    }
  }
  if (const int error = replace_file(path_, text, flush_folder_); error != 0) {
    return std::unexpected(save_failed(error));
  }
  return {};
}

void ComputerStore::normalize() {
  normalize_computers(computers_);
}

std::expected<void, StoreError> ComputerStore::record_connection(std::uint32_t id,
                                                                 std::string_view name,
                                                                 std::string_view os,
                                                                 std::uint64_t now,
                                                                 Remembered remembered) {
  if (!is_saved_computer_id(id)) {
    return std::unexpected(StoreError{StoreError::Kind::InvalidId, {}});
  }
  Computer computer;
  if (auto it = std::find_if(computers_.begin(), computers_.end(),
                             [id](const Computer& c) { return c.id == id; });
      it != computers_.end()) {
    computer = std::move(*it);
    computers_.erase(it);
  }
  computer.id = id;
  computer.name = cut_and_trim(name, kMaxComputerTextChars);
  computer.os = cut_and_trim(os, kMaxComputerTextChars);
  computer.last_connected = now;
  if (remembered == Remembered::Yes) {
    computer.favorite = true;
    computer.saved_password = true;
  }
  computers_.insert(computers_.begin(), std::move(computer));
  normalize();
  return save();
}

std::expected<void, StoreError> ComputerStore::set_nickname(std::uint32_t id,
                                                            std::string_view nickname) {
  std::string cleaned = cut_and_trim(nickname, kMaxNicknameChars);
  Computer* computer = find(id);
  if (computer == nullptr) {
    return std::unexpected(StoreError{StoreError::Kind::NotListed, {}});
  }
  if (cleaned.empty()) {
    computer->nickname.reset();
  } else {
    computer->nickname = std::move(cleaned);
  }
  return save();
}

std::expected<void, StoreError> ComputerStore::set_saved_password(std::uint32_t id, bool saved) {
  Computer* computer = find(id);
  if (computer == nullptr) {
    return std::unexpected(StoreError{StoreError::Kind::NotListed, {}});
  }
  computer->saved_password = saved;
  if (saved) {
    computer->favorite = true;
  }
  return save();
}

std::expected<std::optional<Computer>, StoreError> ComputerStore::remove(std::uint32_t id) {
  auto it = std::find_if(computers_.begin(), computers_.end(),
                         [id](const Computer& c) { return c.id == id; });
  if (it == computers_.end()) {
    return std::optional<Computer>();
  }
  Computer removed = std::move(*it);
  computers_.erase(it);
  if (auto saved = save(); !saved) {
    return std::unexpected(saved.error());
  }
  return std::optional<Computer>(std::move(removed));
}

}  // namespace qerno::desktop
