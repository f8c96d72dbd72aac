// An asynchronous mutual-exclusion lock that may be held across co_await
// (for example one assertion refresh at a time, across an HTTPS request).
//
//   AsyncMutex refresh_lock;                  // copies share one lock
//   {
//     AsyncLock held = co_await refresh_lock.lock();
//     co_await fetch(...);                    // still held
//   }                                         // released here
//
// Waiters get the lock in arrival order. A cancelled lock() ends with
// system_error(operation_aborted) and does not hold the lock. Safe from
// several threads. Not re-entrant.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace qerno::runtime {

class AsyncLock;

class AsyncMutex {
 public:
  AsyncMutex();

  boost::asio::awaitable<AsyncLock> lock();

  // The lock if it is free now.
  std::optional<AsyncLock> try_lock();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Holds an AsyncMutex until destroyed or unlock() is called. Move-only.
class AsyncLock {
 public:
  AsyncLock() = default;
  AsyncLock(AsyncLock&& other) noexcept : state_(std::move(other.state_)) {}
  AsyncLock& operator=(AsyncLock&& other) noexcept;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock() { unlock(); }

  bool owns_lock() const { return static_cast<bool>(state_); }
  void unlock();

 private:
  friend class AsyncMutex;
  friend struct AsyncMutex::State;
  explicit AsyncLock(std::shared_ptr<AsyncMutex::State> s) : state_(std::move(s)) {}

  std::shared_ptr<AsyncMutex::State> state_;
};

}  // namespace qerno::runtime
