/*
 * Loads the computer list, changes it in memory and writes it back whole. Loading clears old
 * temporary files, reads the text and decodes it; a failure on the way leaves the list empty and
 * is reported as an outcome. The edits share one pattern: look the computer up by ID, change the
 * vector, then call save, which encodes the full list and replaces the file. A failed save is
 * returned to the caller, but the change in memory is not rolled back.
 */
#include "qerno/desktop/computer_store.h"

#include <algorithm>
#include <utility>

#include "computer_store_files.h"
#include "qerno/desktop/user_texts.h"
#include "qerno/runtime/log.h"
#include "qerno/shell/data_folder.h"

namespace qerno::desktop {

namespace detail {

namespace {

// Plain ASCII ranges, so the answer does not depend on the locale and a negative char is simply
// refused.
bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Compares the exact length first, which keeps the substr calls below within the name. For
// "computers.json", a name such as "computers.json.a1B2c3.tmp" matches: 14 characters, the dot,
// six random ones and four for ".tmp", 25 in all.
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

bool is_stale_temporary(std::chrono::system_clock::time_point written,
                        std::chrono::system_clock::time_point now) {
  // The limit is inclusive: a file written at 12:00 is stale from 12:10 on. One dated in the
  // future is not stale, so a clock that was set back only delays its removal.
  return written <= now - kStaleTemporaryAge;
}

}  // namespace detail

namespace {

constexpr std::string_view kLogTarget = "qerno_remote::computers";

}  // namespace

std::string StoreError::message() const {
  switch (kind) {
    case Kind::InvalidId:
      return std::string(kListInvalidIdText);
    case Kind::NotListed:
      return std::string(kNotListedText);
    case Kind::SaveFailed:
      return std::string(kListNotSavedPrefix) + detail;
  }
  return detail;
}

ComputerStore ComputerStore::load(std::filesystem::path path) {
  // Needs no initial value, since the other overload sets it on every path.
  LoadOutcome ignored;
  return load(std::move(path), ignored);
}

ComputerStore ComputerStore::load(std::filesystem::path path, LoadOutcome& outcome) {
  ComputerStore store(std::move(path));
  remove_stale_temporaries(store.path_, std::chrono::system_clock::now());
  auto text = detail::read_computers_file(store.path_);
  if (!text) {
    outcome = text.error();
  } else if (auto list = decode_computers_file(*text)) {
    outcome = LoadOutcome::Read;
    store.computers_ = std::move(*list);
  } else {
    // A wrong version and malformed text both end here; the decoder's finer error is dropped.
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
  // A bare file name has no parent folder, so there is nothing to create before writing.
  if (path_.has_parent_path()) {
    if (auto made = shell::make_private_folder(path_.parent_path()); !made) {
      return std::unexpected(StoreError{StoreError::Kind::SaveFailed, made.error().text});
    }
  }
  if (auto replaced = detail::replace_computers_file(path_, text, flush_folder_); !replaced) {
    return std::unexpected(StoreError{StoreError::Kind::SaveFailed, std::move(replaced.error())});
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
    // Moving the old record out carries over its nickname and flags, and erasing it keeps the ID
    // unique once the record is inserted again.
    computer = std::move(*it);
    computers_.erase(it);
  }
  computer.id = id;
  computer.name = cut_and_trim(name, kMaxComputerTextChars);
  computer.os = cut_and_trim(os, kMaxComputerTextChars);
  computer.last_connected = now;
  // Set before normalize runs, because trimming removes non-favourites first and could otherwise
  // drop the computer whose password is being remembered.
  if (remembered == Remembered::Yes) {
    computer.favorite = true;
    computer.saved_password = true;
  }
  // At the front, the stable sort keeps it ahead of computers with the same time. The new record
  // can still be trimmed: with 50 favourites listed, a new non-favourite is the 51st and the only
  // candidate for removal, so the save succeeds without it.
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
  // An empty result is stored as no nickname, which keeps the rule that a present nickname is
  // never empty.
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
  // Clearing the flag leaves the favourite as it is; setting it forces the favourite, since a
  // saved password is allowed only there.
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
  // Taken out before the erase, which destroys the element. If the save fails, the caller gets the
  // error and not this record.
  Computer removed = std::move(*it);
  computers_.erase(it);
  if (auto saved = save(); !saved) {
    return std::unexpected(saved.error());
  }
  return std::optional<Computer>(std::move(removed));
}

}  // namespace qerno::desktop
