// ComputerStore: the saved computers in memory, newest first and at most
// kMaxComputers, kept in "computers.json". Every change rewrites the file at
// once: the text goes to a temporary file of a unique name beside it, is
// flushed to disk, moved over the old file, and the folder is flushed too (on
// Windows the move itself is written through), so an interrupted save never
// leaves a half-written list and two programs saving at once never mix their
// writes. On Windows a save fails while another program holds the file open
// in a way that forbids replacing it (under Wine: open at all).
//
// A save cut short (a crash, a power cut) leaves its temporary file behind;
// loading removes such leftovers of earlier runs.
//
// Not thread-safe: the backend keeps the one store behind one lock
// (runtime::PoisonLock) and calls these with the lock held. The credential
// store is never touched here; keeping "viewer-{}" entries in step with
// saved_password is the callers' task (saved_computer_edits.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qerno/desktop/computers_file.h"

namespace qerno::desktop {

inline constexpr std::string_view kComputersFile = "computers.json";

// A save's temporary file lives for one write, flush and move. Loading takes
// one last written longer ago than this for a leftover; a younger one may
// belong to a save of another program on the same data folder that is still
// under way.
inline constexpr auto kStaleTemporaryAge = std::chrono::minutes(10);

// Removes the temporary files that saves of `path` left beside it (its name,
// a dot, six letters or digits, ".tmp"): only regular files (on POSIX, of
// this user; on Windows files are not told apart by owner) last written at
// least kStaleTemporaryAge before `now`. Links, folders and every other name
// stay; failures are passed over. How many it removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path,
                                     std::chrono::system_clock::time_point now);

// The failure of a store operation. message() is the text the page sees.
struct StoreError {
  enum class Kind {
    InvalidId,   // "geçersiz ID"
    NotListed,   // "Bu bilgisayar listede yok."
    SaveFailed,  // "Liste kaydedilemedi: {}"
  };
  Kind kind;
  std::string detail;  // SaveFailed: the system's error text

  std::string message() const;
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

// What ComputerStore::load found; the warnings it logs follow from it.
enum class LoadOutcome {
  Read,        // the file's list (possibly filtered)
  Missing,     // no file, or its size unknown: empty, no message
  CannotRead,  // not a regular file, or reading failed: empty, no message
  TooLarge,    // over kMaxComputersFileBytes: empty, a warning
  Unreadable,  // not a list of the file's form, or version not 1: empty, a warning
};

class ComputerStore {
 public:
  // Whether the computer recorded by record_connection gets a remembered
  // password (and so becomes a favourite) before the list is trimmed.
  enum class Remembered { No, Yes };

  // The store of the file at `path`. Never fails: a missing or bad file
  // gives an empty list, logged under "qerno_remote::computers" as
  // LoadOutcome says. Reads at most kMaxComputersFileBytes + 1 bytes; a
  // FIFO or device in the file's place is not read. Removes stale
  // temporaries first (remove_stale_temporaries, now).
  static ComputerStore load(std::filesystem::path path);
  // load(), also telling what it found.
  static ComputerStore load(std::filesystem::path path, LoadOutcome& outcome);

  // An empty store for the file at `path`; nothing is read.
  explicit ComputerStore(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  const std::vector<Computer>& computers() const { return computers_; }

  // The computer with this ID, or nullptr. Valid until the next change.
  Computer* find(std::uint32_t id);

  // Writes the list as it is; SaveFailed leaves the old file as it was and
  // the list in memory unchanged. Once the new file is in place the save is
  // done: a failure to flush the folder afterwards is only logged.
  std::expected<void, StoreError> save();

  // Flushes the folder's entries to disk after the new file was moved in: 0
  // or an errno. Empty (the default): the folder on disk is flushed. POSIX
  // only: on Windows the move is written through (MOVEFILE_WRITE_THROUGH)
  // and this is not called.
  using FolderFlush = std::function<int(const std::filesystem::path& folder)>;
  void set_folder_flush(FolderFlush flush) { flush_folder_ = std::move(flush); }

  // Sorts and trims in memory (normalize_computers); never writes.
  void normalize();

  // Puts the computer first with the cleaned name and OS and time `now`,
  // keeping its favourite flag, nickname and saved_password when it was
  // listed; Remembered::Yes also makes it a favourite with saved_password
  // before trimming. Then normalizes and saves. InvalidId when `id` is not
  // nine digits (nothing changes).
  std::expected<void, StoreError> record_connection(std::uint32_t id, std::string_view name,
                                                    std::string_view os, std::uint64_t now,
                                                    Remembered remembered = Remembered::No);

  // Sets (the cleaned text) or removes (an empty result) the nickname, saves.
  std::expected<void, StoreError> set_nickname(std::uint32_t id, std::string_view nickname);

  // Sets saved_password (yes also makes it a favourite), saves.
  std::expected<void, StoreError> set_saved_password(std::uint32_t id, bool saved);

  // Takes the computer out and saves: the removed computer; none (nothing
  // written) when it is not listed. After a failed save it stays out.
  std::expected<std::optional<Computer>, StoreError> remove(std::uint32_t id);

 private:
  std::filesystem::path path_;
  std::vector<Computer> computers_;
  FolderFlush flush_folder_;
};

}  // namespace qerno::desktop
