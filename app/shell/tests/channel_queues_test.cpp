#include "channel_queues.h"

#include <gtest/gtest.h>

#include <string>

namespace qerno::shell {
namespace {

// A request is a name here; the answers say which request got what.
using Queues = ChannelQueues<std::string>;

std::vector<std::uint8_t> message(std::uint8_t tag) {
  return {tag};
}

// "request:tag" for a message, "request:ended" for the end of its channel.
std::vector<std::string> answered(std::vector<Queues::Answer> answers) {
  std::vector<std::string> out;
  for (auto& answer : answers) {
    out.push_back(answer.request + ":" +
                  (answer.message ? std::to_string(answer.message->at(0)) : "ended"));
  }
  return out;
}

TEST(ChannelQueuesTest, PairsRequestsAndMessagesInOrderWhicheverCameFirst) {
  Queues queues;
  const auto gen = queues.generation();
  queues.wait(1, "a");  // the page asks before the sender has the channel
  queues.wait(1, "b");
  queues.open(1, gen);
  ASSERT_TRUE(queues.send(1, gen, message(10)));
  EXPECT_EQ(answered(queues.take(1)), (std::vector<std::string>{"a:10"}));
  ASSERT_TRUE(queues.send(1, gen, message(11)));
  ASSERT_TRUE(queues.send(1, gen, message(12)));
  // Unread until handed out, on the page's thread.
  EXPECT_EQ(queues.unread(1, gen), 2u);
  EXPECT_EQ(answered(queues.take(1)), (std::vector<std::string>{"b:11"}));
  EXPECT_EQ(queues.unread(1, gen), 1u);
  queues.wait(1, "c");
  EXPECT_EQ(answered(queues.take(1)), (std::vector<std::string>{"c:12"}));
  EXPECT_EQ(queues.unread(1, gen), 0u);
}

TEST(ChannelQueuesTest, AChannelThePageNeverReadsStaysBounded) {
  Queues queues;
  const auto gen = queues.generation();
  queues.open(7, gen);
  std::size_t accepted = 0;
  std::size_t full = 0;
  for (int n = 0; n < 1000; ++n) {
    auto sent = queues.send(7, gen, std::vector<std::uint8_t>(1024, 1));
    if (sent) {
      ++accepted;
    } else {
      EXPECT_EQ(sent.error(), ChannelError::Full);
      ++full;
    }
  }
  EXPECT_EQ(accepted, kMaxUnreadMessages);
  EXPECT_EQ(full, 1000 - kMaxUnreadMessages);
  EXPECT_EQ(queues.unread(7, gen), kMaxUnreadMessages);

  // Once the page takes one, there is room for one more.
  queues.wait(7, "late");
  EXPECT_EQ(answered(queues.take(7)), (std::vector<std::string>{"late:1"}));
  EXPECT_TRUE(queues.send(7, gen, message(2)));
  EXPECT_FALSE(queues.send(7, gen, message(3)));

  // Let go of, the channel and its messages are gone.
  queues.close(7, gen);
  EXPECT_EQ(queues.channel_count(), 0u);
  EXPECT_EQ(queues.unread(7, gen), 0u);
}

TEST(ChannelQueuesTest, IdsThePageAsksForAndNoSenderHoldsStayBounded) {
  Queues queues;
  const auto gen = queues.generation();
  queues.open(1, gen);  // held: never dropped
  std::vector<std::string> ended;
  for (std::uint64_t id = 2; id < 2 + 3 * kMaxChannels; ++id) {
    queues.wait(id, "r" + std::to_string(id));
    for (auto& text : answered(queues.take(id))) {
      ended.push_back(text);
    }
  }
  EXPECT_EQ(queues.channel_count(), kMaxChannels);
  // The oldest ids went first, each of their requests answered as ended.
  ASSERT_EQ(ended.size(), 2 * kMaxChannels + 1);
  EXPECT_EQ(ended.front(), "r2:ended");
  EXPECT_TRUE(queues.send(1, gen, message(5)));
}

TEST(ChannelQueuesTest, RequestsBeyondTheLimitOfAChannelEndAtOnce) {
  Queues queues;
  for (std::size_t n = 0; n < kMaxWaitingRequests; ++n) {
    queues.wait(3, "r" + std::to_string(n));
  }
  EXPECT_TRUE(queues.take(3).empty());
  queues.wait(3, "extra");
  EXPECT_EQ(answered(queues.take(3)), (std::vector<std::string>{"extra:ended"}));
}

TEST(ChannelQueuesTest, ClosingEndsWaitingRequestsAndLaterOnes) {
  Queues queues;
  const auto gen = queues.generation();
  queues.open(4, gen);
  ASSERT_TRUE(queues.send(4, gen, message(1)));
  ASSERT_TRUE(queues.send(4, gen, message(2)));
  queues.wait(4, "a");
  queues.wait(4, "b");
  queues.wait(4, "c");
  EXPECT_EQ(answered(queues.take(4)), (std::vector<std::string>{"a:1", "b:2"}));
  queues.close(4, gen);
  EXPECT_FALSE(queues.send(4, gen, message(3)));
  queues.wait(4, "d");  // was on its way when the channel closed
  EXPECT_EQ(answered(queues.take(4)), (std::vector<std::string>{"c:ended", "d:ended"}));
  EXPECT_EQ(queues.channel_count(), 0u);

  // The closed ids remembered are bounded too: the oldest are forgotten.
  for (std::uint64_t id = 100; id < 100 + 2 * kMaxClosedIds; ++id) {
    queues.close(id, gen);
  }
  queues.wait(4, "forgotten");
  EXPECT_TRUE(queues.take(4).empty());
  queues.wait(100 + 2 * kMaxClosedIds - 1, "remembered");
  EXPECT_EQ(answered(queues.take(0)), (std::vector<std::string>{"remembered:ended"}));
}

TEST(ChannelQueuesTest, ANewPageEndsEveryChannelOfTheOldOne) {
  Queues queues;
  const auto old = queues.generation();
  queues.open(1, old);
  ASSERT_TRUE(queues.send(1, old, message(1)));
  queues.wait(2, "x");
  queues.wait(3, "y");
  auto left = queues.reset();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(queues.channel_count(), 0u);
  // A sender of the old page fails; one of the new page works.
  EXPECT_EQ(queues.send(1, old, message(2)).error(), ChannelError::Closed);
  queues.open(1, old);
  EXPECT_EQ(queues.channel_count(), 0u);
  const auto now = queues.generation();
  EXPECT_NE(now, old);
  queues.open(1, now);
  EXPECT_TRUE(queues.send(1, now, message(3)));
}

}  // namespace
}  // namespace qerno::shell
