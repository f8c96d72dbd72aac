/*
 * Drives run_viewer from outside and checks what leaves it: records to the host, events to the
 * page, pixels in the shared image and the final result. Most cases use a fixture that runs the
 * session and the host's reader on one io_context with a hand-moved clock, so time limits can be
 * tested to the millisecond. A case first starts the session over a memory, TCP or stalling
 * transport, then sends host messages or commands and reads the answers from queues. Starting
 * moves the channel and queue ends into the coroutines, so it can be done once per case. The last
 * case uses real threads and the system clock instead.
 */
#include "qerno/peer/viewer.h"

#include <gtest/gtest.h>

#include <lz4.h>
#include <boost/asio/detached.hpp>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "qerno/codec/frame_encoder.h"
#include "qerno/peer/records.h"
#include "qerno/peer_testing/channels.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/runtime.h"
#include "qerno/runtime_testing/run.h"

namespace qerno::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::PeerMessage;
using session::SessionError;

// With seed 1 the first pixel is 1, 8, 15, 22. Two different seeds differ in every byte at the
// same place, so pixels left over from another image cannot pass a comparison.
std::vector<std::uint8_t> gradient(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
  }
  return pixels;
}

// Each call uses a new encoder, so the frame depends on no earlier one. The sequence number is
// then overwritten, which lets a test pick the number it expects back in the Ack.
proto::EncodedFrame keyframe(std::uint32_t width, std::uint32_t height, std::uint64_t seq,
                             std::uint8_t seed = 1) {
  codec::FrameEncoder encoder;
  auto frame = codec::compress_frame(encoder, width, height, gradient(width, height, seed), true);
  auto encoded = std::move(**frame);
  encoded.seq = seq;
  return encoded;
}

std::vector<std::uint8_t> lz4_block(const std::vector<std::uint8_t>& bytes) {
  // LZ4_compressBound gives the worst-case size, so compression cannot fail for lack of room. For
  // one pixel of 4 bytes the bound is 20, and the block is then cut to the 5 bytes written.
  std::vector<std::uint8_t> block(
      static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))));
  const int size = LZ4_compress_default(
      reinterpret_cast<const char*>(bytes.data()), reinterpret_cast<char*>(block.data()),
      static_cast<int>(bytes.size()), static_cast<int>(block.size()));
  block.resize(static_cast<std::size_t>(size));
  return block;
}

// A viewer session under test, with the host's end of the connection in the
// test's hands: what the host sends goes through host_send, what the viewer
// sent comes out of from_viewer.
class ViewerTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the queues, channels and started coroutines that
  // work on it.
  asio::io_context context;
  runtime::ManualClock clock;
  SharedFrameBuffer frame_buffer = std::make_shared<runtime::PoisonLock<codec::FrameBuffer>>();
  // The sender half goes to the session in start_viewer; the receiver half stays here, in the role
  // of the forwarder.
  std::pair<ViewerEventSender, ViewerEventReceiver> event_queue =
      runtime::BoundedQueue<ViewerEvent>::create(kViewerEventQueueCapacity);
  std::pair<ViewerCommandSender, ViewerCommandReceiver> command_queue =
      runtime::BoundedQueue<ViewerCommand>::create(kViewerCommandQueueCapacity);
  // Refers into event_queue, so it has to be declared after it.
  ViewerEventReceiver& events = event_queue.second;
  // The fixture's only command sender, in an optional so that a test can drop it and thereby end
  // the command queue.
  std::optional<ViewerCommandSender> commands{std::move(command_queue.first)};
  std::optional<session::ChannelWriter> host_writer;
  // Carries the viewer's records from the background reader to the test. It has room for more than
  // a test leaves unread, so that the reader does not become what holds the viewer back.
  std::pair<RecordSender, RecordReceiver> host_queue =
      runtime::BoundedQueue<RecordItem>::create(256);
  // Lets a test cut the connection from the host's side without sending a Close. It stays null
  // when a test calls start_viewer directly.
  std::shared_ptr<runtime::Transport> host_transport;
  runtime_testing::Started<ViewerResult> viewer;

  // Starts a session with a working host end. The reader takes the only host_queue sender with it,
  // so when the connection ends the queue ends too, and from_viewer() returns none.
  void start(peer_testing::ChannelPair channels) {
    host_transport = channels.their_transport;
    host_writer.emplace(std::move(channels.theirs.writer));
    asio::co_spawn(context,
                   read_records(std::move(channels.theirs.reader), std::move(host_queue.first)),
                   asio::detached);
    start_viewer(std::move(channels.ours));
  }

  // Called directly by tests on a stalling transport, which has no host end. In those tests
  // host_writer is empty and nothing feeds host_queue, so host_send and from_viewer must not be
  // used.
  void start_viewer(session::SecureChannel channel) {
    viewer = runtime_testing::start(
        context, run_viewer(std::move(channel.writer), std::move(channel.reader), frame_buffer,
                            std::move(event_queue.first), std::move(command_queue.second), clock));
    runtime_testing::settle(context);
  }

  // Returns once the record is written, which does not mean that the viewer has handled it. The
  // message is held by value so that it lives until the send is done. A failed ASSERT leaves this
  // helper only, not the test that called it.
  void host_send(PeerMessage message) {
    auto sent = runtime_testing::start(context, host_writer->send_record(message));
    ASSERT_TRUE(runtime_testing::run_until(context, [&] { return sent.done(); }));
    ASSERT_TRUE(sent.value().has_value());
  }

  // Does not wait for room: a full command queue is a test failure. A test that queues commands
  // before the session runs must stay within the queue's capacity.
  void command(ViewerCommand command) {
    ASSERT_TRUE(commands->try_send(std::move(command)).has_value());
  }

  // The next record the viewer sent, or none when its connection ended.
  std::optional<RecordItem> from_viewer() {
    auto next = runtime_testing::start(context, host_queue.second.receive());
    EXPECT_TRUE(runtime_testing::run_until(context, [&] { return next.done(); }));
    // The value is read only if the receive finished. After a timeout the caller gets none, as at
    // the end of the connection, but the EXPECT above has already failed the test.
    return next.done() ? std::move(next.value()) : std::nullopt;
  }

  std::optional<ViewerEvent> next_event() {
    auto next = runtime_testing::start(context, events.receive());
    EXPECT_TRUE(runtime_testing::run_until(context, [&] { return next.done(); }));
    return next.done() ? std::move(next.value()) : std::nullopt;
  }

  // Can be called repeatedly: the first call waits for the end and later ones return the same
  // stored value. It uses EXPECT because an ASSERT cannot stand in a function that returns a
  // value.
  ViewerResult& result() {
    EXPECT_TRUE(runtime_testing::run_until(context, [&] { return viewer.done(); }));
    return viewer.value();
  }

  // Ends the session whatever state the test left it in. Dropping the command sender acts as a
  // disconnect and closing the transport ends the host's reader.
  void TearDown() override {
    commands.reset();
    if (host_transport) {
      host_transport->close();
    }
    // Events are taken off, as the forwarder would, and time moves on, so a
    // session waiting for room or for a closing reason can end.
    runtime_testing::run_until(
        context,
        [&] {
          while (events.try_receive()) {
          }
          clock.advance(1s);
          return viewer.done();
        },
        2s);
  }
};

// The Confirm is only there to return something; the failure recorded before it fails the test
// even if a caller compared against Confirm.
PeerMessage record(const std::optional<RecordItem>& item) {
  if (!item || !std::holds_alternative<PeerMessage>(*item)) {
    ADD_FAILURE() << "no record";
    return proto::peer::Confirm{};
  }
  return std::get<PeerMessage>(*item);
}

// Over TCP, so that the end of the viewer's connection reaches the host.
TEST_F(ViewerTest, DisconnectSendsCloseAndEndsWithoutAReason) {
  start(peer_testing::tcp_channels(context));
  command({ViewerCommand::Disconnect{}});
  EXPECT_EQ(record(from_viewer()), PeerMessage(proto::peer::Close{"closed by viewer"}));
  EXPECT_EQ(result(), ViewerResult(std::nullopt));
  EXPECT_FALSE(from_viewer().has_value());  // then the connection ends
}

TEST_F(ViewerTest, DroppingEveryCommandSenderActsAsDisconnect) {
  start(peer_testing::memory_channels(context));
  // Nothing is sent through the queue here; its end alone has to produce the same Close and the
  // same result as a Disconnect.
  commands.reset();
  EXPECT_EQ(record(from_viewer()), PeerMessage(proto::peer::Close{"closed by viewer"}));
  EXPECT_EQ(result(), ViewerResult(std::nullopt));
}

TEST_F(ViewerTest, DisconnectOverABrokenConnectionStillEndsWithoutAReason) {
  // The Close cannot be written on this transport, but the user asked for the end, so the write
  // failure must not turn into a reason.
  start_viewer(peer_testing::channel_over(
      peer_testing::stalling_transport(context, /*broken_writes=*/true)));
  command({ViewerCommand::Disconnect{}});
  EXPECT_EQ(result(), ViewerResult(std::nullopt));
}

TEST_F(ViewerTest, FailedSendWithoutACloseFromTheHostIsConnectionClosed) {
  start_viewer(peer_testing::channel_over(
      peer_testing::stalling_transport(context, /*broken_writes=*/true)));
  // Any command that produces a record will do; its write is what fails.
  command({ViewerCommand::SelectMonitor{0}});
  // The wait for a closing reason has to begin before the clock moves, or the time added below
  // would not count towards it.
  runtime_testing::settle(context);
  // One millisecond short of the wait the session must still be open, in case a Close from the
  // host arrives to explain the failure.
  clock.advance(kClosingReasonWait - 1ms);
  runtime_testing::settle(context);
  EXPECT_FALSE(viewer.done());
  clock.advance(1ms);
  EXPECT_EQ(result(), ViewerResult(std::string("connection closed")));
}

TEST_F(ViewerTest, HostCloseEndsWithItsReasonAndNothingIsSentBack) {
  start(peer_testing::tcp_channels(context));
  host_send(proto::peer::Close{"stopped by host"});
  EXPECT_EQ(result(), ViewerResult(std::string("stopped by host")));
  // This is the first read of the queue, so getting none shows that the viewer sent no record at
  // all before its connection ended.
  EXPECT_FALSE(from_viewer().has_value());
}

TEST_F(ViewerTest, EndOfTheRecordsWithoutAnErrorIsConnectionClosed) {
  start(peer_testing::memory_channels(context));
  // The stream ends with no Close before it, so the viewer has no reason from the host and reports
  // its own text.
  host_transport->close();
  EXPECT_EQ(result(), ViewerResult(std::string("connection closed")));
}

class UnexpectedMessageTest : public ViewerTest,
                              public ::testing::WithParamInterface<PeerMessage> {};

TEST_P(UnexpectedMessageTest, EndsTheSessionWithoutAWordToTheHost) {
  start(peer_testing::tcp_channels(context));
  host_send(GetParam());
  // These endings are errors, unlike a Close from the host, whose text is a normal value. The
  // check guards the error() call below.
  ASSERT_FALSE(result().has_value());
  EXPECT_EQ(result().error().message(), "unexpected message during the handshake");
  EXPECT_FALSE(from_viewer().has_value());
}

// Messages that have no place coming from the host during a session: Confirm, and the kinds that
// other tests here see the viewer send.
INSTANTIATE_TEST_SUITE_P(HostMessages, UnexpectedMessageTest,
                         ::testing::Values(PeerMessage(proto::peer::Ack{1}),
                                           PeerMessage(proto::peer::Input{proto::MoveInput{1, 2}}),
                                           PeerMessage(proto::peer::Confirm{proto::Role::Host}),
                                           PeerMessage(proto::peer::KeyframeRequest{}),
                                           PeerMessage(proto::peer::SelectMonitor{0}),
                                           PeerMessage(proto::peer::RequestPermission{
                                               proto::PermissionKind::Control})));

TEST_F(ViewerTest, CommandsBecomeTheirRecords) {
  start(peer_testing::memory_channels(context));
  // Each command is paired with the record it must become. RequestPermission shows the mapping of
  // its flag: false asks for Control and true for Elevated.
  const struct {
    ViewerCommand command;
    PeerMessage sent;
  } cases[] = {
      {{ViewerCommand::Input{proto::MoveInput{100, 200}}},
       proto::peer::Input{proto::MoveInput{100, 200}}},
      {{ViewerCommand::Input{proto::TextInput{"merhaba"}}},
       proto::peer::Input{proto::TextInput{"merhaba"}}},
      {{ViewerCommand::SelectMonitor{2}}, proto::peer::SelectMonitor{2}},
      {{ViewerCommand::RequestPermission{false}},
       proto::peer::RequestPermission{proto::PermissionKind::Control}},
      {{ViewerCommand::RequestPermission{true}},
       proto::peer::RequestPermission{proto::PermissionKind::Elevated}},
  };
  // All commands are queued before a record is read, so the second loop checks their order as well
  // as their content.
  for (const auto& c : cases) {
    command(c.command);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(record(from_viewer()), c.sent);
  }
}

TEST_F(ViewerTest, HostRecordsBecomeEventsAsReceived) {
  start(peer_testing::memory_channels(context));
  const proto::HostInfo info{"ofis", "linux", {{"DP-1", 1920, 1080, true}}, 0};
  // Three records stay below the four events that the queue holds, so the session can pass them
  // all on before the first is read.
  host_send(proto::peer::Info{info});
  host_send(proto::peer::Permissions{true, false});
  host_send(proto::peer::PermissionAnswer{proto::PermissionKind::Elevated, false,
                                          proto::Refusal::Unsupported});
  EXPECT_EQ(next_event(), ViewerEvent{ViewerEvent::Info{info}});
  EXPECT_EQ(next_event(), (ViewerEvent{ViewerEvent::Permissions{true, false}}));
  EXPECT_EQ(next_event(),
            (ViewerEvent{ViewerEvent::PermissionAnswer{proto::PermissionKind::Elevated, false,
                                                       proto::Refusal::Unsupported}}));
}

TEST_F(ViewerTest, KeyframeIsAcknowledgedAndAnnouncedWithoutPixels) {
  start(peer_testing::memory_channels(context));
  const auto frame = keyframe(100, 70, 1);
  host_send(proto::peer::Frame{frame});
  // Acks and events travel in separate queues, so reading the Ack first says nothing about which
  // the session produced first.
  EXPECT_EQ(record(from_viewer()), PeerMessage(proto::peer::Ack{1}));
  auto event = next_event();
  ASSERT_TRUE(event && event->is<ViewerEvent::Frame>());
  const auto& announced = *event->get_if<ViewerEvent::Frame>();
  EXPECT_EQ(announced.width, 100U);
  EXPECT_EQ(announced.height, 70U);
  EXPECT_TRUE(announced.keyframe);
  // The rectangles cover the whole image, once.
  std::uint64_t area = 0;
  // With 64-pixel tiles the image splits into 64 + 36 across and 64 + 6 down: 4096 + 2304 + 384 +
  // 216 = 7000, which is 100 * 70.
  for (const auto& rect : announced.rects) {
    area += std::uint64_t{rect.width} * rect.height;
  }
  EXPECT_EQ(area, 100U * 70U);
  auto held = frame_buffer->lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*held)->width, 100U);
  // Same size and seed as the frame sent, so this is the picture from before compression.
  const auto expected = gradient(100, 70, 1);
  ASSERT_EQ((*held)->pixels.size(), expected.size());
  EXPECT_EQ(std::memcmp((*held)->pixels.data(), expected.data(), expected.size()), 0);
}

// A frame from an encoder is announced tile by tile (the case above); a
// host can instead send far more tiles than the frame has cells (one record
// holds over a million 1x1 tiles), and the event then carries no more
// rectangles than cells, covering every pixel written.
TEST_F(ViewerTest, AFrameOfMoreTilesThanCellsIsAnnouncedBoundedByItsCells) {
  constexpr std::uint32_t kWidth = 130;  // three cells across, one down
  constexpr std::uint32_t kHeight = 6;
  start(peer_testing::memory_channels(context));
  host_send(proto::peer::Frame{keyframe(kWidth, kHeight, 1)});
  EXPECT_EQ(record(from_viewer()), PeerMessage(proto::peer::Ack{1}));
  ASSERT_TRUE(next_event().has_value());

  // Seed 9 differs from the keyframe's seed 1 in every byte, so a pixel that the second frame
  // failed to write cannot match.
  const auto pixels = gradient(kWidth, kHeight, 9);
  proto::EncodedFrame tiny{2, kWidth, kHeight, false, {}};
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    // Odd rows start at x = 1, which gives a checkerboard: 65 tiles in each of 6 rows, 390 in all
    // against 3 cells. No two tiles share an edge, so joining neighbours could not bring the
    // number down.
    for (std::uint32_t x = y % 2; x < kWidth; x += 2) {
      // Copies the pixel's four bytes. For x = 3, y = 1 they start at (130 + 3) * 4 = 532.
      std::vector<std::uint8_t> pixel(pixels.begin() + (std::size_t{y} * kWidth + x) * 4,
                                      pixels.begin() + (std::size_t{y} * kWidth + x) * 4 + 4);
      tiny.tiles.push_back({x, y, 1, 1, lz4_block(pixel)});
    }
  }
  host_send(proto::peer::Frame{tiny});
  EXPECT_EQ(record(from_viewer()), PeerMessage(proto::peer::Ack{2}));
  auto event = next_event();
  ASSERT_TRUE(event && event->is<ViewerEvent::Frame>());
  const auto& announced = *event->get_if<ViewerEvent::Frame>();
  EXPECT_EQ(announced.width, kWidth);
  EXPECT_FALSE(announced.keyframe);
  EXPECT_LE(announced.rects.size(), 3U);
  // Counts for every pixel how many announced rectangles contain it.
  std::vector<int> covered(std::size_t{kWidth} * kHeight);
  for (const auto& rect : announced.rects) {
    // The sum is made in 64 bits so that it cannot wrap, and it is checked before the loops below
    // use the rectangle to index covered.
    ASSERT_LE(std::uint64_t{rect.x} + rect.width, kWidth);
    ASSERT_LE(std::uint64_t{rect.y} + rect.height, kHeight);
    for (std::uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
      for (std::uint32_t x = rect.x; x < rect.x + rect.width; ++x) {
        ++covered[std::size_t{y} * kWidth + x];
      }
    }
  }
  for (const auto& tile : tiny.tiles) {
    // Exactly one: zero would leave a written pixel unannounced, and two would mean overlapping
    // rectangles.
    EXPECT_EQ(covered[std::size_t{tile.y} * kWidth + tile.x], 1) << tile.x << "," << tile.y;
  }
  auto held = frame_buffer->lock();
  ASSERT_TRUE(held.has_value());
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    const std::size_t y = i / 4 / kWidth;
    const std::size_t x = i / 4 % kWidth;
    // Picks out the pixels that the second frame wrote; the others still hold the keyframe. Byte
    // 532 is pixel 133, so y = 1 and x = 3, and the even sum marks it as written.
    if ((x + y) % 2 == 0) {
      ASSERT_EQ(std::memcmp((*held)->pixels.data() + i, pixels.data() + i, 4), 0) << x << "," << y;
    }
  }
}

TEST_F(ViewerTest, FrameThatCannotBeAppliedIsAcknowledgedThenAKeyframeIsAskedFor) {
  start(peer_testing::memory_channels(context));
  // A keyframe's tiles with the flag cleared: a delta that arrives while the viewer has no image
  // to lay it on.
  auto delta = keyframe(64, 64, 4);
  delta.keyframe = false;
  host_send(proto::peer::Frame{delta});
  EXPECT_EQ(record(from_viewer()), PeerMessage(proto::peer::Ack{4}));
  EXPECT_EQ(record(from_viewer()), PeerMessage(proto::peer::KeyframeRequest{}));
  // Every such frame asks again, and the session goes on.
  delta.seq = 5;
  host_send(proto::peer::Frame{delta});
  EXPECT_EQ(record(from_viewer()), PeerMessage(proto::peer::Ack{5}));
  EXPECT_EQ(record(from_viewer()), PeerMessage(proto::peer::KeyframeRequest{}));
  // A keyframe needs no earlier image, so it is applied, acknowledged without a further request
  // and announced.
  host_send(proto::peer::Frame{keyframe(64, 64, 6)});
  EXPECT_EQ(record(from_viewer()), PeerMessage(proto::peer::Ack{6}));
  auto event = next_event();
  ASSERT_TRUE(event && event->is<ViewerEvent::Frame>());
  EXPECT_FALSE(viewer.done());
}

TEST_F(ViewerTest, PoisonedImageLockEndsWithWorker) {
  start(peer_testing::memory_channels(context));
  // The guard is destroyed while the exception unwinds, and that is what poisons the lock. The
  // exception has no other purpose, so the handler is empty.
  try {
    auto held = frame_buffer->lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  host_send(proto::peer::Frame{keyframe(64, 64, 1)});
  ASSERT_FALSE(result().has_value());
  EXPECT_EQ(result().error(), PeerError::worker());
}

TEST_F(ViewerTest, FullEventQueueHoldsCommandsAndRecordsBack) {
  start(peer_testing::memory_channels(context));
  // One more than the four events that the queue can hold.
  for (int i = 0; i < 5; ++i) {
    host_send(proto::peer::Permissions{i % 2 == 0, false});
  }
  command({ViewerCommand::SelectMonitor{1}});
  // The condition is never true, so the context runs for the full 50 ms and gives the session
  // every chance to send the command too early.
  runtime_testing::run_until(
      context, [] { return false; }, 50ms);
  // Four events wait; the fifth holds the session, so the command waits too.
  auto nothing = host_queue.second.try_receive();
  EXPECT_FALSE(nothing.has_value());
  // Taking one event makes room for the fifth, which frees the session to handle the waiting
  // command.
  EXPECT_TRUE(next_event().has_value());
  EXPECT_EQ(record(from_viewer()), PeerMessage(proto::peer::SelectMonitor{1}));
}

// Commands that come while an event waits for room are handled after it,
// in the order they came.
TEST_F(ViewerTest, CommandsHeldBackByAFullEventQueueKeepTheirOrder) {
  start(peer_testing::memory_channels(context));
  for (int i = 0; i < 5; ++i) {
    host_send(proto::peer::Permissions{true, false});
  }
  // The records expected for the three commands below, in the order in which those are queued.
  const PeerMessage sent[] = {proto::peer::SelectMonitor{1},
                              proto::peer::Input{proto::MoveInput{3, 4}},
                              proto::peer::RequestPermission{proto::PermissionKind::Control}};
  command({ViewerCommand::SelectMonitor{1}});
  command({ViewerCommand::Input{proto::MoveInput{3, 4}}});
  // Time passes between the second and the third command, so that the first two are already
  // waiting when the last one arrives. Order has to hold across both moments.
  runtime_testing::run_until(
      context, [] { return false; }, 20ms);
  command({ViewerCommand::RequestPermission{false}});
  runtime_testing::run_until(
      context, [] { return false; }, 20ms);
  // Nothing may have gone out yet, since the fifth event is still waiting for room.
  EXPECT_FALSE(host_queue.second.try_receive().has_value());
  EXPECT_TRUE(next_event().has_value());
  for (const auto& message : sent) {
    EXPECT_EQ(record(from_viewer()), message);
  }
}

// The user ends the session at once, however far behind the forwarder is:
// a full event queue (the forwarder packing a large frame, or stalled)
// holds back neither Disconnect nor the end of the command queue; commands
// waiting before it are dropped.
class EndingWhileTheEventQueueIsFullTest : public ViewerTest,
                                           public ::testing::WithParamInterface<bool> {};

TEST_P(EndingWhileTheEventQueueIsFullTest, EndsAtOnce) {
  start(peer_testing::memory_channels(context));
  // Four events fill the queue, the fifth holds the session, and the sixth is still waiting behind
  // it.
  for (int i = 0; i < 6; ++i) {
    host_send(proto::peer::Permissions{true, false});
  }
  // Queued ahead of the ending and expected to be dropped: the first record read at the end of the
  // test must be the Close, not this one.
  command({ViewerCommand::SelectMonitor{1}});
  runtime_testing::run_until(
      context, [] { return false; }, 20ms);
  // True drops the command sender, false sends Disconnect. Both must end the session in the same
  // way.
  if (GetParam()) {
    commands.reset();
  } else {
    command({ViewerCommand::Disconnect{}});
  }
  // Nothing takes an event off.
  ASSERT_TRUE(runtime_testing::run_until(
      context, [&] { return viewer.done(); }, 1s));
  EXPECT_EQ(viewer.value(), ViewerResult(std::nullopt));
  EXPECT_EQ(record(from_viewer()), PeerMessage(proto::peer::Close{"closed by viewer"}));
}

INSTANTIATE_TEST_SUITE_P(DisconnectOrEverySenderGone, EndingWhileTheEventQueueIsFullTest,
                         ::testing::Bool());

TEST_F(ViewerTest, NeitherQueueStarvesTheOther) {
  // Both queues hold work before the session starts: five host records,
  // which fill the event queue and then hold the session, and fifty
  // commands. Taking commands first until none is left would send all fifty.
  auto channels = peer_testing::memory_channels(context);
  // Named outside the loop so that it outlives the sends that are given it.
  const PeerMessage rights = proto::peer::Permissions{true, true};
  for (int i = 0; i < 5; ++i) {
    // Sent through the channel directly, because host_send works only after start() has moved this
    // writer into the fixture.
    auto sent = runtime_testing::start(context, channels.theirs.writer.send_record(rights));
    runtime_testing::settle(context);
    ASSERT_TRUE(sent.done());
  }
  for (std::uint32_t i = 0; i < 50; ++i) {
    command({ViewerCommand::SelectMonitor{i}});
  }
  // Both sides have their work waiting by now, so the session meets both at its very first choice.
  start(std::move(channels));
  runtime_testing::run_until(
      context, [] { return false; }, 100ms);
  std::size_t commands_sent = 0;
  while (host_queue.second.try_receive()) {
    ++commands_sent;
  }
  // A session that takes turns gets through only a few commands before the fifth event holds it.
  // The bound of 25 leaves wide room for chance, yet is far from the fifty that commands-first
  // would give.
  EXPECT_LT(commands_sent, 25U);
}

// Over a connection that stops moving, a send gives up after its time limit
// and the session ends as for a broken connection.
TEST_F(ViewerTest, StuckSendEndsTheSessionAfterItsLimit) {
  start_viewer(peer_testing::channel_over(peer_testing::stalling_transport(context)));
  command({ViewerCommand::SelectMonitor{1}});
  runtime_testing::settle(context);
  // The send must still be given its whole limit, so one millisecond before it the session is
  // open.
  clock.advance(kRecordSendLimit - 1ms);
  runtime_testing::settle(context);
  EXPECT_FALSE(viewer.done());
  clock.advance(1ms);
  // Lets the send give up and the second wait begin before the clock moves again. The two waits
  // follow one another, so the session lasts for the sum of both.
  runtime_testing::settle(context);
  EXPECT_FALSE(viewer.done());  // now waiting for the host's own Close
  clock.advance(kClosingReasonWait);
  EXPECT_EQ(result(), ViewerResult(std::string("connection closed")));
}

TEST_F(ViewerTest, StuckFinalCloseGivesUpAfterOneSecond) {
  start_viewer(peer_testing::channel_over(peer_testing::stalling_transport(context)));
  command({ViewerCommand::Disconnect{}});
  runtime_testing::settle(context);
  EXPECT_FALSE(viewer.done());
  // The farewell Close has a limit of its own, and no wait for the host's reason follows it. The
  // user ended the session, so the timeout is not reported.
  clock.advance(kFinalCloseSendLimit);
  EXPECT_EQ(result(), ViewerResult(std::nullopt));
}

// The session on the runtime's threads, the host and the page on the test's
// own: frames, Acks and events cross threads as in the product.
TEST(ViewerOnRuntimeTest, StreamsAndDisconnectsAcrossThreads) {
  constexpr std::uint64_t kFrames = 20;
  runtime::Runtime rt(runtime::Runtime::Options{.threads = 4});
  runtime::SystemClock clock;
  asio::io_context host_context;
  // The viewer's end works on the runtime's threads and the host's end on host_context, which the
  // test's own thread runs.
  auto channels = peer_testing::tcp_channels_on(rt.executor(), host_context.get_executor());
  channels.our_transport.reset();  // the session's end must close the connection
  auto frame_buffer = std::make_shared<runtime::PoisonLock<codec::FrameBuffer>>();
  auto [event_tx, events] = runtime::BoundedQueue<ViewerEvent>::create(kViewerEventQueueCapacity);
  auto [command_tx, commands] =
      runtime::BoundedQueue<ViewerCommand>::create(kViewerCommandQueueCapacity);

  // Hands the result from a runtime thread to the test's thread, which waits for it at the end.
  std::promise<ViewerResult> ended;
  auto viewer = [&]() -> asio::awaitable<void> {
    ended.set_value(co_await run_viewer(std::move(channels.ours.writer),
                                        std::move(channels.ours.reader), frame_buffer,
                                        std::move(event_tx), std::move(commands), clock));
  };
  rt.spawn(viewer());

  // This and the counters and flags below are touched only by work on host_context, which runs on
  // the test's thread, so they need no lock.
  std::vector<PeerMessage> host_saw;
  auto host = [&]() -> asio::awaitable<void> {
    for (std::uint64_t seq = 1; seq <= kFrames; ++seq) {
      // The sequence number is also the seed, so every frame has its own pixels and the final
      // image shows which frame was applied last.
      const PeerMessage frame =
          proto::peer::Frame{keyframe(130, 70, seq, static_cast<std::uint8_t>(seq))};
      co_await channels.theirs.writer.send_record(frame);
    }
    // Reading starts after all twenty frames are sent; the Acks that arrive meanwhile wait in the
    // connection.
    for (;;) {
      auto record = co_await channels.theirs.reader.receive_record();
      if (!record || !*record) {
        co_return;
      }
      host_saw.push_back(std::move(**record));
    }
  };
  std::uint64_t frames_seen = 0;
  auto page = [&]() -> asio::awaitable<void> {
    std::optional<ViewerCommandSender> sender{std::move(command_tx)};
    while (auto event = co_await events.receive()) {
      // The count goes up only for Frame events, as the && stops at the first test. The sender is
      // kept after Disconnect, so here the command itself has to end the session, not the end of
      // the queue.
      if (event->is<ViewerEvent::Frame>() && ++frames_seen == kFrames) {
        const ViewerCommand disconnect{ViewerCommand::Disconnect{}};
        co_await sender->send(disconnect);
      }
    }
  };
  bool host_done = false;
  bool page_done = false;
  asio::co_spawn(host_context, host(), [&](const std::exception_ptr&) { host_done = true; });
  asio::co_spawn(host_context, page(), [&](const std::exception_ptr&) { page_done = true; });
  runtime_testing::run_until(
      host_context, [&] { return host_done && page_done; }, 20s);

  EXPECT_TRUE(host_done);  // the host saw the end of the stream
  EXPECT_TRUE(page_done);  // and the page the end of the events
  auto result = ended.get_future();
  // The host and page seeing their streams end does not mean that the promise is already set on
  // the other thread, hence the wait.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), ViewerResult(std::nullopt));
  EXPECT_EQ(frames_seen, kFrames);
  // Twenty Acks and the closing record. The size is settled first because the loop below indexes
  // by it: entry 0 holds Ack 1.
  ASSERT_EQ(host_saw.size(), kFrames + 1);
  for (std::uint64_t seq = 1; seq <= kFrames; ++seq) {
    EXPECT_EQ(host_saw[seq - 1], PeerMessage(proto::peer::Ack{seq}));
  }
  EXPECT_EQ(host_saw.back(), PeerMessage(proto::peer::Close{"closed by viewer"}));
  auto held = frame_buffer->lock();
  ASSERT_TRUE(held.has_value());
  // Seed 20, the pixels of the last frame.
  const auto last = gradient(130, 70, static_cast<std::uint8_t>(kFrames));
  ASSERT_EQ((*held)->pixels.size(), last.size());
  EXPECT_EQ(std::memcmp((*held)->pixels.data(), last.data(), last.size()), 0);
}

}  // namespace
}  // namespace qerno::peer
