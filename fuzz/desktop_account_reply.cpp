// Feeds arbitrary replies to the account client's readers: the first two
// bytes are the status, a third picks how much of the rest is a Retry-After
// value, the rest is the body. Checks what the readers promise their callers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qerno/desktop/account_error.h"
#include "qerno/desktop/account_messages.h"
#include "qerno/desktop/account_reply.h"
#include "qerno/desktop/account_rules.h"
#include "qerno/desktop/account_settings.h"

namespace {

using qerno::desktop::AccountError;

// Aborts in every build, where assert would vanish under NDEBUG, and the fuzzer reports the abort
// as a crash.
void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// An accepted username must already be in normal form, so normalising it again changes nothing.
void check_accepted(const qerno::desktop::PublicAccount& account) {
  const auto normal = qerno::desktop::normalize_username(account.username);
  check(normal && *normal == account.username);
  check(account.address == qerno::desktop::account_address(account.username));
}

// Tries the same value as each of the three record kinds. Only parse_issued has its refusal
// checked too.
void read_records(const nlohmann::json& value) {
  if (const auto issued = qerno::desktop::parse_issued(value)) {
    check(qerno::desktop::is_session_token(issued->token));
    check_accepted(issued->account);
  } else {
    check(issued.error() == AccountError::bad_reply());
  }
  if (const auto account = qerno::desktop::parse_session(value)) {
    check_accepted(*account);
  }
  qerno::proto::DevicePublicKey key{};
  if (const auto answer = qerno::desktop::parse_answer(value, key)) {
    // Reads the token back independently: it must name the key passed in and carry the same expiry
    // as the answer.
    const auto claims = qerno::relay::parse_assertion(answer->token);
    check(claims && claims->device_key == key && claims->exp == answer->expires);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  // The status is big-endian, so bytes 0x01 0x90 give 400.
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  // Capped at what is left: with 10 input bytes and a third byte of 200, the header takes 7 and
  // the body is empty.
  const std::size_t header_len = std::min<std::size_t>(data[2], size - 3);
  const std::string header(reinterpret_cast<const char*>(data + 3), header_len);
  qerno::desktop::RawReply reply;
  reply.status = status;
  reply.body.assign(data + 3 + header_len, data + size);
  reply.retry_after = qerno::desktop::keep_retry_after(header);

  const auto sorted = qerno::desktop::sort_reply(reply);
  if (sorted) {
    check(status == 204 || (status >= 200 && status <= 299));
    // A success may carry no value, so the inner optional is tested before it is dereferenced.
    if (*sorted) {
      read_records(**sorted);
    }
  } else if (sorted.error().kind() == AccountError::Kind::Status) {
    const AccountError& error = sorted.error();
    check(error.status_code() == status && (status < 200 || status > 299));
    check(error.error_code().size() <= qerno::desktop::kMaxErrorCodeBytes);
    check(!error.retry_after() || *error.retry_after() <= qerno::desktop::kMaxRetryAfterSeconds);
    check(!qerno::desktop::account_error_text(error).empty());
  }
  // The body on its own, as any record.
  if (const auto value = qerno::desktop::read_reply_json(reply.body)) {
    // Runs whatever the status was, so the record parsers are reached even when sort_reply refused
    // the reply.
    read_records(*value);
  }
  return 0;
}
