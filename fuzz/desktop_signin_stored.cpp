// Feeds arbitrary texts to the reader of the stored session (the entry
// "qernomail-session" of the credential store). What it accepts must write
// back to a text that reads as the same session, and a session it passes as
// usable must hold a token of the session-token form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qerno/desktop/account_messages.h"
#include "qerno/desktop/stored_session.h"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto stored = qerno::desktop::parse_stored(text);
  if (!stored) {
    return 0;
  }
  const auto again = qerno::desktop::parse_stored(qerno::desktop::encode_stored(*stored));
  check(again.has_value() && *again == *stored);
  if (qerno::desktop::is_usable_stored(*stored)) {
    check(stored->v == qerno::desktop::kStoredVersion);
    check(qerno::desktop::is_session_token(stored->token));
  }
  return 0;
}
