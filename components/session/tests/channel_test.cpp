/*
 * Tests how sealed records pass from a ChannelWriter to a ChannelReader, which must agree on a key
 * and a running record number. The first fixture tests the reader alone, on frames sealed here
 * with libsodium, so a mistake shared by writer and reader can't hide. The second joins the two by
 * an in-memory pipe and also holds the writer's bytes against such frames. In both, each step is
 * run to its end on the fixture's io_context before the next begins. The last test instead runs
 * both directions over TCP on two threads.
 */
#include "qerno/session/channel.h"
#include "qerno/runtime/transport.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/runtime_testing/loopback.h"
#include "qerno/runtime_testing/run.h"
#include "qerno/session/memory_transport.h"
#include "session_test_support.h"

namespace qerno::session {
namespace {

namespace asio = boost::asio;
using proto::PeerMessage;
using runtime_testing::run;

using ReceiveResult = std::expected<std::optional<PeerMessage>, SessionError>;
using SendResult = std::expected<void, SessionError>;

// The key is one byte repeated, so a small number names a key and two different numbers give two
// different keys.
SecretKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  bytes.fill(fill);
  return SecretKey(bytes);
}

// A Close can carry a reason of any length, which lets tests hit an exact envelope size.
PeerMessage close_with(std::size_t reason_bytes) {
  return proto::peer::Close{std::string(reason_bytes, 'r')};
}

// The frame of one record, sealed with libsodium directly.
std::vector<std::uint8_t> seal_frame(std::uint8_t key_fill, std::uint64_t number,
                                     std::span<const std::uint8_t> plain) {
  const SecretKey key = key_of(key_fill);
  const auto body = session_testing::seal_body(key.bytes(), number, plain);
  const auto length = static_cast<std::uint32_t>(body.size());
  // The prefix is the body length in big-endian order, tag included and the prefix itself left
  // out. A body of 300 bytes gets 0, 0, 1, 44.
  std::vector<std::uint8_t> frame = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

std::vector<std::uint8_t> seal_message(std::uint8_t key_fill, std::uint64_t number,
                                       const PeerMessage& message) {
  // The message must be one that encodes, since the result is dereferenced at once.
  return seal_frame(key_fill, number, *proto::encode_message(message));
}

// A reader on one end of an in-memory pipe; the test writes raw bytes into
// the other end.
class ChannelReaderTest : public testing::Test {
 protected:
  // The reader starts at number 5 under key 7, so a frame has to be sealed with exactly these to
  // open. A start other than 0 also shows that the given number is used.
  ChannelReaderTest() {
    auto [reader_end, test_end] = make_memory_transport_pair(context.get_executor());
    feed = test_end;
    reader.emplace(reader_end, key_of(7), 5);
  }

  // The bytes are copied into a coroutine parameter, so they live in its frame until async_write
  // has finished with them.
  void write_raw(std::span<const std::uint8_t> bytes) {
    run(context,
        [](std::shared_ptr<runtime::Transport> end,
           std::vector<std::uint8_t> data) -> asio::awaitable<int> {
          co_await asio::async_write(*end, asio::buffer(data), asio::use_awaitable);
          co_return 0;
        }(feed, {bytes.begin(), bytes.end()}));
  }

  ReceiveResult receive() { return run(context, reader->receive_record()); }

  asio::io_context context;
  std::shared_ptr<runtime::Transport> feed;
  std::optional<ChannelReader> reader;
};

TEST(RecordNonceTest, IsTheNumberBigEndianAfterFourZeroBytes) {
  EXPECT_EQ(record_nonce(1), (RecordNonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // 2^32 sets byte 7, which a number cut to 32 bits would leave at zero.
  EXPECT_EQ(record_nonce(std::uint64_t{1} << 32),
            (RecordNonce{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(record_nonce(0x0102030405060708), (RecordNonce{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ChannelReaderTest, OpensARecordSealedWithItsKeyAndNumber) {
  const PeerMessage ack = proto::peer::Ack{300};
  write_raw(seal_message(7, 5, ack));
  const auto received = receive();
  ASSERT_TRUE(received.has_value()) << received.error().message();
  EXPECT_EQ(*received, ack);
  EXPECT_EQ(reader->counter(), 6u);
}

TEST_F(ChannelReaderTest, RefusesARecordUnderAnotherNumberOrKey) {
  // Number 4 stands for a record repeated, 6 for one skipped, and 8 is a wrong key. The frame
  // doesn't carry its number, so the reader can only try the one it expects, and all three end in
  // the same Decrypt error.
  for (const auto& frame : {seal_message(7, 4, proto::peer::KeyframeRequest{}),
                            seal_message(7, 6, proto::peer::KeyframeRequest{}),
                            seal_message(8, 5, proto::peer::KeyframeRequest{})}) {
    // Each case gets its own pipe and reader, back at number 5, so what an earlier refusal left
    // behind can't decide the outcome.
    auto [reader_end, test_end] = make_memory_transport_pair(context.get_executor());
    feed = test_end;
    reader.emplace(reader_end, key_of(7), 5);
    write_raw(frame);
    const auto received = receive();
    ASSERT_FALSE(received.has_value());
    EXPECT_TRUE(received.error().is<SessionError::Decrypt>());
    EXPECT_EQ(received.error().message(), "a record failed to decrypt");
  }
}

TEST_F(ChannelReaderTest, RefusesARecordWithAnyBitFlipped) {
  const auto good = seal_message(7, 5, proto::peer::Close{"closed by viewer"});
  // Starts past the four prefix bytes, since a change there would alter the length to read and not
  // the sealed content. The step of 5 samples bytes 4, 9, 14 and so on, flipping one bit in each.
  for (std::size_t byte = 4; byte < good.size(); byte += 5) {
    auto [reader_end, test_end] = make_memory_transport_pair(context.get_executor());
    feed = test_end;
    reader.emplace(reader_end, key_of(7), 5);
    auto bad = good;
    bad[byte] ^= 0x10;
    write_raw(bad);
    const auto received = receive();
    ASSERT_FALSE(received.has_value()) << "byte " << byte;
    EXPECT_TRUE(received.error().is<SessionError::Decrypt>()) << "byte " << byte;
  }
}

TEST_F(ChannelReaderTest, RefusesABodyShorterThanTheTag) {
  // The prefix announces 15 bytes and 15 follow, so the stream is well formed and only the missing
  // room for a tag is at fault. Subtracting the tag size from such a length would wrap around if
  // it weren't checked first.
  write_raw(
      std::vector<std::uint8_t>{0, 0, 0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  const auto received = receive();
  ASSERT_FALSE(received.has_value());
  EXPECT_TRUE(received.error().is<SessionError::Decrypt>());
}

TEST_F(ChannelReaderTest, ReportsAnUndecodableMessageAsProto) {
  // Sealed with the right key and number, so the record opens and only the decoding of its content
  // can fail.
  write_raw(seal_frame(7, 5, std::vector<std::uint8_t>{1, 0x0B}));  // no variant 11
  const auto received = receive();
  ASSERT_FALSE(received.has_value());
  ASSERT_TRUE(received.error().is<SessionError::Proto>());
  EXPECT_TRUE(
      received.error().get_if<SessionError::Proto>()->error.is<proto::ProtoError::Malformed>());
  EXPECT_EQ(reader->counter(), 6u);  // the record itself was authentic
}

TEST_F(ChannelReaderTest, EndsCleanlyBetweenRecordsAndInsideALengthPrefix) {
  const auto frame = seal_message(7, 5, proto::peer::KeyframeRequest{});
  // After one whole record the stream stops 0, 1, 2 or 3 bytes into the next prefix. All four
  // count as a normal end, as no further record had been announced yet.
  for (std::size_t prefix_bytes = 0; prefix_bytes < 4; ++prefix_bytes) {
    auto [reader_end, test_end] = make_memory_transport_pair(context.get_executor());
    feed = test_end;
    reader.emplace(reader_end, key_of(7), 5);
    write_raw(frame);
    write_raw(std::span(frame).first(prefix_bytes));
    feed->close();
    ASSERT_TRUE(receive().has_value());
    const auto end = receive();
    // The result has three states: an error, a message, or a value holding an empty optional,
    // which means the stream ended. Hence the outer check passes while the inner one is false.
    ASSERT_TRUE(end.has_value()) << prefix_bytes << ": " << end.error().message();
    EXPECT_FALSE(end->has_value());
  }
}

TEST_F(ChannelReaderTest, StreamEndingInsideABodyIsProto) {
  const auto frame = seal_message(7, 5, proto::peer::KeyframeRequest{});
  // The prefix arrived and promises one byte more than follows. That has to be an error, or a
  // record cut short would look like a normal end.
  write_raw(std::span(frame).first(frame.size() - 1));
  feed->close();
  const auto received = receive();
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().message(), "connection: early eof");
}

// Messages whose envelopes are one byte under one piece, one piece, one
// byte over, and three pieces and a part: a record of several pieces (and
// the pieces' edges) as a record is sealed whole.
std::vector<PeerMessage> messages_around_pieces() {
  std::vector<PeerMessage> messages;
  // Everything in the envelope besides the reason, measured on one sample. It holds for the other
  // sizes only while their length field is as wide as the sample's, which the check in the loop
  // confirms for each message.
  const std::size_t overhead =
      proto::encode_message(close_with(kRecordPieceBytes))->size() - kRecordPieceBytes;
  for (const std::size_t plain : {kRecordPieceBytes - 1, kRecordPieceBytes, kRecordPieceBytes + 1,
                                  3 * kRecordPieceBytes + 17}) {
    messages.push_back(close_with(plain - overhead));
    EXPECT_EQ(proto::encode_message(messages.back())->size(), plain);
  }
  return messages;
}

TEST_F(ChannelReaderTest, OpensRecordsOfSeveralPiecesSealedWhole) {
  for (const auto& message : messages_around_pieces()) {
    // One reader opens all four records, so each is sealed with the number the reader has reached:
    // 5, 6, 7, then 8.
    const std::uint64_t number = reader->counter();
    write_raw(seal_message(7, number, message));
    const auto received = receive();
    ASSERT_TRUE(received.has_value()) << received.error().message();
    EXPECT_TRUE(*received == message);
    EXPECT_EQ(reader->counter(), number + 1);
  }
}

TEST_F(ChannelReaderTest, RefusesARecordOfSeveralPiecesWithAByteChangedInAnyPiece) {
  const auto good = seal_message(7, 5, messages_around_pieces().back());
  const std::size_t body = proto::kFramePrefixBytes;
  // The places are the first and last byte of the first piece, the first byte of the second, one
  // inside the third, the last byte of ciphertext and the last byte of the tag. Errors at a
  // piece's edge or in the short final piece would show here.
  for (const std::size_t at :
       {body, body + kRecordPieceBytes - 1, body + kRecordPieceBytes,
        body + 2 * kRecordPieceBytes + 100, good.size() - kRecordTagBytes - 1, good.size() - 1}) {
    auto [reader_end, test_end] = make_memory_transport_pair(context.get_executor());
    feed = test_end;
    reader.emplace(reader_end, key_of(7), 5);
    auto bad = good;
    bad[at] ^= 0x01;
    write_raw(bad);
    const auto received = receive();
    ASSERT_FALSE(received.has_value()) << "byte " << at;
    EXPECT_TRUE(received.error().is<SessionError::Decrypt>()) << "byte " << at;
    // A refused record doesn't use up its number, unlike one that opens but can't be decoded.
    EXPECT_EQ(reader->counter(), 5u);
  }
}

TEST_F(ChannelReaderTest, StreamEndingInsideALaterPieceIsProto) {
  const auto frame = seal_message(7, 5, messages_around_pieces().back());
  // The first piece arrives whole and the second stops after 10 bytes. Nothing of the message may
  // be handed out, because the tag that vouches for it comes at the very end.
  write_raw(std::span(frame).first(proto::kFramePrefixBytes + kRecordPieceBytes + 10));
  feed->close();
  const auto received = receive();
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().message(), "connection: early eof");
}

TEST_F(ChannelReaderTest, RefusesToGoPastTheLastNumber) {
  auto [reader_end, test_end] = make_memory_transport_pair(context.get_executor());
  feed = test_end;
  reader.emplace(reader_end, key_of(7), kRecordCounterLimit);
  // The frame is sealed correctly for this number, so the refusal comes from the limit alone.
  // Without a limit the number could wrap and a nonce would be used twice under one key.
  write_raw(seal_message(7, kRecordCounterLimit, proto::peer::KeyframeRequest{}));
  const auto received = receive();
  ASSERT_FALSE(received.has_value());
  EXPECT_TRUE(received.error().is<SessionError::TooManyRecords>());
  EXPECT_EQ(received.error().message(), "too many records on one key");
}

// A writer and a reader joined by an in-memory pipe.
class ChannelPairTest : public testing::Test {
 protected:
  // Both halves use key 3 and start at number 1; if either differed, no record would open. far_end
  // is the same pipe end the reader holds, so a test can take raw frames from it or close it, and
  // a frame taken that way no longer reaches the reader.
  ChannelPairTest() {
    auto [a, b] = make_memory_transport_pair(context.get_executor());
    far_end = b;
    writer.emplace(a, key_of(3), 1);
    reader.emplace(b, key_of(3), 1);
  }

  SendResult send(const PeerMessage& message) { return run(context, writer->send_record(message)); }
  ReceiveResult receive() { return run(context, reader->receive_record()); }

  asio::io_context context;
  std::shared_ptr<runtime::Transport> far_end;
  std::optional<ChannelWriter> writer;
  std::optional<ChannelReader> reader;
};

TEST_F(ChannelPairTest, WritesTheWireFormat) {
  const PeerMessage message = proto::peer::Permissions{true, false};
  ASSERT_TRUE(send(message).has_value());
  // Reads past the ChannelReader to get the sealed body itself. read_frame drops the length
  // prefix, which is why the expected frame is compared from its fifth byte.
  const auto frame = run(context, proto::read_frame(*far_end));
  ASSERT_TRUE(frame && *frame);
  const auto expected = seal_message(3, 1, message);
  EXPECT_EQ(**frame, std::vector<std::uint8_t>(expected.begin() + 4, expected.end()));
  EXPECT_EQ(writer->counter(), 2u);
}

TEST_F(ChannelPairTest, WritesARecordOfSeveralPiecesAsARecordSealedWhole) {
  for (const auto& message : messages_around_pieces()) {
    // Read before sending, because send_record moves the counter on.
    const std::uint64_t number = writer->counter();
    ASSERT_TRUE(send(message).has_value());
    const auto frame = run(context, proto::read_frame(*far_end));
    ASSERT_TRUE(frame && *frame);
    const auto expected = seal_message(3, number, message);
    EXPECT_TRUE(**frame == std::vector<std::uint8_t>(expected.begin() + 4, expected.end()));
  }
}

// Takes every write whole, at once, and keeps the size of each.
class WriteLog final : public runtime::Transport {
 public:
  explicit WriteLog(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  executor_type get_executor() override { return executor_; }
  void close() override {}
  std::vector<std::size_t> writes;

 protected:
  void start_read_some(asio::mutable_buffer, IoHandler handler) override {
    // The handler is posted and not called directly, as Asio expects that an asynchronous
    // operation doesn't complete inside the call that starts it.
    asio::post(executor_,
               [h = std::move(handler)]() mutable { std::move(h)(asio::error::eof, 0); });
  }
  void start_write_some(const WriteBuffers& buffers, IoHandler handler) override {
    const std::size_t size = asio::buffer_size(buffers);
    // The full size is reported back as written, so the caller has no remainder to send again and
    // each entry stands for one write it asked for.
    writes.push_back(size);
    asio::post(executor_, [h = std::move(handler), size]() mutable {
      std::move(h)(boost::system::error_code(), size);
    });
  }

 private:
  asio::any_io_executor executor_;
};

// A piece leaves as soon as it is sealed, while later pieces are not yet:
// the peer starts on a large record before its sender has sealed it all.
TEST_F(ChannelPairTest, ARecordOfSeveralPiecesLeavesAPieceAtATime) {
  auto log = std::make_shared<WriteLog>(context.get_executor());
  // Replaces the fixture's writer; the reader takes no part in this test.
  writer.emplace(log, key_of(3), 1);
  const PeerMessage message = messages_around_pieces().back();  // 3 pieces and a part
  ASSERT_TRUE(send(message).has_value());
  const std::size_t sealed = proto::encode_message(message)->size() + kRecordTagBytes;
  // The prefix travels with the first piece, and the tag with the last part. With 3 pieces and 17
  // bytes of plaintext, the fourth write is 17 bytes plus the tag.
  EXPECT_EQ(log->writes, (std::vector<std::size_t>{proto::kFramePrefixBytes + kRecordPieceBytes,
                                                   kRecordPieceBytes, kRecordPieceBytes,
                                                   sealed - 3 * kRecordPieceBytes}));
}

TEST_F(ChannelPairTest, CarriesRecordsOfEverySizeUpToTheFrameLimit) {
  // Close{reason} envelopes to reason + 6 bytes once the length needs a
  // four-byte varint; smaller ones are checked too.
  const std::vector<std::size_t> sizes = {0, 1, 100, 65536, 1 << 20, kMaxRecordPlaintextBytes - 6};
  // All sizes go through the same writer and reader, so each record also proves that the one
  // before left both in step. The last size fills a record to exactly kMaxRecordPlaintextBytes.
  for (const std::size_t size : sizes) {
    const PeerMessage message = close_with(size);
    const auto sent = send(message);
    ASSERT_TRUE(sent.has_value()) << size << ": " << sent.error().message();
    const auto received = receive();
    ASSERT_TRUE(received.has_value()) << size << ": " << received.error().message();
    ASSERT_TRUE(received->has_value());
    EXPECT_TRUE(**received == message) << size;
  }
  // Six records from number 1 leave both counters at 7.
  EXPECT_EQ(writer->counter(), 1 + sizes.size());
  EXPECT_EQ(reader->counter(), 1 + sizes.size());
}

TEST_F(ChannelPairTest, SealedRecordOverTheFrameLimitFailsAfterTakingItsNumber) {
  // The reason is 5 bytes short of the limit and the envelope adds 6, so the plaintext is one byte
  // too long. It still encodes, and only the added tag takes it to 16777217 bytes.
  ASSERT_EQ(proto::encode_message(close_with(kMaxRecordPlaintextBytes - 5))->size(),
            kMaxRecordPlaintextBytes + 1);
  const auto sent = send(close_with(kMaxRecordPlaintextBytes - 5));
  ASSERT_FALSE(sent.has_value());
  ASSERT_TRUE(sent.error().is<SessionError::Proto>());
  EXPECT_EQ(sent.error().message(), "frame of 16777217 bytes is over the 16777216 byte limit");
  // The number stays spent although the send failed, so it can't serve for another record.
  EXPECT_EQ(writer->counter(), 2u);
}

TEST_F(ChannelPairTest, MessageOverTheFrameLimitFailsBeforeTakingANumber) {
  // Gives the same error text as the test above, but here the envelope alone is too long, so
  // encoding refuses it before any number is taken.
  const auto sent = send(close_with(proto::MAX_FRAME_LEN - 5));  // envelope 16777217
  ASSERT_FALSE(sent.has_value());
  ASSERT_TRUE(sent.error().is<SessionError::Proto>());
  EXPECT_EQ(sent.error().message(), "frame of 16777217 bytes is over the 16777216 byte limit");
  EXPECT_EQ(writer->counter(), 1u);
}

TEST_F(ChannelPairTest, LimitedReaderTakesRecordsUpToItsLimitAndRefusesALongerOne) {
  constexpr std::size_t kLimit = 1000;
  // The limit applies to the sealed body: the tag counts, the four prefix bytes don't.
  reader->limit_record_size(kLimit);
  // Close{reason} envelopes to reason + 4 bytes while the length fits two
  // varint bytes; sealing adds the tag.
  const std::size_t fits = kLimit - kRecordTagBytes - 4;
  ASSERT_EQ(proto::encode_message(close_with(fits))->size() + kRecordTagBytes, kLimit);
  ASSERT_TRUE(send(close_with(fits)).has_value());
  const auto taken = receive();
  ASSERT_TRUE(taken.has_value() && taken->has_value()) << taken.error().message();
  EXPECT_TRUE(**taken == close_with(fits));

  // One more byte of reason makes a body of 1001 bytes. The writer has no such limit and sends it,
  // so the refusal is the reader's.
  ASSERT_TRUE(send(close_with(fits + 1)).has_value());
  const auto refused = receive();
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is<SessionError::Proto>());
  EXPECT_EQ(refused.error().message(), "frame of 1001 bytes is over the 1000 byte limit");
}

TEST_F(ChannelPairTest, WriterAtTheLastNumberSendsNothing) {
  auto [a, b] = make_memory_transport_pair(context.get_executor());
  writer.emplace(a, key_of(3), kRecordCounterLimit);
  reader.emplace(b, key_of(3), kRecordCounterLimit);
  const auto sent = send(proto::peer::KeyframeRequest{});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().is<SessionError::TooManyRecords>());
  // The counter stays put, so a second attempt would meet the same refusal and not wrap to a used
  // number.
  EXPECT_EQ(writer->counter(), kRecordCounterLimit);
  a->close();
  // This reader stands at the limit too. A whole record would have given TooManyRecords, as in
  // RefusesToGoPastTheLastNumber, so a plain end shows that none came.
  const auto received = receive();
  ASSERT_TRUE(received.has_value());
  EXPECT_FALSE(received->has_value());  // not a byte was written
}

TEST_F(ChannelPairTest, WriteToAClosedPeerIsProto) {
  // Closes the far end, then drops both of the fixture's references to it, the reader's and its
  // own.
  far_end->close();
  reader.reset();
  far_end.reset();
  const auto sent = send(proto::peer::KeyframeRequest{});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().is<SessionError::Proto>());
}

// Both directions of a TCP channel at once, each half driven by its own
// coroutine, with the io_context run by two threads.
TEST(ChannelConcurrencyTest, HalvesWorkFromTwoThreadsAtOnce) {
  asio::io_context context;
  auto [left, right] = runtime_testing::tcp_pair(context);
  auto left_transport = runtime::make_tcp_transport(std::move(left));
  auto right_transport = runtime::make_tcp_transport(std::move(right));
  // The keys are crossed: what a writes under key 1, b reads under key 1, and key 2 serves the
  // other way. Both halves of a channel share one transport, and once the local pointers are reset
  // the halves hold it between them.
  SecureChannel a{ChannelWriter(left_transport, key_of(1)),
                  ChannelReader(left_transport, key_of(2))};
  SecureChannel b{ChannelWriter(right_transport, key_of(2)),
                  ChannelReader(right_transport, key_of(1))};
  left_transport.reset();
  right_transport.reset();

  constexpr std::uint64_t kRecords = 300;
  // Atomic because the four coroutines run on two threads and can fail at the same time.
  std::atomic<int> failures{0};
  // The coroutine reaches failures through the lambda object, so the lambda must outlive it. It
  // does, as a local that lasts until after both threads are done.
  const auto send_all = [&](ChannelWriter& writer) -> asio::awaitable<void> {
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      // The lengths run 0, 37, 74 up to 4995 and then wrap to 32 at i = 136. No two of the 300 are
      // equal, so the receiver notices a lost, repeated or swapped record by its length alone.
      const PeerMessage message = proto::peer::Close{std::string(i * 37 % 5000, 'x')};
      if (!(co_await writer.send_record(message))) {
        // Counts the failure and goes on, since a gtest ASSERT returns from the function with a
        // plain return, which a coroutine can't contain.
        ++failures;
      }
    }
  };
  const auto receive_all = [&](ChannelReader& reader) -> asio::awaitable<void> {
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      const auto received = co_await reader.receive_record();
      // The order matters: an error and an end of stream are ruled out before the message is read.
      // A message of another type makes std::get throw, which ends up in rethrow.
      if (!received || !*received ||
          std::get<proto::peer::Close>(**received).reason.size() != i * 37 % 5000) {
        ++failures;
      }
    }
  };
  // co_spawn passes a coroutine's exception to this handler, and throwing it again lets it leave
  // context.run instead of going unnoticed.
  const auto rethrow = [](std::exception_ptr error) {
    if (error) {
      std::rethrow_exception(error);
    }
  };
  asio::co_spawn(context, send_all(a.writer), rethrow);
  asio::co_spawn(context, send_all(b.writer), rethrow);
  asio::co_spawn(context, receive_all(a.reader), rethrow);
  asio::co_spawn(context, receive_all(b.reader), rethrow);
  // Starts only after all four coroutines are queued, because run returns at once when there is no
  // work.
  std::thread helper([&] { context.run(); });
  context.run();
  // The counters aren't atomic here, so they are read only once the helper has finished.
  helper.join();
  EXPECT_EQ(failures.load(), 0);
  // No starting number was given, so the halves count from 0 and end at 300.
  EXPECT_EQ(a.writer.counter(), kRecords);
  EXPECT_EQ(b.reader.counter(), kRecords);
}

}  // namespace
}  // namespace qerno::session
