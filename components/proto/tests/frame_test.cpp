#include "qerno/proto/frame.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#ifndef _WIN32
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#endif
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "qerno/proto/envelope.h"
#include "qerno/runtime_testing/loopback.h"
#include "qerno/runtime_testing/run.h"
#include "test_bytes.h"

namespace qerno::proto {
namespace {

namespace asio = boost::asio;
using proto_testing::Bytes;
using proto_testing::cat;

#ifdef _WIN32
// Windows has no socket pairs: the two ends of a loopback TCP connection.
using Socket = asio::ip::tcp::socket;
void connect_pair(Socket& one, Socket& other) {
  asio::ip::tcp::acceptor acceptor(one.get_executor(), {asio::ip::address_v4::loopback(), 0});
  one.connect(acceptor.local_endpoint());
  acceptor.accept(other);
}
// What a write meets once the peer is gone.
constexpr std::errc kPeerGone = std::errc::connection_reset;
#else
using Socket = asio::local::stream_protocol::socket;
using asio::local::connect_pair;
constexpr std::errc kPeerGone = std::errc::broken_pipe;
#endif

// Two connected sockets on one io_context; `near` is the side under test,
// `far` plays the peer.
class FrameTest : public ::testing::Test {
 protected:
  FrameTest() { connect_pair(near_, far_); }

  // Runs the io_context until every spawned coroutine has finished.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_testing::run(io_, std::move(task));
  }

  // The peer sends raw bytes and then ends its sending direction.
  void far_sends_and_ends(const Bytes& bytes) {
    asio::write(far_, asio::buffer(bytes));
    far_.shutdown(Socket::shutdown_send);
  }

  // Everything the near side wrote, once it ends its sending direction.
  Bytes far_receives_all() {
    near_.shutdown(Socket::shutdown_send);
    Bytes all;
    boost::system::error_code error;
    asio::read(far_, asio::dynamic_buffer(all), error);
    EXPECT_EQ(error, asio::error::eof);
    return all;
  }

  asio::io_context io_;
  Socket near_{io_};
  Socket far_{io_};
};

TEST_F(FrameTest, StreamEndingInsideThePrefixIsACleanEnd) {
  const Bytes prefix = {0x00, 0x00, 0x00, 0x05};
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    SCOPED_TRACE(k);
    Socket near_end(io_), far_end(io_);
    connect_pair(near_end, far_end);
    asio::write(far_end, asio::buffer(prefix.data(), k));
    far_end.shutdown(Socket::shutdown_send);
    const auto result = run(read_frame(near_end));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_FALSE(result->has_value());
  }
}

TEST_F(FrameTest, EmptyFrameIsAnEmptyBodyAndAnEmptyMessage) {
  far_sends_and_ends({0x00, 0x00, 0x00, 0x00});
  const auto result = run(read_frame(near_));
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_TRUE((*result)->empty());
  EXPECT_EQ(decode_message<PeerMessage>(**result).error().message(), "empty message");
}

TEST_F(FrameTest, KeyframeRequestFrameBytesBothWays) {
  const auto envelope = encode_message(peer::KeyframeRequest{}).value();
  const auto written = run(write_frame(near_, envelope));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(far_receives_all(), (Bytes{0x00, 0x00, 0x00, 0x02, 0x01, 0x04}));

  Socket near_end(io_), far_end(io_);
  connect_pair(near_end, far_end);
  asio::write(far_end, asio::buffer(Bytes{0x00, 0x00, 0x00, 0x02, 0x01, 0x04}));
  const auto read = run(read_frame(near_end));
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_TRUE(decode_message<PeerMessage>(**read).value() == PeerMessage(peer::KeyframeRequest{}));
}

TEST_F(FrameTest, CodeModeSignInHelloFrameBothWays) {
  const Bytes frame = {0x00, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00};
  const auto envelope = encode_message(SignInHello{SIGN_IN_VERSION, PairingMode::Code}).value();
  ASSERT_TRUE(run(write_frame(near_, envelope)).has_value());
  EXPECT_EQ(far_receives_all(), frame);

  Socket near_end(io_), far_end(io_);
  connect_pair(near_end, far_end);
  asio::write(far_end, asio::buffer(frame));
  const auto read = run(read_frame(near_end));
  ASSERT_TRUE(read.has_value() && read->has_value());
  const auto hello = decode_message<SignInHello>(**read);
  ASSERT_TRUE(hello.has_value()) << hello.error().message();
  EXPECT_EQ(*hello, (SignInHello{SIGN_IN_VERSION, PairingMode::Code}));
}

TEST_F(FrameTest, FramesBackToBackThenCleanEnd) {
  far_sends_and_ends(
      {0x00, 0x00, 0x00, 0x01, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xBB, 0xCC});
  const Bytes expected[] = {{0xAA}, {}, {0xBB, 0xCC}};
  for (const auto& body : expected) {
    const auto result = run(read_frame(near_));
    ASSERT_TRUE(result.has_value() && result->has_value());
    EXPECT_EQ(**result, body);
  }
  const auto end = run(read_frame(near_));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST_F(FrameTest, FrameArrivingOneByteAtATime) {
  const Bytes frame = {0x00, 0x00, 0x00, 0x03, 0x07, 0x08, 0x09};
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (const std::uint8_t byte : frame) {
          co_await asio::async_write(far_, asio::buffer(&byte, 1), asio::use_awaitable);
          co_await asio::post(io_, asio::use_awaitable);  // let the reader take what is there
        }
      },
      asio::detached);
  const auto result = run(read_frame(near_));
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(**result, (Bytes{0x07, 0x08, 0x09}));
}

TEST_F(FrameTest, StreamEndingInsideTheBodyIsEarlyEof) {
  far_sends_and_ends({0x00, 0x00, 0x00, 0x05, 0x01, 0x02});
  const auto result = run(read_frame(near_));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (ProtoError{ProtoError::Io{make_error_code(StreamError::EarlyEof)}}));
  EXPECT_EQ(result.error().message(), "connection: early eof");
}

TEST_F(FrameTest, LargestFrameIsReadWhole) {
  Bytes body(MAX_FRAME_LEN);
  body.front() = 0x11;
  body.back() = 0x22;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        const auto written = co_await write_frame(far_, body);
        EXPECT_TRUE(written.has_value());
      },
      asio::detached);
  const auto result = run(read_frame(near_));
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ((*result)->size(), MAX_FRAME_LEN);
  EXPECT_TRUE(**result == body);
}

TEST_F(FrameTest, OversizedLengthFailsBeforeReadingTheBody) {
  far_sends_and_ends({0x01, 0x00, 0x00, 0x01, 0x41, 0x42, 0x43});
  const auto result = run(read_frame(near_));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (ProtoError{ProtoError::FrameTooLarge{16777217}}));
  EXPECT_EQ(result.error().message(), "frame of 16777217 bytes is over the 16777216 byte limit");

  // The bytes after the length prefix are still in the stream.
  Bytes rest;
  boost::system::error_code error;
  asio::read(near_, asio::dynamic_buffer(rest), error);
  EXPECT_EQ(rest, (Bytes{0x41, 0x42, 0x43}));
}

// A reader's own, smaller limit: a frame of exactly that length is read, one
// byte more fails before the body is read.
TEST_F(FrameTest, ReaderLimitBelowTheProtocolLimit) {
  far_sends_and_ends({0x00, 0x00, 0x00, 0x03, 0x41, 0x42, 0x43, 0x00, 0x00, 0x00, 0x04, 0x44});
  const auto fits = run(read_frame(near_, 3));
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(**fits, (Bytes{0x41, 0x42, 0x43}));
  const auto over = run(read_frame(near_, 3));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ProtoError::frame_too_large(4, 3));
  Bytes rest;
  boost::system::error_code error;
  asio::read(near_, asio::dynamic_buffer(rest), error);
  EXPECT_EQ(rest, (Bytes{0x44}));
}

// One buffer for many frames: each read leaves exactly the new body in it.
TEST_F(FrameTest, ReadIntoAKeptBufferHoldsEachBodyInTurn) {
  far_sends_and_ends({0x00, 0x00, 0x00, 0x03, 0x41, 0x42, 0x43, 0x00, 0x00, 0x00, 0x01, 0x44, 0x00,
                      0x00, 0x00, 0x00});
  Bytes body{0x99, 0x99, 0x99, 0x99, 0x99};
  for (const Bytes& expected : {Bytes{0x41, 0x42, 0x43}, Bytes{0x44}, Bytes{}}) {
    const auto read = run(read_frame_into(near_, body));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(*read);
    EXPECT_EQ(body, expected);
  }
  const auto end = run(read_frame_into(near_, body));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(*end);
}

// encode_frame gives exactly the bytes write_frame sends.
TEST_F(FrameTest, EncodedFrameIsWhatWriteFrameSends) {
  const Bytes body{0x01, 0x04, 0x09};
  const auto encoded = encode_frame(body);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded, (Bytes{0x00, 0x00, 0x00, 0x03, 0x01, 0x04, 0x09}));
  ASSERT_TRUE(run(write_frame(near_, body)).has_value());
  EXPECT_EQ(far_receives_all(), *encoded);
  EXPECT_EQ(encode_frame(Bytes(MAX_FRAME_LEN + 1)).error(),
            ProtoError::frame_too_large(MAX_FRAME_LEN + 1));
}

TEST_F(FrameTest, OversizedBodyIsNotWrittenAtAll) {
  const Bytes body(MAX_FRAME_LEN + 1);
  const auto result = run(write_frame(near_, body));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (ProtoError{ProtoError::FrameTooLarge{MAX_FRAME_LEN + 1}}));
  EXPECT_TRUE(far_receives_all().empty());
}

TEST_F(FrameTest, WriteToClosedPeerIsIo) {
#ifdef _WIN32
  // TCP buffers what is written after an orderly close; a reset fails it.
  far_.set_option(Socket::linger(true, 0));
#endif
  far_.close();
  const auto result = run(write_frame(near_, Bytes{0x01, 0x04}));
  ASSERT_FALSE(result.has_value());
  const auto* io = result.error().get_if<ProtoError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error, kPeerGone);
  EXPECT_EQ(result.error().message(), "connection: " + io->error.message());
}

TEST_F(FrameTest, ReadErrorOtherThanEndIsIo) {
  // Reading from a socket that was closed on this side fails at once.
  near_.close();
  const auto result = run(read_frame(near_));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<ProtoError::Io>());
}

// A stream that plays a script, for the stream conditions a socket does not
// produce on cue. Each read hands out the next read step's bytes (as many as
// fit; the rest stay for the next read) or that step's error; an empty step
// is a read of zero bytes, and reads past the script see the end of the
// stream. Each write accepts as many bytes as the next write step allows,
// and none once the write steps are used up.
class ScriptedStream {
 public:
  using executor_type = asio::any_io_executor;
  struct ReadStep {
    Bytes bytes;
    boost::system::error_code error = {};
  };

  ScriptedStream(executor_type executor, std::vector<ReadStep> reads,
                 std::vector<std::size_t> writes)
      : executor_(std::move(executor)), reads_(std::move(reads)), writes_(std::move(writes)) {}

  executor_type get_executor() const { return executor_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& targets) {
          boost::system::error_code error = asio::error::eof;
          std::size_t n = 0;
          if (next_read_ < reads_.size()) {
            ReadStep& step = reads_[next_read_];
            error = step.error;
            n = asio::buffer_copy(targets, asio::buffer(step.bytes));
            step.bytes.erase(step.bytes.begin(),
                             step.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            if (step.bytes.empty()) {
              ++next_read_;
            }
          }
          asio::post(executor_, asio::append(std::move(handler), error, n));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& sources) {
          const std::size_t allowed = next_write_ < writes_.size() ? writes_[next_write_++] : 0;
          const std::size_t n = std::min(allowed, asio::buffer_size(sources));
          written_ += n;
          asio::post(executor_, asio::append(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

  std::size_t written() const { return written_; }

 private:
  executor_type executor_;
  std::vector<ReadStep> reads_;
  std::size_t next_read_ = 0;
  std::vector<std::size_t> writes_;
  std::size_t next_write_ = 0;
  std::size_t written_ = 0;
};

// Where the stream stops decides between a clean end and an error: a read
// of zero bytes is the end of the stream, which is clean only before a
// frame's length is complete; any other error is an I/O error even there.
TEST(FrameReadStreamConditions, EndOrError) {
  enum class Outcome { CleanEnd, EarlyEof, Reset };
  const boost::system::error_code reset = asio::error::connection_reset;
  const struct {
    const char* name;
    std::vector<ScriptedStream::ReadStep> reads;
    Outcome outcome;
  } cases[] = {
      {"zero-byte read before the prefix", {{{}}}, Outcome::CleanEnd},
      {"zero-byte read inside the prefix", {{{0x00, 0x00}}, {{}}}, Outcome::CleanEnd},
      {"zero-byte read inside the body",
       {{{0x00, 0x00, 0x00, 0x03, 0x01}}, {{}}},
       Outcome::EarlyEof},
      {"reset before the prefix", {{{}, reset}}, Outcome::Reset},
      {"reset inside the prefix", {{{0x00, 0x00, 0x00}}, {{}, reset}}, Outcome::Reset},
      {"reset inside the body", {{{0x00, 0x00, 0x00, 0x03, 0x01}}, {{}, reset}}, Outcome::Reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedStream stream(io.get_executor(), c.reads, {});
    const auto result = runtime_testing::run(io, read_frame(stream));
    switch (c.outcome) {
      case Outcome::CleanEnd:
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_FALSE(result->has_value());
        break;
      case Outcome::EarlyEof:
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  (ProtoError{ProtoError::Io{make_error_code(StreamError::EarlyEof)}}));
        break;
      case Outcome::Reset: {
        ASSERT_FALSE(result.has_value());
        const auto* io_error = result.error().get_if<ProtoError::Io>();
        ASSERT_NE(io_error, nullptr) << result.error().message();
        EXPECT_EQ(io_error->error, std::errc::connection_reset);
        break;
      }
    }
  }
}

// A stream that stops accepting bytes fails the write rather than having it
// retried for ever, whether none or part of the frame got through.
TEST(FrameWriteStreamConditions, WriteOfZeroBytesIsAnError) {
  const Bytes body = {0x01, 0x04, 0x05, 0x06};
  for (const auto& writes : {std::vector<std::size_t>{}, std::vector<std::size_t>{3, 2}}) {
    SCOPED_TRACE(writes.size());
    asio::io_context io;
    ScriptedStream stream(io.get_executor(), {}, writes);
    const auto result = runtime_testing::run(io, write_frame(stream, body));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              (ProtoError{ProtoError::Io{make_error_code(StreamError::WriteZero)}}));
    EXPECT_EQ(result.error().message(), "connection: failed to write whole buffer");
    std::size_t accepted = 0;
    for (const std::size_t n : writes) {
      accepted += n;
    }
    EXPECT_EQ(stream.written(), accepted);
  }
}

TEST(FrameOverTcp, LoopbackRoundTrip) {
  asio::io_context io;
  auto [client, server] = runtime_testing::tcp_pair(io);

  const auto message = encode_message(ToRelay{to_relay::Connect{123456789}}).value();
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<bool> {
        const auto written = co_await write_frame(client, message);
        const auto read = co_await read_frame(server);
        co_return written.has_value() && read.has_value() && read->has_value() && **read == message;
      },
      asio::use_future);
  io.run();
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace qerno::proto
