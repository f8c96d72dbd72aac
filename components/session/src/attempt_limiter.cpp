#include "qerno/session/attempt_limiter.h"

namespace qerno::session {

LimiterVerdict AttemptLimiter::record_failure(TimePoint now) {
  // Ages count in whole seconds: 3599.9 s is still inside the window.
  std::erase_if(failures_, [now](TimePoint failure) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - failure) >= kWindow;
  });
  failures_.push_back(now);
  if (failures_.size() >= kLockOutFailures) {
    return LimiterVerdict::LockOut;
  }
  ++streak_;
  if (streak_ >= kRotationStreak) {
    streak_ = 0;
    return LimiterVerdict::RotateCode;
  }
  return LimiterVerdict::Allow;
}

}  // namespace qerno::session
