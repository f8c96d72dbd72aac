// A pool of threads for blocking work (screen capture, encoding, file I/O),
// whose result the calling task awaits without blocking its own thread.
//
//   BlockingPool& pool = runtime.blocking();
//   auto frame = co_await pool.run([&] { return capture.capture(); });
//   if (!frame) co_return std::unexpected(frame.error());  // a BlockingError
//
// run() returns std::expected<R, BlockingError> where R is what the job
// returns (void gives std::expected<void, BlockingError>). An exception
// escaping the job becomes BlockingError::Kind::Failed; a job that never ran
// because the pool stopped first becomes BlockingError::Kind::Cancelled. The
// awaiting task resumes on its own executor. Once started a job runs to its
// end: cancelling the awaiting task does not interrupt it, so run() is not
// cancellable. Safe from several threads.
#pragma once

#include "qerno/runtime/detail/parked.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace qerno::runtime {

// Why a blocking job gave no result: it threw (failed) or never ran because
// the pool stopped (cancelled). Named factories, kind(), message() as every
// error here; detail() is for logs only.
class BlockingError {
 public:
  enum class Kind { Failed, Cancelled };

  BlockingError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  static BlockingError failed(std::string detail) { return {Kind::Failed, std::move(detail)}; }
  static BlockingError cancelled() { return {Kind::Cancelled, "the pool stopped"}; }

  Kind kind() const { return kind_; }
  // The escaped exception's what(), for logs.
  const std::string& detail() const { return detail_; }
  std::string message() const {
    return kind_ == Kind::Failed ? "a blocking job failed" : "a blocking job was cancelled";
  }

 private:
  Kind kind_;
  std::string detail_;
};

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <typename F>
  using Result = std::expected<std::invoke_result_t<F&>, BlockingError>;

  template <typename F>
  boost::asio::awaitable<Result<F>> run(F job);

  // Refuses new jobs, cancels the queued ones and waits for the running ones.
  void stop();

 private:
  // Queues `work` on the pool; false once the pool has stopped.
  bool post(std::function<void()>& work);

  std::mutex mutex_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

namespace detail {

template <typename F>
typename BlockingPool::Result<F> invoke_job(F& job) {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      job();
      return {};
    } else {
      return job();
    }
  } catch (const std::exception& e) {
    return std::unexpected(BlockingError::failed(e.what()));
  } catch (...) {
    return std::unexpected(BlockingError::failed("unknown exception"));
  }
}

// The job as queued: completes its waiter once, from the pool thread when it
// runs or from wherever the pool drops it unrun.
template <typename F>
struct BlockingJob {
  using Outcome = typename BlockingPool::Result<F>;

  BlockingJob(F f, Parked<Outcome> w) : job(std::move(f)), waiter(std::move(w)) {}
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;

  F job;
  std::optional<Parked<Outcome>> waiter;

  void operator()() {
    auto outcome = invoke_job(job);
    std::move(*std::exchange(waiter, std::nullopt)).complete(std::move(outcome));
  }

  ~BlockingJob() {
    if (waiter) {
      std::move(*waiter).complete(std::unexpected(BlockingError::cancelled()));
    }
  }
};

}  // namespace detail

template <typename F>
boost::asio::awaitable<BlockingPool::Result<F>> BlockingPool::run(F job) {
  using Outcome = Result<F>;
  // Named, not a temporary in the co_await (docs/gcc12-coroutine-temporaries.md).
  auto initiation = [this, &job](auto handler) {
    auto queued = std::make_shared<detail::BlockingJob<F>>(
        std::move(job), detail::Parked<Outcome>(std::move(handler)));
    std::function<void()> work = [queued] { (*queued)(); };
    post(work);
    // Unposted (pool stopped), `work` and with it the job are dropped here,
    // which completes the waiter as cancelled.
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                 void(Outcome)>(std::move(initiation),
                                                                boost::asio::use_awaitable);
}

}  // namespace qerno::runtime
