// What packing a frame message holds in memory: the message is the one copy
// of the pixels it carries, and nothing that grows with the image is kept
// from one message to the next. A host may send images of up to 16384 x
// 16384 pixels (1 GiB), so each further copy is a gigabyte the viewer must
// have, and a message that cannot be had ends the connection with an error.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "heap_counter.h"
#include "qerno/desktop/forwarders.h"
#include "qerno/desktop/frame_message.h"
#include "qerno/shell_testing/fake_app.h"

namespace qerno::desktop {
namespace {

// An image of pixels that do not repeat, so that no packing can make the
// message much smaller than the image.
codec::FrameBuffer noise_image(std::uint32_t width, std::uint32_t height) {
  codec::FrameBuffer image;
  image.width = width;
  image.height = height;
  image.pixels = *codec::PixelBuffer::zeroed(std::size_t{width} * height * kPixelBytes);
  std::uint32_t state = 20240607;
  for (auto& byte : image.pixels) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

std::vector<codec::Rect> tiles_of(std::uint32_t width, std::uint32_t height) {
  std::vector<codec::Rect> rects;
  for (std::uint32_t y = 0; y < height; y += 64) {
    for (std::uint32_t x = 0; x < width; x += 64) {
      rects.push_back({x, y, std::min(64u, width - x), std::min(64u, height - y)});
    }
  }
  return rects;
}

TEST(FrameMessageMemoryTest, AKeyframeIsPackedIntoItsMessageAloneAndNothingIsKept) {
  constexpr std::uint32_t kSide = 4096;  // 64 MiB of pixels
  constexpr std::int64_t kSlack = std::int64_t{1} << 20;
  runtime::PoisonLock<codec::FrameBuffer> image(noise_image(kSide, kSide));
  auto channel = std::make_shared<shell_testing::FakeFrameChannel>();
  std::int64_t peak = 0;
  std::int64_t kept = 0;
  {
    FrameMailbox mailbox(channel);
    FrameUpdate keyframe{kSide, kSide, true, tiles_of(kSide, kSide)};
    desktop_testing::HeapCounter counter;
    ASSERT_TRUE(mailbox.deliver(std::move(keyframe), image));
    peak = counter.peak();
    kept = counter.live();
  }
  std::int64_t sent = 0;
  for (const auto& message : channel->messages()) {
    sent += static_cast<std::int64_t>(message.size());
  }
  ASSERT_GE(sent, std::int64_t{kSide} * kSide * 4);
  // The channel holds the message; beyond it, packing held and kept little.
  EXPECT_LE(peak - sent, kSlack) << "peak " << peak << " bytes for a message of " << sent;
  EXPECT_LE(kept - sent, kSlack) << "kept " << kept << " bytes beside a message of " << sent;
}

// A channel whose messages lie in memory of its own, made before the test
// counts, as where the page reads the channel's memory.
class InPlaceChannel : public shell::FrameChannel {
 public:
  explicit InPlaceChannel(std::size_t room) : memory_(room) {}
  std::expected<void, shell::ChannelError> send(std::vector<std::uint8_t> message) override {
    return send_filled(message.size(), [&](std::span<std::uint8_t> out) {
      std::copy(message.begin(), message.end(), out.begin());
    });
  }
  std::expected<void, shell::ChannelError> send_filled(
      std::size_t size, const std::function<void(std::span<std::uint8_t>)>& fill) override {
    if (size > memory_.size()) {
      return std::unexpected(shell::ChannelError::Full);
    }
    fill(std::span<std::uint8_t>(memory_.data(), size));
    sent_ = size;
    return {};
  }
  std::size_t unread() const override { return 0; }
  std::span<const std::uint8_t> last() const { return {memory_.data(), sent_}; }

 private:
  std::vector<std::uint8_t> memory_;
  std::size_t sent_ = 0;
};

TEST(FrameMessageMemoryTest, AKeyframeIsWrittenStraightIntoTheChannelsOwnMemory) {
  constexpr std::uint32_t kSide = 4096;  // 64 MiB of pixels
  constexpr std::int64_t kSlack = std::int64_t{1} << 20;
  const codec::FrameBuffer pixels = noise_image(kSide, kSide);
  runtime::PoisonLock<codec::FrameBuffer> image(noise_image(kSide, kSide));
  auto channel =
      std::make_shared<InPlaceChannel>(kFrameHeaderBytes + kRectHeaderBytes + pixels.pixels.size());
  FrameMailbox mailbox(channel);
  std::int64_t peak = 0;
  {
    desktop_testing::HeapCounter counter;
    ASSERT_TRUE(mailbox.deliver({kSide, kSide, true, tiles_of(kSide, kSide)}, image));
    peak = counter.peak();
  }
  EXPECT_LE(peak, kSlack) << "packing held " << peak << " bytes of its own";
  // One rectangle, the whole image, as the page reads it.
  const auto message = channel->last();
  ASSERT_EQ(message.size(), kFrameHeaderBytes + kRectHeaderBytes + pixels.pixels.size());
  EXPECT_TRUE(std::equal(pixels.pixels.begin(), pixels.pixels.end(),
                         message.begin() + kFrameHeaderBytes + kRectHeaderBytes));
}

// A 256 x 256 image makes a message of 256 KiB and more; the ceiling lets
// every smaller block through.
constexpr std::uint32_t kSide = 256;
constexpr std::size_t kCeiling = 128 * 1024;

TEST(FrameMessageMemoryTest, AMessageThatCannotBeHadStopsTheMailboxWithTheFramesError) {
  const auto expected = codec::CodecError::out_of_memory(kSide, kSide);
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "merged while the page was behind" : "sent at once");
    runtime::PoisonLock<codec::FrameBuffer> image(noise_image(kSide, kSide));
    auto channel = std::make_shared<shell_testing::FakeFrameChannel>();
    FrameMailbox mailbox(channel);
    if (behind) {
      channel->pause_reading();
      for (std::size_t n = 0; n < kMaxUnreadFrames; ++n) {
        ASSERT_TRUE(mailbox.deliver({kSide, kSide, false, {{0, 0, 1, 1}}}, image));
      }
    }
    Delivered delivered;
    {
      desktop_testing::AllocationCeiling ceiling(kCeiling);
      delivered = mailbox.deliver({kSide, kSide, true, tiles_of(kSide, kSide)}, image);
      if (behind && delivered) {
        channel->read_all();
        delivered = mailbox.flush(image);
      }
    }
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error().error, expected);
    EXPECT_FALSE(mailbox.has_pending());
    EXPECT_EQ(channel->messages().size(), behind ? kMaxUnreadFrames : 0U);
    // The session did nothing wrong: the image stays usable.
    EXPECT_TRUE(image.lock().has_value());
  }
}

// The forwarder ends the connection: the session is asked to close, and
// the page learns why in "ended", once the slot is empty.
TEST(FrameMessageMemoryTest, AMessageThatCannotBeHadEndsTheConnectionWithTheError) {
  boost::asio::io_context context;
  runtime::ManualClock clock;
  shell_testing::FakeApp app;
  auto state = std::make_shared<AppState>();
  app.managed().manage(state);
  auto link = std::make_shared<ViewerLink>();
  **state->viewer.lock() = link;
  auto channel = std::make_shared<shell_testing::FakeFrameChannel>();
  auto [events, receiver] = runtime::BoundedQueue<peer::ViewerEvent>::create(4);
  bool asked_to_close = false;
  ViewerForwarding run{
      app,
      1,
      std::nullopt,
      std::move(receiver),
      std::make_shared<runtime::PoisonLock<codec::FrameBuffer>>(noise_image(kSide, kSide)),
      channel,
      link,
      [&]() -> boost::asio::awaitable<std::string> {
        // The session ends once it is told to.
        auto command = co_await link->next();
        asked_to_close = command && std::holds_alternative<LinkDisconnect>(*command);
        co_return "Bağlantı kapatıldı.";
      },
      clock};
  boost::asio::co_spawn(context, forward_viewer_events(std::move(run)), boost::asio::detached);
  context.poll();
  {
    desktop_testing::AllocationCeiling ceiling(kCeiling);
    ASSERT_TRUE(events.try_send(
        peer::ViewerEvent{peer::ViewerEvent::Frame{kSide, kSide, true, tiles_of(kSide, kSide)}}));
    context.poll();
  }
  context.poll();
  EXPECT_TRUE(asked_to_close);
  EXPECT_TRUE(channel->messages().empty());
  const auto emitted = app.events();
  ASSERT_EQ(emitted.size(), 1U);
  EXPECT_EQ(
      emitted[0].payload,
      (nlohmann::json{{"kind", "ended"}, {"reason", "not enough memory for a 256x256 frame"}}));
  EXPECT_FALSE(**state->viewer.lock());
}

}  // namespace
}  // namespace qerno::desktop
