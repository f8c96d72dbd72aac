/*
 * Keeps the pairing code beside its limiters and lock flags, and zeroes the stored code when it is
 * replaced, moved from or destroyed.
 */
#include "qerno/peer/attempt_guard.h"

#include <sodium.h>

#include <utility>

namespace qerno::peer {

namespace {

void wipe(std::string& text) {
  if (!text.empty()) {
    // Must precede clear, after which size is zero and nothing would be overwritten.
    sodium_memzero(text.data(), text.size());
  }
  text.clear();
}

}  // namespace

AttemptGuard::AttemptGuard(AttemptGuard&& other) noexcept
    : current_code(other.current_code),
      code_limiter(std::move(other.code_limiter)),
      password_limiter(std::move(other.password_limiter)),
      session_active(other.session_active),
      code_locked(other.code_locked),
      password_locked(other.password_locked) {
  // The code was copied, not moved, so the source still holds it until here.
  wipe(other.current_code);
}

AttemptGuard::~AttemptGuard() {
  wipe(current_code);
}

void AttemptGuard::replace_code(std::string code) {
  wipe(current_code);
  current_code = std::move(code);
}

SharedAttemptGuard make_attempt_guard(std::string first_code) {
  return std::make_shared<runtime::PoisonLock<AttemptGuard>>(AttemptGuard(std::move(first_code)));
}

}  // namespace qerno::peer
