#include "qerno/runtime/reply.h"

#include "qerno/runtime/clock.h"
#include "qerno/runtime/timeout.h"
#include "qerno/runtime_testing/run.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <thread>

namespace qerno::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace runtime_testing;

class ReplyTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
};

TEST_F(ReplyTest, AnsweredThenDroppedIsStillTheAnswer) {
  auto [tx, rx] = make_reply<std::string>();
  {
    auto sender = std::move(tx);
    EXPECT_TRUE(sender.send("allow"));
  }
  auto got = runtime_testing::run(ctx, rx.receive());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "allow");
}

TEST_F(ReplyTest, DroppedUnansweredReadsAsDropped) {
  auto [tx, rx] = make_reply<bool>();
  auto sender = std::make_optional(std::move(tx));
  auto got = start(ctx.get_executor(), rx.receive());
  settle(ctx);
  EXPECT_FALSE(got.done());

  sender.reset();
  settle(ctx);
  ASSERT_TRUE(got.done());
  ASSERT_FALSE(got.value().has_value());
  EXPECT_EQ(got.value().error(), ReplyError{});
}

TEST_F(ReplyTest, AnswerWakesAWaitingReceiver) {
  auto [tx, rx] = make_reply<int>();
  auto got = start(ctx.get_executor(), rx.receive());
  settle(ctx);
  EXPECT_TRUE(tx.send(4));
  settle(ctx);
  ASSERT_TRUE(got.done());
  EXPECT_EQ(got.value().value_or(-1), 4);
}

TEST_F(ReplyTest, AnswerToAGoneReceiverIsRefused) {
  auto [tx, rx] = make_reply<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST_F(ReplyTest, OnlyTheFirstAnswerCounts) {
  auto [tx, rx] = make_reply<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_receive().value(), std::optional<int>(1));
}

TEST_F(ReplyTest, ReceiveUnderATimeLimitLeavesALateAnswerUnread) {
  ManualClock clock;
  auto [tx, rx] = make_reply<bool>();
  auto got = start(ctx.get_executor(), with_timeout(clock, 60s, rx.receive()));
  settle(ctx);
  clock.advance(60s);
  settle(ctx);
  ASSERT_TRUE(got.done());
  EXPECT_FALSE(got.value().has_value()) << "silence counts as the limit passing";
  EXPECT_TRUE(tx.send(true)) << "the receiver still exists";
  EXPECT_EQ(rx.try_receive().value(), std::optional<bool>(true));
}

TEST(ReplyThreadsTest, AnswerFromAnotherThread) {
  for (int round = 0; round < 200; ++round) {
    asio::io_context ctx;
    auto [tx, rx] = make_reply<int>();
    std::thread answer([&, sender = std::move(tx)]() mutable { sender.send(round); });
    auto got = runtime_testing::run(ctx, rx.receive());
    answer.join();
    ASSERT_EQ(got.value_or(-1), round);
  }
}

}  // namespace
}  // namespace qerno::runtime
