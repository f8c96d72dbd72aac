/*
 * Checks how a Watch pairs a stored value with change notifications, from the sending and the
 * receiving end. A store marks the value as unseen for the receivers, changed() completes once
 * there is something unseen and marks it seen, and get() reads without marking. Waits are started
 * on the fixture's io_context and advanced with settle(), so a test can look at them both
 * suspended and done. The last two cases cover what one end learns when the other is destroyed.
 */
#include "qerno/runtime/watch.h"

#include "qerno/runtime_testing/run.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace qerno::runtime {
namespace {

namespace asio = boost::asio;
using namespace runtime_testing;

class WatchTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
};

TEST_F(WatchTest, EqualStoreStillNotifies) {
  auto [tx, rx] = Watch<int>::create(5);
  // A new receiver counts the initial value as seen, so this wait suspends until the next store.
  auto waiting = start(ctx.get_executor(), rx.changed());
  settle(ctx);
  EXPECT_FALSE(waiting.done());

  tx.send(5);
  settle(ctx);
  ASSERT_TRUE(waiting.done());
  EXPECT_TRUE(waiting.value().has_value());
}

TEST_F(WatchTest, MarkChangedNotifiesWithoutChangingTheValue) {
  auto [tx, rx] = Watch<int>::create(1);
  tx.mark_changed();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(runtime_testing::run(ctx, rx.changed()).has_value());
  EXPECT_EQ(rx.get(), 1);
}

TEST_F(WatchTest, ConditionalStoreNotifiesOnlyWhenItSaysSo) {
  auto [tx, rx] = Watch<int>::create(1);
  // Builds a callback that stores `wanted` and returns whether that changed the value. With 1
  // stored, wanting 1 returns false and wanting 4 returns true.
  auto keep_if_equal = [](int wanted) {
    return [wanted](int& v) {
      bool differs = v != wanted;
      v = wanted;
      return differs;
    };
  };

  EXPECT_FALSE(tx.send_if_modified(keep_if_equal(1)));
  EXPECT_FALSE(rx.has_changed());

  EXPECT_TRUE(tx.send_if_modified(keep_if_equal(4)));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_mark_seen(), 4);

  // A store that reports no change still replaces the value.
  EXPECT_FALSE(tx.send_if_modified([](int& v) {
    v = 7;
    return false;
  }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.get(), 7);
}

TEST_F(WatchTest, ChangeBeforeTheWaitIsNotMissedAndIsSeenOnce) {
  auto [tx, rx] = Watch<int>::create(0);
  tx.send(1);
  // Two stores before the wait merge into one change: the receiver reads 2 and is never told of
  // the 1.
  tx.send(2);
  EXPECT_TRUE(runtime_testing::run(ctx, rx.changed()).has_value());
  EXPECT_EQ(rx.get(), 2);
  EXPECT_FALSE(rx.has_changed()) << "changed() marks what it reports as seen";

  auto again = start(ctx.get_executor(), rx.changed());
  settle(ctx);
  EXPECT_FALSE(again.done());
  tx.send(3);
  settle(ctx);
  EXPECT_TRUE(again.done());
}

TEST_F(WatchTest, ReadAndMarkSeen) {
  auto [tx, rx] = Watch<int>::create(0);
  tx.send(9);
  EXPECT_EQ(rx.get(), 9);
  EXPECT_TRUE(rx.has_changed()) << "get() leaves it unseen";
  EXPECT_EQ(rx.get_and_mark_seen(), 9);
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(WatchTest, EveryReceiverIsNotified) {
  auto [tx, rx] = Watch<int>::create(0);
  auto rx2 = rx;
  auto rx3 = tx.subscribe();
  auto a = start(ctx.get_executor(), rx.changed());
  auto b = start(ctx.get_executor(), rx2.changed());
  auto c = start(ctx.get_executor(), rx3.changed());
  settle(ctx);
  tx.send(1);
  settle(ctx);
  EXPECT_TRUE(a.done() && b.done() && c.done());
}

TEST_F(WatchTest, SenderSeesWhetherReceiversRemain) {
  auto [tx, rx] = Watch<bool>::create(false);
  // Held in an optional so that the test can destroy the receiver at a chosen point; the
  // moved-from `rx` no longer counts as one.
  auto receiver = std::make_optional(std::move(rx));
  auto copy = std::make_optional(*receiver);
  EXPECT_TRUE(tx.has_receivers());
  receiver.reset();
  EXPECT_TRUE(tx.has_receivers());
  copy.reset();
  EXPECT_FALSE(tx.has_receivers());
  tx.send(true);  // still stored
  EXPECT_EQ(tx.get(), true);
  // A receiver subscribed later still reads the value that was stored while there was none.
  EXPECT_EQ(tx.subscribe().get(), true);
}

TEST_F(WatchTest, ReceiverSeesTheSenderGo) {
  auto [tx, rx] = Watch<int>::create(0);
  auto sender = std::make_optional(std::move(tx));
  sender->send(1);
  // The receiver is passed as a parameter, not captured: the temporary lambda is gone before the
  // coroutine resumes, and captures would go with it, while the reference parameter is kept in the
  // coroutine frame.
  auto waiting = start(ctx.get_executor(), [](WatchReceiver<int>& r) -> asio::awaitable<int> {
    int changes = 0;
    // The store of 1 completes the first changed(), giving changes = 1. The second suspends until
    // the sender is destroyed, then yields an empty result that ends the loop.
    while (co_await r.changed()) {
      ++changes;
    }
    co_return changes;
  }(rx));
  settle(ctx);
  EXPECT_FALSE(waiting.done());
  EXPECT_TRUE(rx.sender_alive());

  sender.reset();
  settle(ctx);
  ASSERT_TRUE(waiting.done());
  EXPECT_EQ(waiting.value(), 1) << "the unseen store is reported before the end";
  EXPECT_FALSE(rx.sender_alive());
}

}  // namespace
}  // namespace qerno::runtime
