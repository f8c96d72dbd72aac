// The thread that one X11 injection service's requests run on, one
// operation at a time in the order they were handed over.
//
// Handing an operation over waits for its result, as a direct call would,
// except while the thread waits for a spare keycode to settle: that wait
// can last a tenth of a second and must not hold up the caller (the host
// session's task, which also handles stop signals and the viewer's
// records). run() then returns at once, the operation finishes on the
// thread, and so do the operations handed over after it, still in order.
//
//   InjectionThread thread(clock);
//   auto result = thread.run([&](InjectionThread::Settle& settle) {
//     ...;                               // X requests
//     settle.until(spare.settled_at);    // run() may return here
//     ...;                               // more requests, later
//     return InjectionThread::Result();
//   });
//
// Destroying the handle does not wait for a settling operation either: the
// thread finishes what was handed over and then ends on its own, so an
// operation must own (share) whatever it uses.
//
// run() is called by one thread at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "qerno/input/x11/settle_clock.h"

namespace qerno::input::x11 {

class InjectionThread {
 public:
  using Result = std::expected<void, std::string>;

  // Given to each operation: its way to wait for a spare to settle.
  class Settle {
   public:
    virtual ~Settle() = default;
    // Blocks the operation until `deadline` by the clock; run() answers
    // its caller meanwhile. Returns at once when the deadline has passed.
    virtual void until(SettleClock::time_point deadline) = 0;
  };

  using Operation = std::function<Result(Settle&)>;

  // How many operations may wait behind a settling one before run() waits
  // for the thread like a direct call: the caller's events come from the
  // network and must not pile up without end.
  static constexpr std::size_t kMaxQueued = 256;

  explicit InjectionThread(std::shared_ptr<SettleClock> clock);
  ~InjectionThread();
  InjectionThread(const InjectionThread&) = delete;
  InjectionThread& operator=(const InjectionThread&) = delete;

  // Runs `operation` on the thread after every operation handed over
  // before it, and returns its result. When the thread waits for a spare
  // to settle before `operation` has finished, returns success at once
  // instead, unless kMaxQueued operations already wait behind it; a failure
  // of an operation that finished after its run() returned is returned by
  // the next run() whose own operation succeeds.
  Result run(Operation operation);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qerno::input::x11
