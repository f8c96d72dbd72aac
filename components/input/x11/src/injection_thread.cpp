#include "qerno/input/x11/injection_thread.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qerno::input::x11 {

struct InjectionThread::State final : Settle {
  explicit State(std::shared_ptr<SettleClock> c) : clock(std::move(c)) {}

  struct Job {
    std::uint64_t number;
    Operation operation;
  };

  std::shared_ptr<SettleClock> clock;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable work;      // the thread's: a job came, or the end
  std::condition_variable progress;  // run()'s: a job finished, or a settle wait began
  std::deque<Job> jobs;
  std::uint64_t handed = 0;    // jobs handed over
  std::uint64_t finished = 0;  // jobs finished (in order, so the last one's number)
  std::uint64_t awaited = 0;   // the job whose run() waits for its result; 0: none
  std::optional<Result> answer;
  std::optional<std::string> late_failure;
  bool settling = false;
  bool closing = false;

  void until(SettleClock::time_point deadline) override {
    if (clock->now() >= deadline) {
      return;
    }
    {
      std::lock_guard lock(mutex);
      settling = true;
    }
    progress.notify_all();
    clock->wait_until(deadline);
    std::lock_guard lock(mutex);
    settling = false;
  }

  // The thread's loop; `self` keeps the state alive after the handle is gone.
  static void serve(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->work.wait(lock, [&] { return !self->jobs.empty() || self->closing; });
      if (self->jobs.empty()) {
        return;
      }
      Job job = std::move(self->jobs.front());
      self->jobs.pop_front();
      lock.unlock();
      Result result = job.operation(*self);
      job.operation = nullptr;  // what it shares goes here, not under the lock
      lock.lock();
      self->finished = job.number;
      if (self->awaited == job.number) {
        self->answer = std::move(result);
      } else if (!result && !self->late_failure) {
        self->late_failure = std::move(result.error());
      }
      self->progress.notify_all();
    }
  }
};

InjectionThread::InjectionThread(std::shared_ptr<SettleClock> clock)
    : state_(std::make_shared<State>(std::move(clock))) {
  state_->thread = std::thread([state = state_] { State::serve(state); });
}

InjectionThread::~InjectionThread() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->work.notify_one();
  state_->progress.wait(lock,
                        [&] { return state_->finished == state_->handed || state_->settling; });
  const bool done = state_->finished == state_->handed;
  lock.unlock();
  if (done) {
    state_->thread.join();
  } else {
    // Still settling: the thread ends by itself once the last job is done.
    state_->thread.detach();
  }
}

InjectionThread::Result InjectionThread::run(Operation operation) {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t number = ++state_->handed;
  state_->jobs.push_back({number, std::move(operation)});
  state_->awaited = number;
  state_->work.notify_one();
  state_->progress.wait(lock, [&] {
    return state_->finished >= number || (state_->settling && state_->jobs.size() <= kMaxQueued);
  });
  state_->awaited = 0;
  Result result;
  if (state_->finished >= number) {
    result = std::move(*state_->answer);
    state_->answer.reset();
  }
  if (result && state_->late_failure) {
    result = std::unexpected(std::move(*state_->late_failure));
    state_->late_failure.reset();
  }
  return result;
}

}  // namespace qerno::input::x11
