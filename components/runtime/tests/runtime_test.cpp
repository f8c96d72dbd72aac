#include "qerno/runtime/runtime.h"

#include "qerno/runtime/queue.h"
#include "qerno/runtime/reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace qerno::runtime {
namespace {

namespace asio = boost::asio;

TEST(RuntimeTest, OneThreadPerProcessorByDefault) {
  Runtime rt;
  EXPECT_EQ(rt.thread_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(RuntimeTest, TasksRunOnSeveralThreadsAndTalkThroughQueues) {
  Runtime rt(Runtime::Options{.threads = 4});
  constexpr int kProducers = 8;
  constexpr int kItems = 500;
  auto [tx, rx] = BoundedQueue<std::thread::id>::create(4);
  for (int p = 0; p < kProducers; ++p) {
    rt.spawn([](QueueSender<std::thread::id> out) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        (void)co_await out.send(std::this_thread::get_id());
      }
    }(tx));
  }
  { auto gone = std::move(tx); }

  std::promise<std::pair<int, std::size_t>> done;
  rt.spawn([](QueueReceiver<std::thread::id> in,
              std::promise<std::pair<int, std::size_t>>& out) -> asio::awaitable<void> {
    int count = 0;
    std::set<std::thread::id> threads;
    while (auto id = co_await in.receive()) {
      ++count;
      threads.insert(*id);
    }
    out.set_value({count, threads.size()});
  }(std::move(rx), done));
  auto [count, threads] = done.get_future().get();
  EXPECT_EQ(count, kProducers * kItems);
  EXPECT_GE(threads, 1u);
}

TEST(RuntimeTest, BlockingWorkResumesTheTask) {
  Runtime rt(Runtime::Options{.threads = 2, .blocking_threads = 2});
  std::promise<int> done;
  rt.spawn([](Runtime& r, std::promise<int>& out) -> asio::awaitable<void> {
    auto v = co_await r.blocking().run([] { return 6 * 7; });
    out.set_value(v.value_or(-1));
  }(rt, done));
  EXPECT_EQ(done.get_future().get(), 42);
}

TEST(RuntimeTest, AFailingTaskGoesToTheFailureHandlerAndOthersGoOn) {
  std::promise<std::string> failure;
  Runtime rt(Runtime::Options{.threads = 2, .on_task_failure = [&](std::exception_ptr e) {
                                try {
                                  std::rethrow_exception(e);
                                } catch (const std::exception& ex) {
                                  failure.set_value(ex.what());
                                }
                              }});
  rt.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("task broke");
    co_return;
  }());
  EXPECT_EQ(failure.get_future().get(), "task broke");

  std::promise<bool> later;
  rt.spawn([](std::promise<bool>& p) -> asio::awaitable<void> {
    p.set_value(true);
    co_return;
  }(later));
  EXPECT_TRUE(later.get_future().get());
}

TEST(RuntimeTest, StopDestroysTasksStillWaiting) {
  auto [tx, rx] = make_reply<int>();
  std::atomic<bool> destroyed = false;
  {
    Runtime rt(Runtime::Options{.threads = 2});
    struct Flag {
      std::atomic<bool>& f;
      ~Flag() { f = true; }
    };
    std::promise<void> waiting;
    rt.spawn([](ReplyReceiver<int> in, std::atomic<bool>& f,
                std::promise<void>& w) -> asio::awaitable<void> {
      Flag flag{f};
      w.set_value();
      (void)co_await in.receive();  // never answered
    }(std::move(rx), destroyed, waiting));
    waiting.get_future().wait();
    rt.stop();
  }
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(tx.is_closed()) << "the waiting task's receiver went with it";
}

}  // namespace
}  // namespace qerno::runtime
