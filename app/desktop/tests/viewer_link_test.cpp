#include "qerno/desktop/viewer_link.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace qerno::desktop {
namespace {

LinkCommand move(std::uint16_t x) {
  return LinkInput{proto::MoveInput{x, 0}};
}
LinkCommand key(char32_t c, bool down) {
  return LinkInput{proto::KeyInput{c, down}};
}
LinkCommand button(bool down) {
  return LinkInput{proto::ButtonInput{proto::MouseButton::Left, down}};
}

// Takes what next() yields until it would wait; the last entry is what it
// yielded when the link closed (nullopt), if it did.
class Taker {
 public:
  explicit Taker(ViewerLink& link) : link_(link) {
    boost::asio::co_spawn(ctx_, run(), boost::asio::detached);
    ctx_.poll();
  }
  std::vector<std::optional<LinkCommand>> take() {
    ctx_.restart();
    ctx_.poll();
    return std::exchange(taken_, {});
  }

 private:
  boost::asio::awaitable<void> run() {
    for (;;) {
      auto command = co_await link_.next();
      bool end = !command;
      taken_.push_back(std::move(command));
      if (end)
        co_return;
    }
  }
  ViewerLink& link_;
  boost::asio::io_context ctx_;
  std::vector<std::optional<LinkCommand>> taken_;
};

TEST(ViewerLinkTest, CommandsArriveInTheOrderPosted) {
  ViewerLink link;
  Taker taker(link);
  EXPECT_TRUE(taker.take().empty());
  ASSERT_TRUE(link.post(key(U'a', true)));
  ASSERT_TRUE(link.post(move(1)));
  ASSERT_TRUE(link.post(key(U'a', false)));
  ASSERT_TRUE(link.post(LinkSelectMonitor{3}));
  auto taken = taker.take();
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(*taken[0], key(U'a', true));
  EXPECT_EQ(*taken[1], move(1));
  EXPECT_EQ(*taken[2], key(U'a', false));
  EXPECT_EQ(*taken[3], LinkCommand(LinkSelectMonitor{3}));
}

TEST(ViewerLinkTest, AFullQueueMergesMovesAndKeepsEverythingElse) {
  ViewerLink link(3);
  ASSERT_TRUE(link.post(move(1)));
  ASSERT_TRUE(link.post(button(true)));
  ASSERT_TRUE(link.post(move(2)));
  ASSERT_TRUE(link.post(move(3)));  // full: replaces move 2
  ASSERT_TRUE(link.post(move(4)));
  EXPECT_EQ(link.waiting(), 3u);
  ASSERT_TRUE(link.post(button(false)));  // never dropped
  ASSERT_TRUE(link.post(key(U'x', true)));
  ASSERT_TRUE(link.post(move(5)));  // the queue ends with a key: kept
  ASSERT_TRUE(link.post(move(6)));
  Taker taker(link);
  auto taken = taker.take();
  std::vector<std::optional<LinkCommand>> expected{move(1),       button(true),    move(4),
                                                   button(false), key(U'x', true), move(6)};
  EXPECT_EQ(taken, expected);
}

TEST(ViewerLinkTest, DisconnectOvertakesWaitingCommands) {
  ViewerLink link;
  for (std::uint16_t x = 0; x < 200; ++x) {
    ASSERT_TRUE(link.post(move(x)));
    ASSERT_TRUE(link.post(key(U'k', x % 2 == 0)));
  }
  ASSERT_TRUE(link.disconnect());
  ASSERT_TRUE(link.post(LinkDisconnect{}));
  Taker taker(link);
  auto taken = taker.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(*taken[0], LinkCommand(LinkDisconnect{}));
  ASSERT_TRUE(link.post(move(1)));  // queued until the session ends, never taken
  EXPECT_TRUE(taker.take().empty());
  link.close();
  taken = taker.take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_FALSE(taken[0].has_value());
  EXPECT_EQ(link.post(move(1)).error(), "Bağlantı kapandı.");
  EXPECT_EQ(link.disconnect().error(), "Bağlantı kapandı.");
}

TEST(ViewerLinkTest, AWaitingSessionWakesForEachPost) {
  ViewerLink link;
  Taker taker(link);
  for (std::uint16_t x = 0; x < 3; ++x) {
    ASSERT_TRUE(link.post(move(x)));
    auto taken = taker.take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(*taken[0], move(x));
  }
}

}  // namespace
}  // namespace qerno::desktop
