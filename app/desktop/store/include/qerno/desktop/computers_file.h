// The saved computers as records and as the text of "computers.json": the
// record Computer, the rules that keep a list clean and bounded, and the
// strict reader and the writer of the file's text. Pure functions with no
// file access and no logging; safe from several threads.
//
// The file: one object {"version": 1, "computers": [...]}, each computer
// {"id", "name", "os", "last_connected", "favorite", "nickname",
// "saved_password"} ("nickname" null when absent). Reading accepts any JSON
// with that meaning, keys in any order, unknown keys ignored; everything else
// makes the whole text unreadable (see decode_computers_file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qerno::desktop {

inline constexpr std::uint32_t kComputersFileVersion = 1;
inline constexpr std::size_t kMaxComputersFileBytes = 262144;
inline constexpr std::size_t kMaxComputersJsonDepth = 128;
inline constexpr std::size_t kMaxComputers = 50;
inline constexpr std::size_t kMaxComputerTextChars = 64;  // name, os
inline constexpr std::size_t kMaxNicknameChars = 40;

struct Computer {
  std::uint32_t id = 0;  // nine digits, proto::kMinHostId to proto::kMaxHostId
  std::string name;
  std::string os;
  std::uint64_t last_connected = 0;  // Unix seconds
  bool favorite = false;
  std::optional<std::string> nickname;  // never empty
  bool saved_password = false;          // only where favorite

  friend bool operator==(const Computer&, const Computer&) = default;
};

// True for the nine-digit IDs a saved computer can have.
bool is_saved_computer_id(std::uint32_t id);

// Drops control characters (U+0000..U+001F, U+007F..U+009F), keeps the first
// `limit` scalar values, then trims Unicode white space at both ends. A byte
// that is not well-formed UTF-8 counts as U+FFFD, so the result always is.
std::string cut_and_trim(std::string_view text, std::size_t limit);

// Sorts newest first (stable for equal times), then removes computers until
// at most kMaxComputers remain: the oldest non-favourite each time, the last
// one when all are favourites.
void normalize_computers(std::vector<Computer>& computers);

// The text as written: two-space indentation, one key or element per line,
// "[]" for an empty list, no final line break.
std::string encode_computers_file(const std::vector<Computer>& computers);

// Why a text is not a list of computers.
enum class ComputersFileError {
  Unreadable,  // not JSON of the file's form, or a rule below is broken
  Version,     // "version" is not 1
};

// Reads a file's text strictly: at most kMaxComputersFileBytes; valid UTF-8
// JSON nested at most kMaxComputersJsonDepth deep; no key twice in any one
// object; "version" and "computers" both present; every computer has "id";
// numbers of the known keys are plain non-negative integer tokens within
// their type (32 bits for "id" and "version", 64 for "last_connected");
// "name" and "os" strings, "nickname" a string or null, the two flags
// booleans; nothing after the value. Then, as a loaded list: computers with
// an ID out of range or already seen dropped, texts cleaned, an empty
// nickname absent, saved_password only with favorite, normalized.
std::expected<std::vector<Computer>, ComputersFileError> decode_computers_file(
    std::string_view text);

}  // namespace qerno::desktop
