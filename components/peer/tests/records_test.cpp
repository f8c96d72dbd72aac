/*
 * Checks how incoming peer records become items of a bounded queue, how a session picks its
 * closing reason from that queue after a failed send, and how a send is limited in time. The
 * reader tests spawn a reader on one end of a channel pair, write records or raw bytes from the
 * other end, then compare what the queue delivers. The closing-reason tests play the reader
 * themselves and put items straight into the queue. Handlers run only while a helper drives the
 * io_context on the test thread, so a step takes effect after run_until or settle.
 */
#include "qerno/peer/records.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "qerno/peer_testing/channels.h"
#include "qerno/proto/error.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime_testing/run.h"

namespace qerno::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::PeerMessage;
using session::SessionError;

PeerMessage close_with(std::string reason) {
  return proto::peer::Close{std::move(reason)};
}

// A boost error code converts to std::error_code here, so the tests can pass codes of either
// library.
SessionError io_error(std::error_code code) {
  return SessionError{SessionError::Proto{proto::ProtoError{proto::ProtoError::Io{code}}}};
}

// Sends `messages` over `writer` one after another, in order.
asio::awaitable<bool> send_all(session::ChannelWriter& writer, std::vector<PeerMessage> messages) {
  for (const auto& message : messages) {
    if (!co_await writer.send_record(message)) {
      co_return false;
    }
  }
  co_return true;
}

// Drains a record queue to its end.
asio::awaitable<std::vector<RecordItem>> drain(RecordReceiver& records) {
  std::vector<RecordItem> items;
  // The loop ends when receive() comes back empty, which needs the queue to be both drained and
  // without a sender. A finished drain therefore also shows that the reader has let go of its
  // sender.
  while (auto item = co_await records.receive()) {
    items.push_back(std::move(*item));
  }
  co_return items;
}

// The channels are built on the context, so it has to be declared first; members are initialised
// in that order and destroyed in reverse.
class RecordReaderTest : public ::testing::Test {
 protected:
  asio::io_context context;
  peer_testing::ChannelPair channels = peer_testing::memory_channels(context);
};

TEST_F(RecordReaderTest, CloseThenHangUpEndsTheQueueWithoutAnError) {
  auto [tx, rx] = runtime::BoundedQueue<RecordItem>::create(kViewerRecordQueueCapacity);
  // The reader coroutine takes the only sender with it. When it returns, the sender is destroyed
  // and the queue ends, which is what lets drain finish.
  asio::co_spawn(context, read_records(std::move(channels.ours.reader), std::move(tx)),
                 asio::detached);
  auto sent = runtime_testing::start(
      context,
      send_all(channels.theirs.writer, {proto::peer::Ack{1}, close_with("closed by viewer")}));
  auto items = runtime_testing::start(context, drain(rx));
  // Hanging up has to wait until both records are out, or the cut could overtake them and the
  // reader would see a broken stream instead.
  ASSERT_TRUE(runtime_testing::run_until(context, [&] { return sent.done(); }));
  channels.their_transport->close();
  ASSERT_TRUE(runtime_testing::run_until(context, [&] { return items.done(); }));
  // Two items and no third: once a Close has been read, the end of the connection adds no
  // SessionError.
  ASSERT_EQ(items.value().size(), 2U);
  EXPECT_EQ(std::get<PeerMessage>(items.value()[0]), PeerMessage(proto::peer::Ack{1}));
  EXPECT_EQ(std::get<PeerMessage>(items.value()[1]), close_with("closed by viewer"));
}

TEST_F(RecordReaderTest, CutConnectionGivesMessagesThenOneErrorThenTheEnd) {
  auto [tx, rx] = runtime::BoundedQueue<RecordItem>::create(kViewerRecordQueueCapacity);
  asio::co_spawn(context, read_records(std::move(channels.ours.reader), std::move(tx)),
                 asio::detached);
  auto sent = runtime_testing::start(
      context,
      send_all(channels.theirs.writer, {proto::peer::KeyframeRequest{}, proto::peer::Ack{7}}));
  ASSERT_TRUE(runtime_testing::run_until(context, [&] { return sent.done(); }));
  // Half a frame: a length prefix promising 100 bytes, then 3 of them.
  const std::array<std::uint8_t, 7> partial{0, 0, 0, 100, 1, 2, 3};
  peer_testing::write_raw(context, *channels.their_transport, partial);
  channels.their_transport->close();
  auto items = runtime_testing::start(context, drain(rx));
  ASSERT_TRUE(runtime_testing::run_until(context, [&] { return items.done(); }));
  ASSERT_EQ(items.value().size(), 3U);
  EXPECT_EQ(std::get<PeerMessage>(items.value()[0]), PeerMessage(proto::peer::KeyframeRequest{}));
  EXPECT_EQ(std::get<PeerMessage>(items.value()[1]), PeerMessage(proto::peer::Ack{7}));
  // The prefix promised 100 bytes and 3 came, so the stream ended 97 bytes short, inside a frame.
  // With no Close before it, that EarlyEof becomes the last item.
  EXPECT_EQ(std::get<SessionError>(items.value()[2]),
            io_error(proto::make_error_code(proto::StreamError::EarlyEof)));
}

// The tests above trust that the raw bytes are out when write_raw returns.
TEST(WriteRawTest, BytesThePeerNeverTakesFailTheWrite) {
  asio::io_context context;
  const auto stalled = peer_testing::stalling_transport(context);
  const std::array<std::uint8_t, 2> bytes{1, 2};
  EXPECT_THROW(peer_testing::write_raw(context, *stalled, bytes, 0ms), std::runtime_error);
}

TEST_F(RecordReaderTest, UndecryptableRecordEndsTheQueueWithDecrypt) {
  auto [tx, rx] = runtime::BoundedQueue<RecordItem>::create(kViewerRecordQueueCapacity);
  asio::co_spawn(context, read_records(std::move(channels.ours.reader), std::move(tx)),
                 asio::detached);
  // A frame of 20 bytes that no key opens, then a good record that must not
  // be read any more.
  std::vector<std::uint8_t> garbage{0, 0, 0, 20};
  // Growing to 24 keeps the 4 prefix bytes and appends 20 bytes of 0xAB, exactly the length the
  // prefix announces, so the reader gets a complete frame and fails on its contents, not on its
  // length.
  garbage.resize(24, 0xAB);
  peer_testing::write_raw(context, *channels.their_transport, garbage);
  auto sent =
      runtime_testing::start(context, send_all(channels.theirs.writer, {proto::peer::Ack{1}}));
  auto items = runtime_testing::start(context, drain(rx));
  ASSERT_TRUE(runtime_testing::run_until(context, [&] { return items.done(); }));
  ASSERT_EQ(items.value().size(), 1U);
  EXPECT_EQ(std::get<SessionError>(items.value()[0]), SessionError{SessionError::Decrypt{}});
}

TEST_F(RecordReaderTest, CloseReasonIsCleanedAndCut) {
  // Line breaks, tabs and other control characters turn into spaces, runs of spaces shrink to one
  // and the ends are trimmed. The invisible characters, a zero-width space and a right-to-left
  // override, vanish without leaving a space, which joins "zerowidth".
  const struct {
    std::string sent;
    std::string shown;
  } cases[] = {
      {"stopped by host", "stopped by host"},
      {"  line\none\r\n\ttwo  ", "line one two"},
      {"bell\x07here\x1b[31m red", "bell here [31m red"},
      {"zero\xE2\x80\x8Bwidth\xE2\x80\xAE reversed", "zerowidth reversed"},
      {std::string(300, 'x'), std::string(kMaxCloseReasonChars, 'x')},
      // Cut by characters, not bytes: 300 two-byte letters keep 256 of them.
      {[] {
         std::string s;
         for (int i = 0; i < 300; ++i)
           s += "\xC3\xA7";
         return s;
       }(),
       [] {
         // The expected text is 256 letters of two bytes, so 512 bytes; cutting at 256 bytes would
         // leave 128 letters.
         std::string s;
         for (std::size_t i = 0; i < kMaxCloseReasonChars; ++i)
           s += "\xC3\xA7";
         return s;
       }()},
  };
  // Nobody receives until the sends are done, so the queue has a place for each Close and one to
  // spare for an error item. The reader then never has to wait for room.
  auto [tx, rx] = runtime::BoundedQueue<RecordItem>::create(std::size(cases) + 1);
  asio::co_spawn(context, read_records(std::move(channels.ours.reader), std::move(tx)),
                 asio::detached);
  std::vector<PeerMessage> closes;
  for (const auto& c : cases) {
    closes.push_back(close_with(c.sent));
  }
  auto sent = runtime_testing::start(context, send_all(channels.theirs.writer, closes));
  ASSERT_TRUE(runtime_testing::run_until(context, [&] { return sent.done(); }));
  channels.their_transport->close();
  auto items = runtime_testing::start(context, drain(rx));
  ASSERT_TRUE(runtime_testing::run_until(context, [&] { return items.done(); }));
  ASSERT_EQ(items.value().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(std::get<PeerMessage>(items.value()[i]), close_with(cases[i].shown)) << "case " << i;
  }
}

// With room for two items the reader must wait with the third instead of dropping it or reading
// on. The four sends still finish, since the pipe takes them.
TEST_F(RecordReaderTest, FullQueueHoldsTheReaderBack) {
  auto [tx, rx] = runtime::BoundedQueue<RecordItem>::create(2);
  asio::co_spawn(context, read_records(std::move(channels.ours.reader), std::move(tx)),
                 asio::detached);
  auto sent = runtime_testing::start(
      context, send_all(channels.theirs.writer, {proto::peer::Ack{1}, proto::peer::Ack{2},
                                                 proto::peer::Ack{3}, proto::peer::Ack{4}}));
  ASSERT_TRUE(runtime_testing::run_until(context, [&] { return sent.done(); }));
  runtime_testing::settle(context);
  // Two in the queue, the third waits in the reader.
  EXPECT_EQ(std::get<PeerMessage>(rx.try_receive().value()), PeerMessage(proto::peer::Ack{1}));
  EXPECT_EQ(std::get<PeerMessage>(rx.try_receive().value()), PeerMessage(proto::peer::Ack{2}));
  // Ack 3 cannot slip in yet: try_receive frees a place, but the reader needs the context to run
  // before it can use it.
  EXPECT_EQ(rx.try_receive().error(), runtime::QueueError::empty());
  runtime_testing::settle(context);
  EXPECT_EQ(std::get<PeerMessage>(rx.try_receive().value()), PeerMessage(proto::peer::Ack{3}));
}

TEST(RecordReaderTaskTest, StoppingTheTaskReleasesItsShareOfTheConnection) {
  asio::io_context context;
  auto channels = peer_testing::tcp_channels(context);
  auto [tx, rx] = runtime::BoundedQueue<RecordItem>::create(kViewerRecordQueueCapacity);
  auto task = RecordReaderTask::start(context.get_executor(), std::move(channels.ours.reader),
                                      std::move(tx));
  // Lets the task start and block in its first read, so that stop() has to interrupt a pending
  // operation.
  runtime_testing::settle(context);
  EXPECT_FALSE(task.finished());
  // Only the reader task still holds our end; the peer sees the end of the
  // stream once the task lets it go.
  { auto drop = std::move(channels.ours.writer); }
  channels.our_transport.reset();
  task.stop();
  ASSERT_TRUE(runtime_testing::run_until(context, [&] { return task.finished(); }));
  std::array<std::uint8_t, 1> byte{};
  boost::system::error_code error;
  // Nothing was ever written to this side, so the read stays pending until our socket is gone.
  channels.their_transport->async_read_some(
      asio::buffer(byte), [&](boost::system::error_code e, std::size_t) { error = e; });
  ASSERT_TRUE(runtime_testing::run_until(context, [&] { return error.failed(); }));
  EXPECT_EQ(error, asio::error::eof);
}

// The tests hold the sender and fill the queue by hand. `tx` and `rx` refer to the two halves of
// `queue`, which must be declared before them.
class ClosingReasonTest : public ::testing::Test {
 protected:
  asio::io_context context;
  runtime::ManualClock clock;
  std::pair<RecordSender, RecordReceiver> queue =
      runtime::BoundedQueue<RecordItem>::create(kHostRecordQueueCapacity);
  RecordSender& tx = queue.first;
  RecordReceiver& rx = queue.second;

  // closing_reason first runs when the context does, so a test settles before moving the clock;
  // otherwise the wait would begin at the later time.
  runtime_testing::Started<ClosingReason> start(SessionError error) {
    return runtime_testing::start(context, closing_reason(clock, std::move(error), rx));
  }
};

const SessionError kReset = io_error(std::make_error_code(std::errc::connection_reset));
const SessionError kBrokenPipe = io_error(std::make_error_code(std::errc::broken_pipe));
const SessionError kTooLarge{
    SessionError::Proto{proto::ProtoError{proto::ProtoError::FrameTooLarge{16777217}}}};

// The clock never moves here, so the Close must be found among the records already queued, past
// the two Acks, without any waiting.
TEST_F(ClosingReasonTest, CloseWaitingBehindOtherRecordsWins) {
  ASSERT_TRUE(tx.try_send(PeerMessage(proto::peer::Ack{1})));
  ASSERT_TRUE(tx.try_send(PeerMessage(proto::peer::Ack{2})));
  ASSERT_TRUE(tx.try_send(close_with("closed by viewer")));
  auto result = start(kReset);
  runtime_testing::settle(context);
  ASSERT_TRUE(result.done());
  EXPECT_EQ(result.value(), ClosingReason("closed by viewer"));
}

TEST_F(ClosingReasonTest, CloseArrivingWithinTheWaitWins) {
  auto result = start(kTooLarge);
  runtime_testing::settle(context);
  // One millisecond before the limit of 500 ms the wait is still open, and a Close that comes now
  // replaces even an error that is not about the connection.
  clock.advance(499ms);
  runtime_testing::settle(context);
  ASSERT_FALSE(result.done());
  ASSERT_TRUE(tx.try_send(close_with("stopped by host")));
  runtime_testing::settle(context);
  ASSERT_TRUE(result.done());
  EXPECT_EQ(result.value(), ClosingReason("stopped by host"));
}

TEST_F(ClosingReasonTest, SilenceGivesConnectionClosedOrTheSendError) {
  // `answer` holds a text when the error means that the connection broke, and the unchanged send
  // error otherwise.
  const struct {
    SessionError error;
    ClosingReason answer;
  } cases[] = {
      {kReset, "connection closed"},
      {kBrokenPipe, "connection closed"},
      {io_error(std::make_error_code(std::errc::connection_aborted)), "connection closed"},
      {io_error(std::make_error_code(std::errc::not_connected)), "connection closed"},
      {io_error(proto::make_error_code(proto::StreamError::EarlyEof)), "connection closed"},
      {io_error(boost::system::error_code(asio::error::eof)), "connection closed"},
      {io_error(boost::system::error_code(asio::error::connection_reset)), "connection closed"},
      {send_timed_out(), "connection closed"},
      {kTooLarge, std::unexpected(kTooLarge)},
      {SessionError{SessionError::TooManyRecords{}},
       std::unexpected(SessionError{SessionError::TooManyRecords{}})},
      {io_error(std::make_error_code(std::errc::permission_denied)),
       std::unexpected(io_error(std::make_error_code(std::errc::permission_denied)))},
  };
  // The cases share one clock and one queue: each wait counts its 500 ms from the start of its own
  // closing_reason, and the queue stays empty and open throughout.
  for (const auto& c : cases) {
    auto result = start(c.error);
    runtime_testing::settle(context);
    clock.advance(499ms);
    runtime_testing::settle(context);
    EXPECT_FALSE(result.done());
    clock.advance(1ms);
    runtime_testing::settle(context);
    ASSERT_TRUE(result.done());
    EXPECT_EQ(result.value(), c.answer) << c.error.message();
  }
}

TEST_F(ClosingReasonTest, ReaderErrorAndEndOfQueueLeaveTheSendErrorToDecide) {
  // The Decrypt error is skipped and the broken pipe decides. Moving `tx` into the inner scope
  // destroys the sender and so ends the queue.
  ASSERT_TRUE(tx.try_send(SessionError{SessionError::Decrypt{}}));
  { auto gone = std::move(tx); }
  auto result = start(kBrokenPipe);
  runtime_testing::settle(context);
  ASSERT_TRUE(result.done());  // the queue ended: no need to wait
  EXPECT_EQ(result.value(), ClosingReason("connection closed"));
}

// A peer that keeps sending records other than Close, each less than 500 ms
// after the last, must not hold the session here beyond 500 ms in all.
TEST_F(ClosingReasonTest, WaitIsBoundedInTotalNotPerRecord) {
  auto result = start(kReset);
  for (int i = 0; i < 4; ++i) {
    // The first pass starts closing_reason, and with it the 500 ms, before the clock moves.
    runtime_testing::settle(context);
    clock.advance(120ms);
    ASSERT_TRUE(tx.try_send(PeerMessage(proto::peer::Ack{static_cast<std::uint64_t>(i)})));
    runtime_testing::settle(context);
  }
  EXPECT_FALSE(result.done());  // 480 ms so far
  // 480 ms plus 20 ms makes 500 ms in all. A wait restarted by the last Ack, which came at 480 ms,
  // would run on to 980 ms.
  clock.advance(20ms);
  runtime_testing::settle(context);
  ASSERT_TRUE(result.done());
  EXPECT_EQ(result.value(), ClosingReason("connection closed"));
}

TEST(SendWithinTest, SendStuckBehindAPeerThatDoesNotReadTimesOut) {
  asio::io_context context;
  runtime::ManualClock clock;
  auto channels = peer_testing::tcp_channels(context, /*small_buffers=*/true);
  // Far more than both kernel buffers hold.
  const PeerMessage big = proto::peer::Input{proto::TextInput{std::string(8 << 20, 'a')}};
  // Nobody reads from `theirs`, so the 8 MiB text fills the buffers and the write stays pending
  // until the limit of 10 s on the manual clock ends it.
  auto result = runtime_testing::start(context, send_within(channels.ours.writer, big, clock, 10s));
  // The write makes what progress it can, then waits for the peer.
  runtime_testing::run_until(
      context, [] { return false; }, 200ms);
  ASSERT_FALSE(result.done());
  clock.advance(9s);
  // The condition is constantly false, so this runs for its full 20 ms of real time, a chance for
  // a limit that expired early at 9 s to show.
  runtime_testing::run_until(
      context, [] { return false; }, 20ms);
  ASSERT_FALSE(result.done());
  clock.advance(1s);
  ASSERT_TRUE(runtime_testing::run_until(context, [&] { return result.done(); }));
  ASSERT_FALSE(result.value().has_value());
  EXPECT_EQ(result.value().error(), send_timed_out());
  // The time-out is classed with the broken connections, which fits closing_reason answering it
  // with "connection closed" after silence.
  EXPECT_TRUE(connection_broke(result.value().error()));
}

TEST(SendWithinTest, SendThatCompletesInTimeSucceeds) {
  asio::io_context context;
  runtime::ManualClock clock;
  auto channels = peer_testing::memory_channels(context);
  const PeerMessage ack = proto::peer::Ack{5};
  // The clock stands still, so the 10 s limit cannot expire and success must come from the write
  // itself.
  auto result = runtime_testing::start(context, send_within(channels.ours.writer, ack, clock, 10s));
  ASSERT_TRUE(runtime_testing::run_until(context, [&] { return result.done(); }));
  EXPECT_TRUE(result.value().has_value());
}

}  // namespace
}  // namespace qerno::peer
