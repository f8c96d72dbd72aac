// Reading what the account service sent back: one JSON value from a reply
// body, and the sorting of a whole reply (status, body, Retry-After) into a
// value or an AccountError. No network here, so the readers can be tested and
// fuzzed without an HTTP client. Pure functions, safe from any thread.
#pragma once

#include "qerno/desktop/account_error.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qerno::desktop {

// Largest reply body read, in bytes.
inline constexpr std::size_t kMaxReplyBodyBytes = 16384;
// Deepest JSON nesting of a reply that is followed; deeper replies are not
// JSON as far as the account client is concerned.
inline constexpr std::size_t kMaxReplyDepth = 128;

// One JSON value of any type filling the whole body (blanks around it
// allowed); a repeated key keeps its later member. None for anything else:
// not JSON, empty, nested deeper than kMaxReplyDepth, a byte order mark or a
// NUL byte.
std::optional<nlohmann::json> read_reply_json(std::span<const std::uint8_t> body);

// A reply as the HTTP client received it, the body read to its end and not
// over kMaxReplyBodyBytes.
struct RawReply {
  std::uint16_t status = 0;
  std::vector<std::uint8_t> body;
  // The first Retry-After header's value as received, if there was one.
  std::optional<std::string> retry_after;
};

// The value of the first Retry-After header, kept only when every byte is
// visible ASCII (0x20 to 0x7E) or a tab; otherwise the header counts as absent.
std::optional<std::string> keep_retry_after(std::optional<std::string_view> value);

// What a request gives: a JSON value, none for a 204 answer (its body
// ignored), AccountError::from_reply for a status outside 200..299, and
// BadReply for a 2xx body that read_reply_json refuses.
std::expected<std::optional<nlohmann::json>, AccountError> sort_reply(const RawReply& reply);

}  // namespace qerno::desktop
