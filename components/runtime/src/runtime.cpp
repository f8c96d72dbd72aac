/*
 * Runs coroutine tasks on a set of threads that share one io_context, beside a separate pool for
 * blocking work. A work guard keeps the threads in run() while there is nothing to do, until
 * stop() releases them.
 */
#include "qerno/runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cstdio>

namespace asio = boost::asio;

namespace qerno::runtime {

namespace {

std::size_t processors() {
  // hardware_concurrency() may return 0 when the count is unknown.
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

void report_to_stderr(std::exception_ptr e) {
  try {
    // An exception_ptr cannot be inspected directly; rethrowing it gives access to what().
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "qerno: a task failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "qerno: a task failed\n");
  }
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : ctx_(static_cast<int>(options.threads ? options.threads : processors())),
      work_(asio::make_work_guard(ctx_)),
      blocking_(options.blocking_threads ? options.blocking_threads
                                         : std::max<std::size_t>(4, processors())),
      on_failure_(options.on_task_failure ? std::move(options.on_task_failure)
                                          : FailureHandler(report_to_stderr)) {
  // Matches the concurrency hint given to ctx_ above; a thread option of 0 means one per
  // processor.
  std::size_t n = options.threads ? options.threads : processors();
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] { ctx_.run(); });
  }
}

Runtime::~Runtime() {
  stop();
}

asio::any_io_executor Runtime::executor() {
  return ctx_.get_executor();
}

asio::any_io_executor Runtime::make_strand() {
  return asio::make_strand(ctx_);
}

void Runtime::spawn(asio::awaitable<void> task) {
  // Each task gets its own strand, so its steps never overlap even though they may move between
  // threads.
  asio::co_spawn(asio::make_strand(ctx_), std::move(task), [this](std::exception_ptr e) {
    if (e) {
      on_failure_(e);
    }
  });
}

// Does not drain queued handlers: ctx_.stop() makes run() return as soon as it can. It must not be
// called from one of the runtime's own threads, which cannot join itself. The joinable() check
// lets the destructor follow an explicit stop().
void Runtime::stop() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  blocking_.stop();
}

}  // namespace qerno::runtime
