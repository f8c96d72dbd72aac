// A hostile host may announce a keyframe of 16384 x 16384 pixels (1 GiB).
// This program runs under an allocation ceiling of its own (AddressSanitizer
// makes allocations above 256 MiB fail by returning null) so that such a
// keyframe really cannot be had, and checks that the viewer treats it like
// any frame that cannot be applied: the process and the session live on.
#include <gtest/gtest.h>

#include <lz4.h>
#include <boost/asio/detached.hpp>

#include <vector>

#include "qerno/codec/tile_grid.h"
#include "qerno/peer/records.h"
#include "qerno/peer/viewer.h"
#include "qerno/peer_testing/channels.h"
#include "qerno/runtime_testing/run.h"

#if defined(__SANITIZE_ADDRESS__)
#define QERNO_PEER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QERNO_PEER_TEST_ASAN 1
#endif
#endif

#ifdef QERNO_PEER_TEST_ASAN
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=256";
}
#endif

namespace qerno::peer {
namespace {

namespace asio = boost::asio;
using proto::PeerMessage;

// A one-tile frame of the given size whose 1x1 tile is a red pixel.
proto::EncodedFrame one_pixel_frame(std::uint64_t seq, std::uint32_t width, std::uint32_t height,
                                    bool keyframe) {
  const std::uint8_t pixel[4] = {255, 0, 0, 255};
  std::vector<std::uint8_t> block(LZ4_compressBound(4));
  const int size = LZ4_compress_default(reinterpret_cast<const char*>(pixel),
                                        reinterpret_cast<char*>(block.data()), 4,
                                        static_cast<int>(block.size()));
  block.resize(static_cast<std::size_t>(size));
  return proto::EncodedFrame{seq, width, height, keyframe, {{0, 0, 1, 1, block}}};
}

TEST(ViewerMemoryTest, KeyframeTooLargeForMemoryIsAskedAgainAndTheSessionGoesOn) {
#ifndef QERNO_PEER_TEST_ASAN
  GTEST_SKIP() << "needs the sanitizer build's allocation ceiling";
#endif
  asio::io_context context;
  runtime::ManualClock clock;
  auto channels = peer_testing::memory_channels(context);
  auto frame_buffer = std::make_shared<runtime::PoisonLock<codec::FrameBuffer>>();
  auto [event_tx, events] = runtime::BoundedQueue<ViewerEvent>::create(kViewerEventQueueCapacity);
  auto [command_tx, commands] =
      runtime::BoundedQueue<ViewerCommand>::create(kViewerCommandQueueCapacity);
  auto viewer = runtime_testing::start(
      context, run_viewer(std::move(channels.ours.writer), std::move(channels.ours.reader),
                          frame_buffer, std::move(event_tx), std::move(commands), clock));
  auto [host_tx, from_viewer] = runtime::BoundedQueue<RecordItem>::create(16);
  asio::co_spawn(context, read_records(std::move(channels.theirs.reader), std::move(host_tx)),
                 asio::detached);
  auto host_send = [&](const proto::EncodedFrame& frame) {
    const PeerMessage message = proto::peer::Frame{frame};
    auto sent = runtime_testing::start(context, channels.theirs.writer.send_record(message));
    ASSERT_TRUE(runtime_testing::run_until(context, [&] { return sent.done(); }));
  };
  auto next_record = [&]() -> PeerMessage {
    auto next = runtime_testing::start(context, from_viewer.receive());
    EXPECT_TRUE(runtime_testing::run_until(context, [&] { return next.done(); }));
    if (!next.done() || !next.value()) {
      return proto::peer::Confirm{};
    }
    return std::get<PeerMessage>(*next.value());
  };
  auto next_event = [&]() -> std::optional<ViewerEvent> {
    auto next = runtime_testing::start(context, events.receive());
    EXPECT_TRUE(runtime_testing::run_until(context, [&] { return next.done(); }));
    return next.done() ? std::move(next.value()) : std::nullopt;
  };

  host_send(one_pixel_frame(1, 64, 64, true));
  EXPECT_EQ(next_record(), PeerMessage(proto::peer::Ack{1}));
  ASSERT_TRUE(next_event().has_value());

  const auto huge = one_pixel_frame(2, codec::kMaxFrameSide, codec::kMaxFrameSide, true);
  host_send(huge);
  EXPECT_EQ(next_record(), PeerMessage(proto::peer::Ack{2}));
  EXPECT_EQ(next_record(), PeerMessage(proto::peer::KeyframeRequest{}));
  EXPECT_FALSE(viewer.done());
  {
    // The old image went before the new one was asked for, and nothing of
    // either is left.
    auto held = frame_buffer->lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE((*held)->pixels.empty());
    EXPECT_EQ((*held)->width, 0U);
  }
  // A delta now asks for a keyframe too; a keyframe that fits draws again.
  host_send(one_pixel_frame(3, 64, 64, false));
  EXPECT_EQ(next_record(), PeerMessage(proto::peer::Ack{3}));
  EXPECT_EQ(next_record(), PeerMessage(proto::peer::KeyframeRequest{}));
  host_send(one_pixel_frame(4, 32, 32, true));
  EXPECT_EQ(next_record(), PeerMessage(proto::peer::Ack{4}));
  auto event = next_event();
  ASSERT_TRUE(event.has_value());
  // The events of frames 2 and 3 were never sent: the next is frame 4's.
  EXPECT_EQ(*event, (ViewerEvent{ViewerEvent::Frame{32, 32, true, {{0, 0, 1, 1}}}}));

  { auto gone = std::move(command_tx); }
  EXPECT_TRUE(runtime_testing::run_until(context, [&] { return viewer.done(); }));
  EXPECT_EQ(viewer.value(), ViewerResult(std::nullopt));
  // The in-memory pipe cannot cancel a read: ending it lets both readers go.
  channels.their_transport->close();
  channels.our_transport->close();
  runtime_testing::settle(context);
}

}  // namespace
}  // namespace qerno::peer
