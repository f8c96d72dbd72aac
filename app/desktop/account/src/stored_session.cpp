/*
 * Turns a signed-in session into the JSON text of its stored entry and back, keeping the token in
 * memory no longer than needed. Reading runs from parse_stored through the shared reply reader and
 * a duplicate-key check to stored_from, which checks types and range; any failure gives nullopt. A
 * parsed entry is only well formed: is_usable_stored separately decides whether its version, token
 * and username are acceptable.
 */
#include "qerno/desktop/stored_session.h"

#include "qerno/desktop/account_messages.h"
#include "qerno/desktop/account_reply.h"
#include "qerno/desktop/account_rules.h"

#include <sodium.h>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <span>
#include <utility>

namespace qerno::desktop {
namespace {

using nlohmann::json;

// The entry is read with the reply reader, whose depth limit is the entry's.
static_assert(kMaxStoredDepth == kMaxReplyDepth);

constexpr std::size_t kStoredFields = 4;
// Also the order of the values in the array form that parse_stored accepts.
constexpr std::array<std::string_view, kStoredFields> kStoredKeys = {"v", "base", "username",
                                                                     "token"};

// Whether one of the four keys appears twice in the top-level object (the
// JSON reader keeps only the last of repeated members). The text has already
// been read as JSON within the depth limit.
bool has_repeated_key(std::string_view text) {
  std::array<int, kStoredFields> seen{};
  bool repeated = false;
  const auto note_key = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      for (std::size_t i = 0; i < kStoredFields; ++i) {
        // The count is read before it is raised, so the first "v" sees 0 and passes while a second
        // sees 1 and sets the flag. Keys arrive unescaped, so an escaped spelling counts as the
        // same key.
        if (parsed == kStoredKeys[i] && seen[i]++ > 0) {
          repeated = true;
        }
      }
    }
    return true;
  };
  const json parsed = json::parse(text, note_key, false);
  return repeated || parsed.is_discarded();
}

std::optional<Stored> stored_from(const json& v, const json& base, const json& username,
                                  const json& token) {
  if (!v.is_number_integer() || !base.is_string() || !username.is_string() || !token.is_string()) {
    return std::nullopt;
  }
  std::int64_t version = 0;
  if (v.is_number_unsigned()) {
    const auto value = v.get<std::uint64_t>();
    // Checked while still unsigned: 18446744073709551615 would become -1 in the cast. 256 stops
    // here, while -1 takes the signed branch and fails the range check below.
    if (value > std::numeric_limits<std::uint8_t>::max()) {
      return std::nullopt;
    }
    version = static_cast<std::int64_t>(value);
  } else {
    version = v.get<std::int64_t>();
  }
  if (version < 0 || version > std::numeric_limits<std::uint8_t>::max()) {
    return std::nullopt;
  }
  return Stored(static_cast<std::uint8_t>(version), base.get<std::string>(),
                username.get<std::string>(), token.get<std::string>());
}

}  // namespace

// Overwrites the characters but keeps the length. sodium_memzero is used because a plain memset
// before destruction may be optimized away.
void wipe_secret(std::string& secret) {
  if (!secret.empty()) {
    sodium_memzero(secret.data(), secret.size());
  }
}

Stored::Stored(std::uint8_t version, std::string base_, std::string username_, std::string token_)
    : v(version),
      base(std::move(base_)),
      username(std::move(username_)),
      token(std::move(token_)) {}

Stored& Stored::operator=(const Stored& other) {
  if (this != &other) {
    // Wiped first, since assignment may free the old buffer or leave its tail behind a shorter
    // token. Without the self-check, this would destroy the very token about to be copied.
    wipe_secret(token);
    v = other.v;
    base = other.base;
    username = other.username;
    token = other.token;
  }
  return *this;
}

Stored& Stored::operator=(Stored&& other) noexcept {
  if (this != &other) {
    wipe_secret(token);
    v = other.v;
    base = std::move(other.base);
    username = std::move(other.username);
    token = std::move(other.token);
  }
  return *this;
}

Stored::~Stored() {
  wipe_secret(token);
}

std::string encode_stored(const Stored& stored) {
  // Written by hand: nlohmann's object keeps its keys sorted, the entry keeps
  // them in the record's order.
  std::string text = "{\"v\":" + std::to_string(stored.v);
  text += ",\"base\":" + json(stored.base).dump();
  text += ",\"username\":" + json(stored.username).dump();
  // The token gets named copies, unlike the other fields, so that both can be wiped once appended.
  // The returned text still contains it.
  json token(stored.token);
  std::string token_text = token.dump();
  text += ",\"token\":" + token_text + "}";
  wipe_secret(token_text);
  wipe_secret(token.get_ref<std::string&>());
  return text;
}

std::optional<Stored> parse_stored(std::string_view text) {
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto value = read_reply_json(bytes);
  if (!value) {
    return std::nullopt;
  }
  if (value->is_array()) {
    // The array form has no names, so exactly four values are required; the object form tolerates
    // extra keys.
    if (value->size() != kStoredFields) {
      return std::nullopt;
    }
    return stored_from((*value)[0], (*value)[1], (*value)[2], (*value)[3]);
  }
  if (!value->is_object() || has_repeated_key(text)) {
    return std::nullopt;
  }
  for (const auto key : kStoredKeys) {
    // Tested first because operator[] on a mutable object inserts null for a missing key.
    if (!value->contains(key)) {
      return std::nullopt;
    }
  }
  return stored_from((*value)["v"], (*value)["base"], (*value)["username"], (*value)["token"]);
}

bool is_usable_stored(const Stored& stored) {
  return stored.v == kStoredVersion && is_session_token(stored.token) &&
         normalize_username(stored.username).has_value();
}

}  // namespace qerno::desktop
