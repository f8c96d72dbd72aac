// The asynchronous runtime: one io_context run by one thread per processor,
// and a pool for blocking work beside it.
//
//   Runtime rt;                                   // starts the threads
//   rt.spawn(relay_service(...));                 // each task on its own strand
//   auto result = co_await rt.blocking().run([] { return encode(...); });
//   rt.stop();                                    // or let the destructor do it
//
// Every task started with spawn() runs on a strand of its own, so the
// branches of its wait_any and its completions never run at the same time;
// different tasks run in parallel. An exception escaping a task ends that
// task only; it goes to the failure handler (by default a line on stderr).
// Tasks still waiting when the runtime stops are destroyed with it.
// spawn() and blocking() are safe from several threads.
#pragma once

#include "qerno/runtime/blocking_pool.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace qerno::runtime {

class Runtime {
 public:
  using FailureHandler = std::function<void(std::exception_ptr)>;

  struct Options {
    std::size_t threads = 0;           // 0: one per processor
    std::size_t blocking_threads = 0;  // 0: max(4, one per processor)
    FailureHandler on_task_failure{};  // empty: a line on stderr
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context's executor (not a strand).
  boost::asio::any_io_executor executor();

  // A new strand on the io_context, for objects shared by one task's parts.
  boost::asio::any_io_executor make_strand();

  // Starts `task` on a strand of its own; nobody awaits it.
  void spawn(boost::asio::awaitable<void> task);

  BlockingPool& blocking() { return blocking_; }

  std::size_t thread_count() const { return threads_.size(); }

  // Stops the loop and joins every thread; idempotent. Must not be called
  // from a runtime thread.
  void stop();

 private:
  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  BlockingPool blocking_;
  FailureHandler on_failure_;
  std::vector<std::thread> threads_;
};

}  // namespace qerno::runtime
