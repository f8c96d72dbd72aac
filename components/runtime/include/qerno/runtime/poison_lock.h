// A lock around a value that remembers when a holder ended abnormally.
//
//   PoisonLock<ComputerList> computers;
//   auto held = computers.lock();
//   if (!held) return std::unexpected(internal_error());   // commands: "iç hata"
//   held->push_back(c);                                    // (*held)-> / **held
//
// A guard released while an exception unwinds through its scope marks the
// lock poisoned; from then on every lock() releases the lock again at once and
// fails with Poisoned, leaving the value as it was. The poison is never
// cleared. A plain blocking lock for short steps: never hold a guard across
// co_await (use AsyncMutex for that). Safe from several threads.
#pragma once

#include <concepts>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qerno::runtime {

struct Poisoned {
  std::string message() const { return "a lock holder failed while holding the lock"; }
  friend bool operator==(const Poisoned&, const Poisoned&) = default;
};

template <typename T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), unwinding_(other.unwinding_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

    ~Guard() {
      if (!owner_) {
        return;
      }
      if (std::uncaught_exceptions() > unwinding_) {
        owner_->poisoned_ = true;
      }
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* owner) : owner_(owner), unwinding_(std::uncaught_exceptions()) {}

    PoisonLock* owner_;
    int unwinding_;  // exceptions already in flight when the lock was taken
  };

  PoisonLock() requires std::default_initializable<T>
  = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // Waits for the lock; Poisoned (with the lock released) once poisoned.
  std::expected<Guard, Poisoned> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::unexpected(Poisoned{});
    }
    return Guard(this);
  }

  // lock() without the wait: none while another holder has the lock.
  std::expected<std::optional<Guard>, Poisoned> try_lock() {
    if (!mutex_.try_lock()) {
      return std::optional<Guard>();
    }
    if (poisoned_) {
      mutex_.unlock();
      return std::unexpected(Poisoned{});
    }
    return std::optional<Guard>(Guard(this));
  }

  // Takes the lock briefly: not for the thread that holds a guard.
  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace qerno::runtime
