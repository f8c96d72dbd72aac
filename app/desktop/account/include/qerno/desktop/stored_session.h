// The signed-in session as the credential-store entry "qernomail-session"
// holds it: the record, its one-line JSON text, and the strict reader of that
// text with the rules a read session must pass before it is used. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qerno::desktop {

inline constexpr std::uint8_t kStoredVersion = 1;
inline constexpr std::size_t kMaxStoredDepth = 128;

// Overwrites a secret text (a token, a password) with zeros in place.
void wipe_secret(std::string& secret);

// The signed-in session; also its stored form. The token is wiped when a
// Stored dies or is assigned over.
struct Stored {
  std::uint8_t v = kStoredVersion;
  std::string base;      // the account service's origin (AccountClient::base)
  std::string username;  // normalised
  std::string token;     // 43 base64url characters

  Stored() = default;
  Stored(std::uint8_t version, std::string base, std::string username, std::string token);
  Stored(const Stored&) = default;
  Stored(Stored&&) noexcept = default;
  // Both wipe the token being replaced first: a moved string may hand its
  // old buffer to the source, where nothing would wipe it.
  Stored& operator=(const Stored& other);
  Stored& operator=(Stored&& other) noexcept;
  ~Stored();
  bool operator==(const Stored&) const = default;
};

// The entry's text: {"v":1,"base":...,"username":...,"token":...}, compact,
// members in this order.
std::string encode_stored(const Stored& stored);

// Reads an entry's text: one JSON object (keys in any order, unknown keys
// skipped, each of the four exactly once) or an array of exactly the four
// values in order; `v` an integer 0..255, the others strings; blanks around
// it; nesting at most kMaxStoredDepth. None for anything else.
std::optional<Stored> parse_stored(std::string_view text);

// Whether a read entry may be used: `v` is 1, the token has the session-token
// form and the user name passes the user-name rule.
bool is_usable_stored(const Stored& stored);

}  // namespace qerno::desktop
