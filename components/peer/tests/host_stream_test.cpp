// The host's streaming phase alone, over a loopback connection whose small
// kernel buffers make a send wait for a viewer that does not read: what the
// session does while a frame is on its way. Time limits run on a
// ManualClock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "host_send.h"
#include "host_stream.h"
#include "qerno/peer/host_session.h"
#include "qerno/peer_testing/channels.h"
#include "qerno/peer_testing/scripted_backends.h"
#include "qerno/runtime/blocking_pool.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/queue.h"
#include "qerno/runtime/signal.h"
#include "qerno/runtime/watch.h"
#include "qerno/runtime_testing/run.h"

namespace qerno::peer::test {
namespace {

namespace asio = boost::asio;
using peer_testing::ChannelPair;
using peer_testing::FakeScreen;
using peer_testing::InputLog;
using peer_testing::scripted_factory;
using peer_testing::tcp_channels;
using runtime_testing::run_until;
using runtime_testing::settle;
using runtime_testing::start;
using runtime_testing::Started;
using StreamResult = std::expected<SessionEnd, PeerError>;

class HostStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    // Noise does not compress: a keyframe of it (64 KiB) is far more than
    // the shrunken buffers between host and viewer hold.
    screen->fill_noise(0, 3);
    screen->change_on_every_capture(true);
    auto made = scripted_factory(screen, inputs, std::make_shared<std::size_t>())();
    ASSERT_TRUE(made.has_value());
    backends.emplace(std::move(*made));
    writer.emplace(std::move(channels.ours.writer), channels.our_transport, clock);
    auto [requests_tx, requests_rx] =
        runtime::BoundedQueue<detail::PermissionRequest>::create(kPermissionQueueCapacity);
    requests.emplace(std::move(requests_rx));
    detail::StreamContext context{config,
                                  clock,
                                  pool,
                                  stop.second,
                                  end,
                                  *writer,
                                  std::move(channels.ours.reader),
                                  detail::make_host_state(std::move(backends->capture), 1),
                                  *backends->input,
                                  std::move(requests_tx)};
    host.emplace(start(ctx, detail::stream(std::move(context))));
  }

  void TearDown() override {
    stop.first.send(true);
    clock.advance(kFinalCloseSendLimit);
    EXPECT_TRUE(run_until(ctx, [&] { return host->done(); }));
    pool.stop();
  }

  proto::PeerMessage receive() {
    auto record = start(ctx, channels.theirs.reader.receive_record());
    EXPECT_TRUE(run_until(ctx, [&] { return record.done(); })) << "no record";
    if (!record.done() || !record.value() || !*record.value()) {
      ADD_FAILURE() << "the viewer's records ended";
      return proto::peer::Close{"ended"};
    }
    return std::move(**record.value());
  }

  std::uint64_t receive_frame() {
    proto::PeerMessage message = receive();
    const auto* frame = std::get_if<proto::peer::Frame>(&message);
    EXPECT_NE(frame, nullptr) << "another message, index " << message.index();
    return frame != nullptr ? frame->frame.seq : 0;
  }

  // Frame 1 out, then frame 2, a keyframe, which cannot leave while the
  // viewer does not read; with frame 1 not yet acknowledged, two are in
  // flight and the timer is off, so the one wait on the clock is the time
  // limit of that send.
  void stall_frame_two() {
    EXPECT_TRUE(std::holds_alternative<proto::peer::Info>(receive()));
    EXPECT_TRUE(std::holds_alternative<proto::peer::Permissions>(receive()));
    EXPECT_EQ(receive_frame(), 1u);
    send(proto::peer::KeyframeRequest{});
    clock.advance(capture_period(config.fps));
    ASSERT_TRUE(run_until(ctx, [&] { return screen->captures() == 2; }));
    ASSERT_TRUE(run_until(ctx, [&] { return clock.sleepers() == 1; }));
  }

  void send(proto::PeerMessage message) {
    auto sent =
        start(ctx, [](session::ChannelWriter& to, proto::PeerMessage m) -> asio::awaitable<bool> {
          co_return (co_await to.send_record(m)).has_value();
        }(channels.theirs.writer, std::move(message)));
    ASSERT_TRUE(run_until(ctx, [&] { return sent.done(); }));
    EXPECT_TRUE(sent.value());
  }

  asio::io_context ctx;
  runtime::ManualClock clock;
  runtime::BlockingPool pool{2};
  ChannelPair channels = tcp_channels(ctx, true);
  HostConfig config{"", "office", 20, false, relay::DeviceSigningKey::generate(), true};
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>(128, 128);
  std::shared_ptr<InputLog> inputs = std::make_shared<InputLog>();
  std::optional<Backends> backends;
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop =
      runtime::Watch<bool>::create(false);
  runtime::WakeSignal end_signal;
  runtime::WakeListener end = end_signal.listen();
  std::optional<detail::BoundedWriter> writer;
  std::optional<detail::PermissionRequestReceiver> requests;
  std::optional<Started<StreamResult>> host;
};

TEST_F(HostStreamTest, AnAckThatComesDuringAFramesSendLetsTheNextCaptureStart) {
  ASSERT_NO_FATAL_FAILURE(stall_frame_two());

  // The Ack of frame 1 frees a place while frame 2 still waits to go out;
  // the tick due by then is taken without waiting for that send.
  clock.advance(capture_period(config.fps));
  send(proto::peer::Ack{1});
  EXPECT_TRUE(run_until(ctx, [&] { return screen->captures() == 3; }));

  EXPECT_EQ(receive_frame(), 2u);
  EXPECT_EQ(receive_frame(), 3u);
}

TEST_F(HostStreamTest, RecordsBehindOneThatIsNotAnAckWaitForTheSendToEnd) {
  ASSERT_NO_FATAL_FAILURE(stall_frame_two());

  // A keyframe request is handled in its own pass, after the send, and the
  // Ack behind it only after that: the capture the Ack lets start is the
  // keyframe asked for.
  clock.advance(capture_period(config.fps));
  send(proto::peer::KeyframeRequest{});
  send(proto::peer::Ack{1});
  EXPECT_EQ(receive_frame(), 2u);
  proto::PeerMessage third = receive();
  const auto* frame = std::get_if<proto::peer::Frame>(&third);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->frame.seq, 3u);
  EXPECT_TRUE(frame->frame.keyframe);
}

TEST_F(HostStreamTest, AViewersCloseDuringASendThatRunsOutOfTimeGivesItsReason) {
  ASSERT_NO_FATAL_FAILURE(stall_frame_two());

  // The viewer says why it leaves while frame 2 waits to go out; when that
  // send runs out of time, the session ends with the viewer's reason, not
  // as a closed connection.
  send(proto::peer::Ack{1});
  send(proto::peer::Close{"bye"});
  for (int pass = 0; pass < 8; ++pass) {
    settle(ctx);
  }
  clock.advance(kRecordSendLimit);
  ASSERT_TRUE(run_until(ctx, [&] { return host->done() || clock.sleepers() == 1; }));
  if (!host->done()) {
    clock.advance(kClosingReasonWait);
    ASSERT_TRUE(run_until(ctx, [&] { return host->done(); }));
  }
  ASSERT_TRUE(host->value().has_value()) << host->value().error().message();
  EXPECT_EQ(host->value()->text(), SessionEnd{SessionEnd::ViewerLeft{"bye"}}.text());
}

}  // namespace
}  // namespace qerno::peer::test
