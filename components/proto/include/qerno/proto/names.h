// Host IDs, device names and pairing-code display: small pure text
// operations shared by the connect command, the account code and the relay
// client. Safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qerno::proto {

// Host IDs as people type them: exactly nine decimal digits, the first not 0.
inline constexpr std::uint32_t kMinHostId = 100000000;
inline constexpr std::uint32_t kMaxHostId = 999999999;
inline constexpr std::size_t kHostIdDigits = 9;

// A cleaned device name holds at most this many scalar values.
inline constexpr std::size_t kMaxDeviceNameChars = 64;

// The host ID in what a user typed, ignoring every U+0020 space and U+002D
// hyphen-minus; none unless exactly nine ASCII digits remain and the first is
// not 0. Tabs, other spaces, other dashes and non-ASCII digits make it none.
std::optional<std::uint32_t> parse_host_id(std::string_view text);

// Decimal digits in groups of three from the left joined by single spaces:
// 123456789 -> "123 456 789", 12345678 -> "123 456 78", 0 -> "0".
std::string display_host_id(std::uint32_t id);

// A device name safe to show and to send: words split at whitespace and
// control characters and joined by single spaces, invisible formatting
// characters removed, cut to kMaxDeviceNameChars scalar values, no space at
// either end. May be empty. The result is always well-formed UTF-8 (a byte
// that is not well-formed input becomes U+FFFD).
std::string clean_name(std::string_view name);

// The same cleaning with another length limit, for other texts from a peer
// that reach the user (a closing reason, for one): one line of words.
std::string clean_one_line(std::string_view text, std::size_t max_chars);

// The shown form of a pairing code: its first four characters, a hyphen-minus
// and the rest ("2345ABCD" -> "2345-ABCD").
std::string display_code(std::string_view code);

}  // namespace qerno::proto
