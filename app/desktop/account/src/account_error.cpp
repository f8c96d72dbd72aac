/*
 * Turns the status, body and wait value of a refused request into an AccountError, and an
 * AccountError into display text. from_reply gathers the error code and the wait;
 * account_error_text later picks the text by kind, then by status, then by code. An unreadable
 * body or code is no failure of its own: the code stays empty and the status alone decides. The
 * wait passes from parse_retry_after through the error to wait_text.
 */
#include "qerno/desktop/account_error.h"

#include "qerno/desktop/account_reply.h"
#include "qerno/desktop/account_rules.h"
#include "qerno/desktop/user_texts.h"
#include "qerno/proto/unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qerno::desktop {
namespace {

constexpr std::uint64_t kSecondsPerMinute = 60;
constexpr std::uint64_t kSecondsPerHour = 3600;

// Adds the remainder's share after dividing, so no sum near the top of the range can wrap: 61 by
// 60 is 1 plus 1, 120 by 60 is 2.
std::uint64_t divide_rounding_up(std::uint64_t value, std::uint64_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

std::string status_text(const AccountError& error) {
  const std::string& code = error.error_code();
  switch (error.status_code()) {
    case 400:
      if (code == "invalid_username") {
        return std::string(kUsernameRuleText);
      }
      if (code == "invalid_password") {
        return std::string(kAccountPasswordRuleText);
      }
      if (code == "pending_acknowledgement_required") {
        return std::string(kAcknowledgeText);
      }
      return std::string(kRefusedText);
    case 401:
      // Every 401 code but invalid_credentials, the empty one included, reads as an expired
      // session.
      return std::string(code == "invalid_credentials" ? kWrongCredentialsText
                                                       : kSessionExpiredText);
    case 403:
      return std::string(kForbiddenText);
    case 409:
      if (code == "request_conflict") {
        return std::string(kRequestConflictText);
      }
      if (code == "address_unavailable") {
        return std::string(kAddressUnavailableText);
      }
      return std::string(kRefusedText);
    case 429:
      // Without a usable wait the text falls back to one that names no time.
      if (const auto wait = error.retry_after()) {
        return fmt::format("{}{}{}", kTooManyWaitPrefix, wait_text(*wait), kTooManyWaitSuffix);
      }
      return std::string(kTooManyText);
    case 503:
      if (code == "remote_assertion_disabled") {
        return std::string(kAssertionDisabledText);
      }
      if (code == "registration_closed") {
        return std::string(kRegistrationClosedText);
      }
      return std::string(kServerDownText);
    default:
      // Statuses with no case of their own split at 500: 502 reads as a server failure, 404 as a
      // refusal.
      return std::string(error.status_code() >= 500 ? kServerDownText : kRefusedText);
  }
}

}  // namespace

AccountError AccountError::status(std::uint16_t status, std::string error,
                                  std::optional<std::uint64_t> retry_after) {
  AccountError out(Kind::Status);
  out.status_ = status;
  out.error_ = std::move(error);
  out.retry_after_ = retry_after;
  return out;
}

AccountError AccountError::from_reply(std::uint16_t status, std::span<const std::uint8_t> body,
                                      std::optional<std::string_view> retry_after) {
  std::string code;
  if (const auto value = read_reply_json(body); value && value->is_object()) {
    const auto member = value->find("error");
    if (member != value->end() && member->is_string()) {
      const auto& text = member->get_ref<const std::string&>();
      // An empty or overlong code is dropped, not cut, so it cannot match a known code by its
      // first bytes.
      if (!text.empty() && text.size() <= kMaxErrorCodeBytes) {
        code = text;
      }
    }
  }
  std::optional<std::uint64_t> seconds;
  if (retry_after) {
    seconds = parse_retry_after(*retry_after);
  }
  return AccountError::status(status, std::move(code), seconds);
}

std::optional<std::uint64_t> parse_retry_after(std::string_view text) {
  text = proto::trim_white_space(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;  // blank, or a lone sign
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap. With digit 6 the limit is
    // 1844674407370955160; a value of 1844674407370955161 is refused because the result would be
    // one past the 64-bit maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  // A number that fits but is too long a wait is lowered to the limit, while one that overflows
  // counts as no wait.
  return std::min(value, kMaxRetryAfterSeconds);
}

std::string wait_text(std::uint64_t seconds) {
  if (seconds < kSecondsPerMinute) {
    // A wait of 0 is shown as 1, so the text never asks for zero seconds.
    return fmt::format("{} saniye", std::max<std::uint64_t>(seconds, 1));
  }
  if (seconds < kSecondsPerHour) {
    // Rounds up so the stated time is not shorter than the wait: 61 seconds gives 2, and 3599
    // gives 60.
    return fmt::format("{} dakika", divide_rounding_up(seconds, kSecondsPerMinute));
  }
  return fmt::format("{} saat", divide_rounding_up(seconds, kSecondsPerHour));
}

std::string account_error_text(const AccountError& error) {
  switch (error.kind()) {
    case AccountError::Kind::Unreachable:
      return std::string(kUnreachableText);
    case AccountError::Kind::BadReply:
      return std::string(kBadReplyText);
    case AccountError::Kind::Status:
      return status_text(error);
  }
  // Reached only by a kind value outside the cases above.
  return std::string(kBadReplyText);
}

}  // namespace qerno::desktop
