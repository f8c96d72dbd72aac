#include "qerno/runtime/queue.h"

#include "qerno/runtime/clock.h"
#include "qerno/runtime/timeout.h"
#include "qerno/runtime_testing/run.h"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qerno::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace runtime_testing;

asio::awaitable<std::vector<int>> drain(QueueReceiver<int>& rx) {
  std::vector<int> got;
  while (auto item = co_await rx.receive()) {
    got.push_back(*item);
  }
  co_return got;
}

class QueueTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
};

TEST_F(QueueTest, QueuedItemsComeBeforeTheEnd) {
  auto [tx, rx] = BoundedQueue<int>::create(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  ASSERT_TRUE(tx.try_send(3));
  { auto gone = std::move(tx); }
  { auto gone = std::move(tx2); }
  EXPECT_EQ(runtime_testing::run(ctx, drain(rx)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rx.try_receive().error().kind(), QueueError::Kind::Closed);
}

TEST_F(QueueTest, WaitingReceiverSeesEndOnlyWhenLastSenderGoes) {
  auto [tx, rx] = BoundedQueue<int>::create(1);
  auto copy = std::make_optional(tx);
  auto sender = std::make_optional(std::move(tx));
  auto got = start(ctx.get_executor(), drain(rx));
  settle(ctx);

  sender.reset();
  settle(ctx);
  EXPECT_FALSE(got.done()) << "a copy of the sender is still alive";

  ASSERT_TRUE(copy->try_send(7));
  copy.reset();
  settle(ctx);
  ASSERT_TRUE(got.done());
  EXPECT_EQ(got.value(), std::vector<int>{7});
}

TEST_F(QueueTest, SendWaitsForRoomAndBlockedSendersKeepTheirOrder) {
  auto [tx, rx] = BoundedQueue<int>::create(1);
  ASSERT_TRUE(tx.try_send(0));
  EXPECT_EQ(tx.try_send(99).error().kind(), QueueError::Kind::Full);

  auto a = start(ctx.get_executor(), tx.send(1));
  auto tx_b = tx;
  auto b = start(ctx.get_executor(), tx_b.send(2));
  settle(ctx);
  EXPECT_FALSE(a.done());
  EXPECT_FALSE(b.done());

  EXPECT_EQ(*rx.try_receive(), 0);
  settle(ctx);
  EXPECT_TRUE(a.done());
  EXPECT_FALSE(b.done());

  EXPECT_EQ(*rx.try_receive(), 1);
  settle(ctx);
  EXPECT_TRUE(b.done());
  EXPECT_EQ(*rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive().error().kind(), QueueError::Kind::Empty);
}

TEST_F(QueueTest, DroppingTheReceiverFailsBlockedAndLaterSenders) {
  auto [tx, rx] = BoundedQueue<std::string>::create(1);
  auto receiver = std::make_optional(std::move(rx));
  ASSERT_TRUE(tx.try_send("queued"));
  auto blocked = start(ctx.get_executor(), tx.send("blocked"));
  settle(ctx);
  ASSERT_FALSE(blocked.done());

  receiver.reset();
  settle(ctx);
  ASSERT_TRUE(blocked.done());
  ASSERT_FALSE(blocked.error());
  EXPECT_EQ(blocked.value().error().kind(), QueueError::Kind::Closed);

  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send("late").error().kind(), QueueError::Kind::Closed);
  auto late = runtime_testing::run(ctx, tx.send("late"));
  EXPECT_EQ(late.error().message(), "channel closed");
}

TEST_F(QueueTest, CancelledReceiveTakesNothing) {
  ManualClock clock;
  auto [tx, rx] = BoundedQueue<int>::create(2);
  auto r = start(ctx.get_executor(), with_timeout(clock, 1s, rx.receive()));
  settle(ctx);
  clock.advance(1s);
  settle(ctx);
  ASSERT_TRUE(r.done());
  EXPECT_FALSE(r.value().has_value()) << "the limit passed";

  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(*rx.try_receive(), 5) << "the cancelled receive must not have taken the item";
}

TEST_F(QueueTest, CancelledSendQueuesNothing) {
  ManualClock clock;
  auto [tx, rx] = BoundedQueue<int>::create(1);
  ASSERT_TRUE(tx.try_send(1));
  auto s = start(ctx.get_executor(), with_timeout(clock, 1s, tx.send(2)));
  settle(ctx);
  clock.advance(1s);
  settle(ctx);
  ASSERT_TRUE(s.done());
  EXPECT_FALSE(s.value().has_value());

  EXPECT_EQ(*rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive().error().kind(), QueueError::Kind::Empty);
  ASSERT_TRUE(tx.try_send(3)) << "the withdrawn send must not hold a place";
}

// A send that waits beside something else gives the value back when the
// other wins: the caller still has it for a later send.
TEST_F(QueueTest, CancelledSendFromLeavesTheValueWithTheCaller) {
  ManualClock clock;
  auto [tx, rx] = BoundedQueue<std::unique_ptr<int>>::create(1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  auto value = std::make_unique<int>(2);
  auto s = start(ctx.get_executor(), with_timeout(clock, 1s, tx.send_from(value)));
  settle(ctx);
  clock.advance(1s);
  settle(ctx);
  ASSERT_TRUE(s.done());
  EXPECT_FALSE(s.value().has_value());
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 2);

  EXPECT_EQ(**rx.try_receive(), 1);
  auto again = start(ctx.get_executor(), tx.send_from(value));
  settle(ctx);
  ASSERT_TRUE(again.done());
  EXPECT_TRUE(again.value().has_value());
  EXPECT_EQ(value, nullptr) << "a queued value is moved from";
  EXPECT_EQ(**rx.try_receive(), 2);
}

// The limit passes and an item arrives in the same instant: the timer's
// completion is handled first and cancels the receive, which had already been
// woken for the item. The item must stay queued, not vanish with the
// cancelled receive.
TEST_F(QueueTest, ItemArrivingAsTheLimitPassesStaysQueued) {
  ManualClock clock;
  auto [tx, rx] = BoundedQueue<int>::create(2);
  auto r = start(ctx.get_executor(), with_timeout(clock, 1s, rx.receive()));
  settle(ctx);
  clock.advance(1s);             // timer completion queued first
  ASSERT_TRUE(tx.try_send(11));  // then the receiver's wake-up
  settle(ctx);
  ASSERT_TRUE(r.done());
  EXPECT_FALSE(r.value().has_value());
  EXPECT_EQ(rx.try_receive().value_or(-1), 11);
}

// The same race on the sending side: room appears for a blocked sender just
// as its limit passes. The cancelled send must not have queued its value,
// and the room goes to the next blocked sender.
TEST_F(QueueTest, RoomAppearingAsTheLimitPassesGoesToTheNextSender) {
  ManualClock clock;
  auto [tx, rx] = BoundedQueue<int>::create(1);
  ASSERT_TRUE(tx.try_send(1));
  auto timed = start(ctx.get_executor(), with_timeout(clock, 1s, tx.send(2)));
  auto tx_b = tx;
  auto patient = start(ctx.get_executor(), tx_b.send(3));
  settle(ctx);
  clock.advance(1s);
  EXPECT_EQ(rx.try_receive().value_or(-1), 1);  // room for the first blocked sender
  settle(ctx);
  ASSERT_TRUE(timed.done());
  EXPECT_FALSE(timed.value().has_value()) << "reported as timed out";
  ASSERT_TRUE(patient.done());
  EXPECT_TRUE(patient.value().has_value());
  EXPECT_EQ(rx.try_receive().value_or(-1), 3) << "2 must not have been queued";
  EXPECT_EQ(rx.try_receive().error().kind(), QueueError::Kind::Empty);
}

// A blocked sender whose task went away with its io_context never comes
// back for the room it is promised: the room passes to the next sender
// instead of staying reserved for good.
TEST_F(QueueTest, RoomPromisedToASenderWhoseContextIsGoneIsNotLost) {
  auto [tx, rx] = BoundedQueue<int>::create(1);
  ASSERT_TRUE(tx.try_send(1));
  {
    asio::io_context gone;
    start(gone.get_executor(), [](QueueSender<int> out) -> asio::awaitable<bool> {
      co_return (co_await out.send(2)).has_value();
    }(tx));
    gone.poll();
  }
  auto patient = start(ctx.get_executor(), tx.send(3));
  settle(ctx);
  ASSERT_FALSE(patient.done());

  EXPECT_EQ(rx.try_receive().value_or(-1), 1);
  settle(ctx);
  ASSERT_TRUE(patient.done());
  EXPECT_TRUE(patient.value().has_value());
  EXPECT_EQ(rx.try_receive().value_or(-1), 3);
  EXPECT_TRUE(tx.try_send(4)) << "the queue's one place must be free again";
}

// Several producers on several threads: every item arrives exactly once, in
// each producer's order, and the end comes after the last one.
TEST(QueueThreadsTest, ManyProducersOneConsumer) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  asio::thread_pool pool(4);
  auto [tx, rx] = BoundedQueue<std::pair<int, int>>::create(3);

  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        asio::make_strand(pool),
        [](QueueSender<std::pair<int, int>> out, int id) -> asio::awaitable<void> {
          for (int i = 0; i < kItems; ++i) {
            if (!co_await out.send({id, i})) {
              co_return;
            }
          }
        }(tx, p),
        asio::detached);
  }
  { auto gone = std::move(tx); }

  std::promise<std::map<int, std::vector<int>>> result;
  asio::co_spawn(
      asio::make_strand(pool),
      [](QueueReceiver<std::pair<int, int>> in)
          -> asio::awaitable<std::map<int, std::vector<int>>> {
        std::map<int, std::vector<int>> seen;
        while (auto item = co_await in.receive()) {
          seen[item->first].push_back(item->second);
        }
        co_return seen;
      }(std::move(rx)),
      [&](std::exception_ptr, std::map<int, std::vector<int>> seen) {
        result.set_value(std::move(seen));
      });
  auto seen = result.get_future().get();
  pool.join();

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers));
  for (auto& [id, items] : seen) {
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kItems)) << "producer " << id;
    for (int i = 0; i < kItems; ++i) {
      ASSERT_EQ(items[i], i) << "producer " << id;
    }
  }
}

}  // namespace
}  // namespace qerno::runtime
