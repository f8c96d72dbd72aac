// A wake-up signal that is lost when nobody waits (the `end_signal` kind).
//
//   WakeSignal end_signal;                  // copies share one signal
//   end_signal.notify();                    // wakes whoever waits *now*
//
//   co_await end_signal.wait();             // waits for the next notify()
//
//   auto ending = end_signal.listen();      // or: register for a span
//   ... loop { co_await wait_any(..., ending.wait(), ...); } ...
//
// notify() wakes every wait() in progress and every listener made before it;
// with nobody waiting or listening it does nothing, and it never carries over
// to a later wait. A listener keeps a notify that arrives between two of its
// waits (while its task is busy elsewhere in a loop), so a task cannot miss
// one within the span it listens for; each notify completes at most one
// wait() of a listener. Safe from several threads. A cancelled wait ends with
// system_error(operation_aborted).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace qerno::runtime {

class WakeListener;

class WakeSignal {
 public:
  WakeSignal();

  void notify();

  // Waits for the next notify().
  boost::asio::awaitable<void> wait();

  // A listener that counts from now.
  WakeListener listen() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class WakeListener {
 public:
  // Completes at once when a notify() came since the listener was made or
  // since its last completed wait, otherwise waits for the next one.
  boost::asio::awaitable<void> wait();

  // True when a notify() is pending for this listener.
  bool fired() const;

 private:
  friend class WakeSignal;
  WakeListener(std::shared_ptr<WakeSignal::State> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(seen) {}

  std::shared_ptr<WakeSignal::State> state_;
  std::uint64_t seen_;
};

}  // namespace qerno::runtime
