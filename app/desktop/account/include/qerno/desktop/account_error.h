// The error of one account-service call and the Turkish texts the commands
// show for it. Value types and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qerno::desktop {

// Longest error code kept from a reply; a longer one is dropped, never cut.
inline constexpr std::size_t kMaxErrorCodeBytes = 64;
// Largest Retry-After value kept, in seconds; larger ones are capped.
inline constexpr std::uint64_t kMaxRetryAfterSeconds = 86400;

class AccountError {
 public:
  enum class Kind : std::uint8_t {
    Unreachable,  // no usable reply: not sent, or the body could not be read
    Status,       // the service answered with a status outside 200..299
    BadReply,     // a reply arrived but cannot be used
  };

  static AccountError unreachable() { return AccountError(Kind::Unreachable); }
  static AccountError bad_reply() { return AccountError(Kind::BadReply); }
  static AccountError status(std::uint16_t status, std::string error = {},
                             std::optional<std::uint64_t> retry_after = std::nullopt);

  // The Status error of a non-2xx reply: the body's "error" member when it is
  // a string of 1 to 64 bytes (else empty), and the kept Retry-After text read
  // by parse_retry_after.
  static AccountError from_reply(std::uint16_t status, std::span<const std::uint8_t> body,
                                 std::optional<std::string_view> retry_after);

  Kind kind() const { return kind_; }
  // Meaningful for Status only.
  std::uint16_t status_code() const { return status_; }
  const std::string& error_code() const { return error_; }
  std::optional<std::uint64_t> retry_after() const { return retry_after_; }

  bool operator==(const AccountError&) const = default;

 private:
  explicit AccountError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint16_t status_ = 0;
  std::string error_;
  std::optional<std::uint64_t> retry_after_;
};

// Seconds from a Retry-After text: blanks around it and one leading "+" are
// allowed, every other character must be a digit; the value must fit in 64
// bits and is capped at kMaxRetryAfterSeconds. Anything else (dates, signs,
// units, fractions) gives none.
std::optional<std::uint64_t> parse_retry_after(std::string_view text);

// The wait shown in the 429 text: "{} saniye", "{} dakika" or "{} saat",
// rounded up, never below 1.
std::string wait_text(std::uint64_t seconds);

// The Turkish text that the commands show for `error`.
std::string account_error_text(const AccountError& error);

}  // namespace qerno::desktop
