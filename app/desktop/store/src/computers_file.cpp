/*
 * Converts the text of the saved-computers file to a list of computers and back. Decoding runs a
 * SAX parse into FileReader, which keeps a stack of the open objects and arrays; slot() works out
 * from the top of that stack and its latest key where the next value belongs, and the handler for
 * the value stores it, skips it or stops the parse. The gathered entries are then filtered by id,
 * their texts cleaned, and the list sorted and cut to size. Encoding writes the JSON by hand and
 * checks nothing itself.
 */
#include "qerno/desktop/computers_file.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "qerno/proto/names.h"
#include "qerno/proto/unicode.h"
#include "qerno/proto/utf8.h"

namespace qerno::desktop {
namespace {

// ---- reading ----

// Where the next JSON value goes.
enum class Slot {
  Root,
  Version,
  List,
  ComputerElement,
  Id,
  Name,
  Os,
  LastConnected,
  Favorite,
  Nickname,
  SavedPassword,
  // The value of an unknown key, or anything nested below one: accepted with any type and dropped,
  // so extra keys do not make a file unreadable.
  Ignored,
};

// The kind of each open container. Other is everything below an unknown key, so an "id" in there
// is not taken for a computer's id.
enum class Frame { Top, List, Computer, Other };

struct Level {
  Frame frame;
  bool object;
  std::set<std::string, std::less<>> keys;  // objects: the keys seen so far
  std::string key;                          // objects: the key of the next value
};

// What the parse gathered, in file order and before ids, texts and the version number are checked.
struct RawFile {
  std::optional<std::uint32_t> version;
  std::vector<Computer> computers;
};

// A SAX reader that refuses what the file's rules refuse as soon as it is
// seen; returning false stops the parse.
class FileReader {
 public:
  using json = nlohmann::json;

  explicit FileReader(RawFile& out) : out_(out) {}

  // Of the known keys only "nickname" may be null; a null "name", for example, refuses the whole
  // file.
  bool null() {
    switch (slot()) {
      case Slot::Nickname:
        computer_.nickname.reset();
        return true;
      case Slot::Ignored:
        return true;
      default:
        return false;
    }
  }

  bool boolean(bool value) {
    switch (slot()) {
      case Slot::Favorite:
        computer_.favorite = value;
        return true;
      case Slot::SavedPassword:
        computer_.saved_password = value;
        return true;
      case Slot::Ignored:
        return true;
      default:
        return false;
    }
  }

  // Only a token with a minus sign arrives here: negative for every key.
  bool number_integer(json::number_integer_t) { return slot() == Slot::Ignored; }

  bool number_unsigned(json::number_unsigned_t value) {
    constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
    switch (slot()) {
      case Slot::Version:
        // Checked before the cast, which would wrap: 4294967297 would become version 1.
        if (value > kMax32) {
          return false;
        }
        out_.version = static_cast<std::uint32_t>(value);
        return true;
      case Slot::Id:
        if (value > kMax32) {
          return false;
        }
        computer_.id = static_cast<std::uint32_t>(value);
        return true;
      case Slot::LastConnected:
        computer_.last_connected = value;
        return true;
      case Slot::Ignored:
        return true;
      default:
        return false;
    }
  }

  // Fractions, exponents and integers beyond 64 bits.
  bool number_float(json::number_float_t, const std::string&) { return slot() == Slot::Ignored; }

  bool string(std::string& value) {
    switch (slot()) {
      case Slot::Name:
        computer_.name = std::move(value);
        return true;
      case Slot::Os:
        computer_.os = std::move(value);
        return true;
      case Slot::Nickname:
        computer_.nickname = std::move(value);
        return true;
      case Slot::Ignored:
        return true;
      default:
        return false;
    }
  }

  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) {
    Frame frame;
    switch (slot()) {
      case Slot::Root:
        frame = Frame::Top;
        break;
      case Slot::ComputerElement:
        frame = Frame::Computer;
        // Starts from defaults, so a key this object leaves out does not keep the value of the
        // computer before it.
        computer_ = Computer{};
        break;
      case Slot::Ignored:
        frame = Frame::Other;
        break;
      default:
        return false;
    }
    return push(frame, true);
  }

  // Records the key for slot(), which the next value's handler asks. The set takes a copy, so the
  // name can still be moved afterwards. Names arrive with escapes already decoded, so two
  // spellings of one key count as a repeat.
  bool key(std::string& name) {
    auto& level = stack_.back();
    if (!level.keys.insert(name).second) {
      return false;  // a key twice in one object
    }
    level.key = std::move(name);
    return true;
  }

  // Required keys can only be judged once the object closes: a computer needs just "id", the top
  // object both "version" and "computers". A finished computer joins the list here.
  bool end_object() {
    const Level level = std::move(stack_.back());
    stack_.pop_back();
    if (level.frame == Frame::Computer) {
      if (!level.keys.contains("id")) {
        return false;
      }
      out_.computers.push_back(std::move(computer_));
    } else if (level.frame == Frame::Top) {
      return level.keys.contains("version") && level.keys.contains("computers");
    }
    return true;
  }

  bool start_array(std::size_t) {
    switch (slot()) {
      case Slot::List:
        return push(Frame::List, false);
      case Slot::Ignored:
        return push(Frame::Other, false);
      default:
        return false;
    }
  }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Refuses a container when the stack is already at the limit. The top object, the list and a
  // computer take three levels; the rest is left for nesting under unknown keys.
  bool push(Frame frame, bool object) {
    if (stack_.size() >= kMaxComputersJsonDepth) {
      return false;
    }
    stack_.push_back(Level{frame, object, {}, {}});
    return true;
  }

  // In an object the answer rests on the key that key() stored last. It may be stale after a
  // nested container closes, but the parser reports a new key before the next value. Array
  // elements have no key, so for them the frame alone decides.
  Slot slot() const {
    if (stack_.empty()) {
      return Slot::Root;
    }
    const Level& level = stack_.back();
    switch (level.frame) {
      case Frame::Top:
        if (level.key == "version") {
          return Slot::Version;
        }
        if (level.key == "computers") {
          return Slot::List;
        }
        return Slot::Ignored;
      case Frame::List:
        return Slot::ComputerElement;
      case Frame::Computer:
        if (level.key == "id") {
          return Slot::Id;
        }
        if (level.key == "name") {
          return Slot::Name;
        }
        if (level.key == "os") {
          return Slot::Os;
        }
        if (level.key == "last_connected") {
          return Slot::LastConnected;
        }
        if (level.key == "favorite") {
          return Slot::Favorite;
        }
        if (level.key == "nickname") {
          return Slot::Nickname;
        }
        if (level.key == "saved_password") {
          return Slot::SavedPassword;
        }
        return Slot::Ignored;
      case Frame::Other:
        return Slot::Ignored;
    }
    return Slot::Ignored;
  }

  RawFile& out_;
  std::vector<Level> stack_;
  Computer computer_;  // the computer object being read (they do not nest)
};

// ---- writing ----

void append_json_string(std::string& out, std::string_view text) {
  // Escapes what JSON forbids raw in a string: quote, backslash and control characters. Other
  // bytes are copied unchanged, so UTF-8 sequences stay whole and the text must already be valid
  // UTF-8.
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

bool is_saved_computer_id(std::uint32_t id) {
  return id >= proto::kMinHostId && id <= proto::kMaxHostId;
}

// Drops control characters, keeps the first `limit` of the remaining code points (not bytes), then
// trims white space at both ends. Trimming comes after the cut, so the result can be shorter than
// the limit: " abcde" with limit 4 is cut to " abc" and gives "abc". Text of white space alone
// gives an empty string.
std::string cut_and_trim(std::string_view text, std::size_t limit) {
  std::u32string kept;
  for (const char32_t c : proto::Utf8Scalars(text)) {
    if (kept.size() == limit) {
      break;
    }
    if (!proto::is_control(c)) {
      kept.push_back(c);
    }
  }
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && proto::is_white_space(kept[begin])) {
    ++begin;
  }
  while (end > begin && proto::is_white_space(kept[end - 1])) {
    --end;
  }
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    proto::append_utf8(out, kept[i]);
  }
  return out;
}

// Puts the most recently connected first, equal times keeping their order, then removes entries
// until kMaxComputers remain. The oldest computer that is not a favorite goes first; favorites are
// removed, oldest first, only when nothing else is left.
void normalize_computers(std::vector<Computer>& computers) {
  std::stable_sort(computers.begin(), computers.end(), [](const Computer& a, const Computer& b) {
    return a.last_connected > b.last_connected;
  });
  while (computers.size() > kMaxComputers) {
    auto victim = std::find_if(computers.rbegin(), computers.rend(),
                               [](const Computer& c) { return !c.favorite; });
    if (victim == computers.rend()) {
      computers.pop_back();
    } else {
      // A reverse iterator's base() is one element further on: for a victim at index 3 it gives
      // index 4, so the iterator is advanced once to erase index 3.
      computers.erase(std::next(victim).base());
    }
  }
}

// Writes the list in the order given, without sorting, cutting or dropping entries, and with no
// newline at the end.
std::string encode_computers_file(const std::vector<Computer>& computers) {
  // This number has to agree with kComputersFileVersion, or decode_computers_file refuses what is
  // written here.
  std::string out = "{\n  \"version\": 1,\n  \"computers\": ";
  if (computers.empty()) {
    out += "[]\n}";
    return out;
  }
  out += "[\n";
  for (std::size_t i = 0; i < computers.size(); ++i) {
    const Computer& c = computers[i];
    out += "    {\n      \"id\": " + std::to_string(c.id) + ",\n      \"name\": ";
    append_json_string(out, c.name);
    out += ",\n      \"os\": ";
    append_json_string(out, c.os);
    out += ",\n      \"last_connected\": " + std::to_string(c.last_connected);
    out += ",\n      \"favorite\": ";
    out += c.favorite ? "true" : "false";
    out += ",\n      \"nickname\": ";
    if (c.nickname) {
      append_json_string(out, *c.nickname);
    } else {
      out += "null";
    }
    out += ",\n      \"saved_password\": ";
    out += c.saved_password ? "true" : "false";
    // The comma goes only between entries, since JSON allows none after the last.
    out += i + 1 < computers.size() ? "\n    },\n" : "\n    }\n";
  }
  out += "  ]\n}";
  return out;
}

// Broken JSON, a wrong type, a repeated key or a missing required key refuses the whole file,
// while an entry with an id out of range or already seen is merely left out.
std::expected<std::vector<Computer>, ComputersFileError> decode_computers_file(
    std::string_view text) {
  // The JSON reader takes a NUL byte for the end of the input, which would
  // let text after it through; no valid file holds one.
  if (text.size() > kMaxComputersFileBytes || text.find('\0') != std::string_view::npos) {
    return std::unexpected(ComputersFileError::Unreadable);
  }
  RawFile raw;
  FileReader reader(raw);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) {
    return std::unexpected(ComputersFileError::Unreadable);
  }
  // Looked at only after a complete parse, so a file of another version that also breaks the
  // reader's rules is reported as Unreadable, not Version.
  if (raw.version != kComputersFileVersion) {
    return std::unexpected(ComputersFileError::Version);
  }

  std::vector<Computer> computers;
  std::unordered_set<std::uint32_t> seen;
  for (auto& c : raw.computers) {
    // Of entries sharing an id the first in the file stays, whatever their last_connected.
    if (!is_saved_computer_id(c.id) || !seen.insert(c.id).second) {
      continue;
    }
    c.name = cut_and_trim(c.name, kMaxComputerTextChars);
    c.os = cut_and_trim(c.os, kMaxComputerTextChars);
    if (c.nickname) {
      c.nickname = cut_and_trim(*c.nickname, kMaxNicknameChars);
      // A nickname with nothing left after cleaning counts as none.
      if (c.nickname->empty()) {
        c.nickname.reset();
      }
    }
    // The saved-password mark holds only for favorites.
    c.saved_password = c.saved_password && c.favorite;
    computers.push_back(std::move(c));
  }
  // Runs after the filtering, so dropped entries take no place within the limit.
  normalize_computers(computers);
  return computers;
}

}  // namespace qerno::desktop
