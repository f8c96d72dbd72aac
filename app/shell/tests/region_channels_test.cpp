// The channels without WebKit: a page that maps the regions it is offered
// (through the descriptors it is handed) and reads each message there, and
// a main thread that the test runs by hand.
#include "region_channels.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <span>
#include <thread>

namespace qerno::shell {
namespace {

class MainThread {
 public:
  RegionChannels::Post post() {
    return [this](std::function<void()> step) {
      std::lock_guard lock(mutex_);
      if (stopped_) {
        return false;
      }
      steps_.push_back(std::move(step));
      return true;
    };
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // Runs every step queued so far, and those they queue.
  void run() {
    for (;;) {
      std::function<void()> step;
      {
        std::lock_guard lock(mutex_);
        if (steps_.empty()) {
          return;
        }
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      step();
    }
  }

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::deque<std::function<void()>> steps_;
};

// The page's side: maps each region it is offered to read, and keeps every
// message it is told of as the bytes it finds there.
class FakePage : public PageLink {
 public:
  ~FakePage() override {
    for (auto& [id, region] : regions_) {
      munmap(region.data, region.size);
    }
  }
  bool accepts_channels() const override { return accepts; }
  bool offer_region(const region::RegionOffer& offer, UniqueFd read_only) override {
    offers.push_back(offer);
    // What the page's process may do with the descriptor: read, never write.
    void* writable =
        mmap(nullptr, offer.size, PROT_READ | PROT_WRITE, MAP_SHARED, read_only.get(), 0);
    EXPECT_EQ(writable, MAP_FAILED);
    EXPECT_NE(ftruncate(read_only.get(), 0), 0);
    EXPECT_NE(fcntl(read_only.get(), F_GET_SEALS) & F_SEAL_SHRINK, 0);
    void* data = mmap(nullptr, offer.size, PROT_READ, MAP_SHARED, read_only.get(), 0);
    EXPECT_NE(data, MAP_FAILED);
    regions_[offer.region] = {static_cast<std::uint8_t*>(data), offer.size};
    return true;
  }
  void notify_frame(const region::FrameNotice& notice) override {
    notices.push_back(notice);
    auto& region = regions_.at(notice.region);
    EXPECT_TRUE(region::notice_inside(notice, region.size));
    messages.emplace_back(region.data + notice.offset, region.data + notice.offset + notice.length);
  }
  void end_channel(const region::ChannelEnd& end) override { ends.push_back(end); }

  bool accepts = true;
  std::vector<region::RegionOffer> offers;
  std::vector<region::FrameNotice> notices;
  std::vector<std::vector<std::uint8_t>> messages;
  std::vector<region::ChannelEnd> ends;

 private:
  struct Mapped {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };
  std::map<std::uint64_t, Mapped> regions_;
};

std::vector<std::uint8_t> bytes(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 9));
  }
  return out;
}

class RegionChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(RegionLimits limits) {
    channels_ = std::make_shared<RegionChannels>(main_.post(), limits);
    channels_->set_page(&page_);
    channels_->set_page_accepts(true);
  }

  // The page lets go of every message it was told of, in order.
  void page_draws_all() {
    for (; drawn_ < page_.notices.size(); ++drawn_) {
      channels_->released(page_.notices[drawn_].region, page_.notices[drawn_].seq);
    }
  }

  MainThread main_;
  FakePage page_;
  std::shared_ptr<RegionChannels> channels_;
  std::size_t drawn_ = 0;
};

TEST_F(RegionChannelsTest, MessagesReachThePageIntactAndInOrderThroughOneRegion) {
  auto channel = channels_->open(42);
  const std::vector<std::vector<std::uint8_t>> sent = {
      bytes(16, 1), bytes(8'294'432, 2), {}, bytes(100'000, 3)};
  for (const auto& message : sent) {
    ASSERT_TRUE(channel->send(message));
  }
  EXPECT_EQ(channel->unread(), 4u);
  main_.run();
  ASSERT_EQ(page_.offers.size(), 1u);
  EXPECT_EQ(page_.offers[0].channel, 42u);
  EXPECT_EQ(page_.offers[0].size, kRegionBytes);
  ASSERT_EQ(page_.messages.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(page_.messages[i], sent[i]) << i;
    EXPECT_EQ(page_.notices[i].seq, i + 1);
    EXPECT_EQ(page_.notices[i].region, page_.offers[0].region);
  }
  // Unread until the page lets go of them.
  EXPECT_EQ(channel->unread(), 4u);
  page_draws_all();
  EXPECT_EQ(channel->unread(), 0u);
}

TEST_F(RegionChannelsTest, AMessageFilledInPlaceReachesThePageAndAFailedFillSendsNothing) {
  auto channel = channels_->open(7);
  const auto fill_with = [](std::vector<std::uint8_t> content) {
    return [content = std::move(content)](std::span<std::uint8_t> room) {
      ASSERT_EQ(room.size(), content.size());
      std::memcpy(room.data(), content.data(), content.size());
    };
  };
  const auto fail = [](std::span<std::uint8_t>) { throw std::bad_alloc(); };
  // A fill that fails on the channel's first message, and on a later one:
  // neither reaches the page, and the messages around them do, through the
  // one region the page is offered.
  EXPECT_THROW((void)channel->send_filled(100, fail), std::bad_alloc);
  ASSERT_TRUE(channel->send_filled(5000, fill_with(bytes(5000, 3))));
  EXPECT_THROW((void)channel->send_filled(300, fail), std::bad_alloc);
  ASSERT_TRUE(channel->send_filled(200, fill_with(bytes(200, 4))));
  EXPECT_EQ(channel->unread(), 2u);
  main_.run();
  EXPECT_EQ(page_.offers.size(), 1u);
  EXPECT_EQ(page_.messages,
            (std::vector<std::vector<std::uint8_t>>{bytes(5000, 3), bytes(200, 4)}));
  page_draws_all();
  EXPECT_EQ(channel->unread(), 0u);

  // A message that cannot go is never filled.
  for (std::size_t n = 0; n < kMaxUnreadMessages; ++n) {
    ASSERT_TRUE(channel->send_filled(10, fill_with(bytes(10, 5))));
  }
  bool filled = false;
  EXPECT_EQ(channel->send_filled(10, [&](std::span<std::uint8_t>) { filled = true; }).error(),
            ChannelError::Full);
  EXPECT_FALSE(filled);
}

TEST_F(RegionChannelsTest, ASenderAheadOfThePageIsHeldBackAndGoesOnOnceItDraws) {
  auto channel = channels_->open(1);
  std::size_t accepted = 0;
  for (int n = 0; n < 20; ++n) {
    auto sent = channel->send(bytes(1000, static_cast<std::uint8_t>(n)));
    if (sent) {
      ++accepted;
    } else {
      EXPECT_EQ(sent.error(), ChannelError::Full);
    }
  }
  EXPECT_EQ(accepted, kMaxUnreadMessages);
  EXPECT_EQ(channel->unread(), kMaxUnreadMessages);
  main_.run();
  // The page lets go of one: room for one more, which comes after the rest.
  channels_->released(page_.notices[0].region, page_.notices[0].seq);
  EXPECT_EQ(channel->unread(), kMaxUnreadMessages - 1);
  ASSERT_TRUE(channel->send(bytes(1000, 99)));
  EXPECT_EQ(channel->send(bytes(1000, 100)).error(), ChannelError::Full);
  main_.run();
  ASSERT_EQ(page_.messages.size(), kMaxUnreadMessages + 1);
  EXPECT_EQ(page_.messages.back(), bytes(1000, 99));

  // Room, not only the count, holds a sender back: three 1080p messages
  // fill most of the region, a fourth of that size fits, a fifth does not.
  auto big = channels_->open(2);
  const std::size_t frame = 16 + 16 + 1920 * 1080 * 4;
  for (int n = 0; n < 4; ++n) {
    ASSERT_TRUE(big->send(bytes(frame, static_cast<std::uint8_t>(n)))) << n;
  }
  EXPECT_EQ(big->send(bytes(frame, 4)).error(), ChannelError::Full);
  EXPECT_EQ(big->unread(), 4u);
}

TEST_F(RegionChannelsTest, AMessageLargerThanTheRegionGetsALargerOneOnceThePageHasDrawn) {
  start({.max_unread = 8, .region_bytes = 1 << 20, .grown_region_bytes = 8 << 20});
  auto channel = channels_->open(5);
  ASSERT_TRUE(channel->send(bytes(1000, 1)));
  const auto large = bytes((3 << 20) + 5, 2);
  // The old region still holds a message the page has not drawn.
  EXPECT_EQ(channel->send(large).error(), ChannelError::Full);
  main_.run();
  page_draws_all();
  ASSERT_TRUE(channel->send(large));
  ASSERT_TRUE(channel->send(bytes(10, 3)));
  main_.run();
  ASSERT_EQ(page_.offers.size(), 2u);
  EXPECT_NE(page_.offers[1].region, page_.offers[0].region);
  EXPECT_EQ(page_.offers[1].channel, 5u);
  EXPECT_GE(page_.offers[1].size, large.size());
  EXPECT_LE(page_.offers[1].size, std::size_t{8} << 20);  // two more would pass the bound
  ASSERT_EQ(page_.messages.size(), 3u);
  EXPECT_EQ(page_.messages[1], large);
  EXPECT_EQ(page_.messages[2], bytes(10, 3));
  EXPECT_EQ(page_.notices[1].seq, 1u);  // counted anew in the new region
  page_draws_all();

  // One message beyond the bound of a grown region still gets a region.
  const auto huge = bytes((9 << 20) + 1, 4);
  ASSERT_TRUE(channel->send(huge));
  main_.run();
  ASSERT_EQ(page_.offers.size(), 3u);
  EXPECT_GE(page_.offers[2].size, huge.size());
  EXPECT_EQ(page_.messages.back(), huge);
}

TEST_F(RegionChannelsTest, WhenThePageGoesEveryChannelEndsAtOnceAndItsSenderHears) {
  auto used = channels_->open(1);
  auto idle = channels_->open(2);
  std::atomic<int> heard{0};
  used->on_close([&] { ++heard; });
  idle->on_close([&] { ++heard; });
  ASSERT_TRUE(used->send(bytes(64, 1)));
  main_.run();

  channels_->reset();
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(used->send(bytes(64, 2)).error(), ChannelError::Closed);
  EXPECT_EQ(idle->send(bytes(64, 2)).error(), ChannelError::Closed);
  EXPECT_EQ(used->unread(), 0u);
  EXPECT_EQ(channels_->open_channels(), 0u);
  main_.run();
  // The page's process is told to let go of both (the region of the one).
  ASSERT_EQ(page_.ends.size(), 2u);
  EXPECT_EQ(page_.ends[0].region + page_.ends[1].region, page_.offers[0].region);

  // A callback given after the end runs at once.
  bool late = false;
  used->on_close([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST_F(RegionChannelsTest, APageThatRefusesAMessageEndsItsChannel) {
  auto channel = channels_->open(3);
  bool heard = false;
  channel->on_close([&] { heard = true; });
  ASSERT_TRUE(channel->send(bytes(64, 1)));
  main_.run();
  channels_->refused(page_.offers[0].region + 1000, 1);  // another region: nothing
  EXPECT_FALSE(heard);
  channels_->refused(page_.offers[0].region, 1);
  EXPECT_TRUE(heard);
  EXPECT_EQ(channel->send(bytes(64, 2)).error(), ChannelError::Closed);
}

TEST_F(RegionChannelsTest, APageOfAnotherOriginGetsNoChannel) {
  channels_->set_page_accepts(false);
  auto refused = channels_->open(1);
  EXPECT_EQ(refused->send(bytes(64, 1)).error(), ChannelError::Closed);
  EXPECT_EQ(channels_->open_channels(), 0u);

  // A page that stops accepting between a send and its delivery gets nothing.
  channels_->set_page_accepts(true);
  auto channel = channels_->open(2);
  bool heard = false;
  channel->on_close([&] { heard = true; });
  ASSERT_TRUE(channel->send(bytes(64, 1)));
  page_.accepts = false;
  main_.run();
  EXPECT_TRUE(page_.offers.empty());
  EXPECT_TRUE(page_.messages.empty());
  EXPECT_TRUE(heard);
}

TEST_F(RegionChannelsTest, ASenderThatLetsGoEndsItsChannelQuietly) {
  auto channel = channels_->open(9);
  bool heard = false;
  channel->on_close([&] { heard = true; });
  ASSERT_TRUE(channel->send(bytes(64, 1)));
  main_.run();
  channel.reset();
  main_.run();
  EXPECT_FALSE(heard);  // the sender knows
  ASSERT_EQ(page_.ends.size(), 1u);
  EXPECT_EQ(page_.ends[0].channel, 9u);
  EXPECT_EQ(page_.ends[0].region, page_.offers[0].region);
  EXPECT_EQ(channels_->open_channels(), 0u);
  // A late answer about it finds nothing.
  channels_->released(page_.offers[0].region, 1);
}

TEST_F(RegionChannelsTest, WithTheWindowGoneASendFails) {
  auto channel = channels_->open(1);
  main_.stop();
  EXPECT_EQ(channel->send(bytes(64, 1)).error(), ChannelError::Closed);
  EXPECT_EQ(channel->send(bytes(64, 1)).error(), ChannelError::Closed);
}

TEST_F(RegionChannelsTest, ASenderThreadAndThePagesDrawingRunSideBySide) {
  auto channel = channels_->open(1);
  constexpr int kMessages = 400;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int n = 0; n < kMessages;) {
      auto sent = channel->send(bytes(5000 + n, static_cast<std::uint8_t>(n)));
      if (sent) {
        ++n;
      } else {
        ASSERT_EQ(sent.error(), ChannelError::Full);
        std::this_thread::yield();
      }
    }
    done = true;
  });
  while (!done || drawn_ < page_.notices.size() || page_.notices.size() < kMessages) {
    main_.run();
    page_draws_all();
    std::this_thread::yield();
  }
  sender.join();
  ASSERT_EQ(page_.messages.size(), static_cast<std::size_t>(kMessages));
  for (int n = 0; n < kMessages; ++n) {
    ASSERT_EQ(page_.messages[n], bytes(5000 + n, static_cast<std::uint8_t>(n))) << n;
  }
  EXPECT_EQ(channel->unread(), 0u);
}

}  // namespace
}  // namespace qerno::shell
