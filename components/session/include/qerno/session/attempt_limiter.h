// The record of failed sign-ins of one kind (wrong codes, or wrong
// passwords) on a host, and the decision after each failure: go on, make a
// new pairing code, or lock this kind of sign-in out. Only sign-ins that end
// as a wrong secret are recorded; the owner decides what a verdict leads to.
//
// Not thread-safe: the owner keeps it under its own lock. Time is passed in
// by the caller (the monotonic clock), so the limiter never reads a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace qerno::session {

enum class LimiterVerdict : std::uint8_t {
  Allow = 0,       // nothing more to do
  RotateCode = 1,  // replace the current pairing code
  LockOut = 2,     // lock sign-ins of this kind out
};

class AttemptLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Failures this old or older are forgotten.
  static constexpr std::chrono::seconds kWindow{3600};
  // This many failures inside the window lock out.
  static constexpr std::size_t kLockOutFailures = 10;
  // This many failures since the last rotation ask for a new code.
  static constexpr std::uint32_t kRotationStreak = 3;

  // Records one failed sign-in at `now` and answers what to do about it.
  LimiterVerdict record_failure(TimePoint now);

  // Starts a new streak and keeps the hourly history (done when a new code
  // is made after a session has ended). A fresh limiter forgets both.
  void reset_streak() { streak_ = 0; }

  // Failures inside the window as of the last call, and the current streak.
  std::size_t failures() const { return failures_.size(); }
  std::uint32_t streak() const { return streak_; }

 private:
  std::deque<TimePoint> failures_;  // oldest first
  std::uint32_t streak_ = 0;
};

}  // namespace qerno::session
