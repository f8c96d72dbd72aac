// AttemptGuard: the sign-in state of one sharing run. The relay service
// creates it; the service, every per-viewer task and every host session of
// the run share it behind one PoisonLock (SharedAttemptGuard). The lock is
// held only for short steps and never across a wait; a poisoned lock is
// handled by each user as its own rules say. A new sharing run starts with a
// new guard, so lock-outs never outlive their run.
#pragma once

#include <memory>
#include <string>

#include "qerno/runtime/poison_lock.h"
#include "qerno/session/attempt_limiter.h"

namespace qerno::peer {

struct AttemptGuard {
  explicit AttemptGuard(std::string first_code) : current_code(std::move(first_code)) {}
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;
  // Moving wipes the code left behind in `other`.
  AttemptGuard(AttemptGuard&& other) noexcept;
  AttemptGuard& operator=(AttemptGuard&&) = delete;
  // The code is a secret: wiped when the guard dies.
  ~AttemptGuard();

  // Replaces the current code, wiping the old one.
  void replace_code(std::string code);

  // The 8 characters of the current pairing code, as generated.
  std::string current_code;
  // Wrong codes; a per-viewer task only resets its streak for a new code.
  session::AttemptLimiter code_limiter;
  // Wrong passwords; replaced by a new limiter when the password changes.
  session::AttemptLimiter password_limiter;
  // A per-viewer task (and its host session) is running.
  bool session_active = false;
  // Code sign-in locked for the rest of the run.
  bool code_locked = false;
  // Password sign-in locked until the password setting changes.
  bool password_locked = false;
};

using SharedAttemptGuard = std::shared_ptr<runtime::PoisonLock<AttemptGuard>>;

// A new guard for a sharing run whose first code is `first_code`.
SharedAttemptGuard make_attempt_guard(std::string first_code);

}  // namespace qerno::peer
