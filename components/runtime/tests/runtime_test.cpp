#include "qerno/runtime/runtime.h"

#include "qerno/runtime/queue.h"
#include "qerno/runtime/reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace qerno::runtime {
namespace {

namespace asio = boost::asio;

TEST(RuntimeTest, OneThreadPerProcessorByDefault) {
  Runtime rt;
  EXPECT_EQ(rt.thread_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(RuntimeTest, TasksTalkThroughQueuesAcrossThreads) {
  Runtime rt(Runtime::Options{.threads = 4});
  constexpr int kProducers = 8;
  constexpr int kItems = 500;
  auto [tx, rx] = BoundedQueue<int>::create(4);
  for (int p = 0; p < kProducers; ++p) {
    rt.spawn([](QueueSender<int> out) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        (void)co_await out.send(1);
      }
    }(tx));
  }
  { auto gone = std::move(tx); }

  std::promise<int> done;
  rt.spawn([](QueueReceiver<int> in, std::promise<int>& out) -> asio::awaitable<void> {
    int count = 0;
    while (auto one = co_await in.receive()) {
      count += *one;
    }
    out.set_value(count);
  }(std::move(rx), done));
  EXPECT_EQ(done.get_future().get(), kProducers * kItems);
}

// Two tasks that each hold their thread until the other has arrived can only
// both succeed when the runtime really runs them on two threads at once.
TEST(RuntimeTest, TasksRunAtTheSameTimeOnItsThreads) {
  Runtime rt(Runtime::Options{.threads = 2});
  std::atomic<int> arrived = 0;
  auto meet = [](std::atomic<int>& n, std::promise<bool>& met) -> asio::awaitable<void> {
    ++n;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (n.load() < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    met.set_value(n.load() == 2);
    co_return;
  };
  std::promise<bool> a;
  std::promise<bool> b;
  rt.spawn(meet(arrived, a));
  rt.spawn(meet(arrived, b));
  EXPECT_TRUE(a.get_future().get());
  EXPECT_TRUE(b.get_future().get());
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
