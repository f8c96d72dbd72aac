// Feeds one input to every decoder of the wire protocol:
//  - as a frame body, to decode_message of each enveloped message type; what
//    decodes must re-encode, never longer than the input, and decode equal;
//  - as a byte stream, to read_frame until the stream ends or fails; each
//    frame's body goes through the decoders above, and writing the body again
//    with write_frame must give back exactly the bytes the frame came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"

namespace {

namespace asio = boost::asio;
using qerno::proto::ProtoError;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// An in-memory byte stream that hands out at most `chunk` bytes per read, so
// frames arrive in pieces as they do from a socket, and records what is
// written to it.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type executor, std::span<const std::uint8_t> input, std::size_t chunk)
      : executor_(std::move(executor)), input_(input), chunk_(chunk) {}

  executor_type get_executor() const { return executor_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& targets) {
          boost::system::error_code error;
          std::size_t n = 0;
          if (position_ == input_.size()) {
            error = asio::error::eof;
          } else {
            const auto available =
                input_.subspan(position_, std::min(chunk_, input_.size() - position_));
            n = asio::buffer_copy(targets, asio::buffer(available.data(), available.size()));
            position_ += n;
          }
          asio::post(executor_, asio::append(std::move(handler), error, n));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& sources) {
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(sources);
               it != asio::buffer_sequence_end(sources) && n < chunk_; ++it) {
            const auto* bytes = static_cast<const std::uint8_t*>(it->data());
            const std::size_t take = std::min(chunk_ - n, it->size());
            written_.insert(written_.end(), bytes, bytes + take);
            n += take;
          }
          asio::post(executor_, asio::append(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

  std::size_t position() const { return position_; }
  const std::vector<std::uint8_t>& written() const { return written_; }

 private:
  executor_type executor_;
  std::span<const std::uint8_t> input_;
  std::size_t chunk_;
  std::size_t position_ = 0;
  std::vector<std::uint8_t> written_;
};

template <class Message>
void decode_and_round_trip(std::span<const std::uint8_t> body) {
  const auto decoded = qerno::proto::decode_message<Message>(body);
  if (!decoded) {
    check(!decoded.error().message().empty());
    return;
  }
  // Encoders write the shortest forms, so re-encoding never grows.
  const auto encoded = qerno::proto::encode_message(*decoded);
  check(encoded.has_value());
  check(encoded->size() <= body.size());
  const auto again = qerno::proto::decode_message<Message>(*encoded);
  check(again.has_value());
  check(*again == *decoded);
}

void decode_all(std::span<const std::uint8_t> body) {
  decode_and_round_trip<qerno::proto::PeerMessage>(body);
  decode_and_round_trip<qerno::proto::ToRelay>(body);
  decode_and_round_trip<qerno::proto::FromRelay>(body);
  decode_and_round_trip<qerno::proto::SignInHello>(body);
  decode_and_round_trip<qerno::proto::SaltMessage>(body);
}

asio::awaitable<void> read_all_frames(MemoryStream& stream, std::span<const std::uint8_t> input) {
  std::size_t frame_start = 0;
  for (;;) {
    const auto frame = co_await qerno::proto::read_frame(stream);
    if (!frame) {
      check(frame.error().is<ProtoError::FrameTooLarge>() || frame.error().is<ProtoError::Io>());
      co_return;
    }
    if (!frame->has_value()) {
      co_return;
    }
    const auto& body = **frame;
    check(body.size() <= qerno::proto::MAX_FRAME_LEN);
    decode_all(body);

    // Writing the body again reproduces the frame byte for byte.
    const std::size_t before = stream.written().size();
    const auto written = co_await qerno::proto::write_frame(stream, body);
    check(written.has_value());
    const auto source = input.subspan(frame_start, stream.position() - frame_start);
    const auto& out = stream.written();
    check(out.size() - before == source.size());
    check(std::equal(source.begin(), source.end(),
                     out.begin() + static_cast<std::ptrdiff_t>(before)));
    frame_start = stream.position();
  }
}

// The stream handed to read_frame stops before the first length prefix that
// asks for more than kBodyCap bytes (more than a fuzz input holds) yet stays within the frame
// limit: reading such a frame allocates the whole body first, which would spend the run on
// zero-filling megabytes (the unit tests read a frame of the full size).
constexpr std::size_t kBodyCap = 1 << 13;

std::span<const std::uint8_t> stream_part(std::span<const std::uint8_t> input) {
  std::size_t at = 0;
  while (input.size() - at >= qerno::proto::kFramePrefixBytes) {
    const std::size_t length = (std::size_t{input[at]} << 24) | (std::size_t{input[at + 1]} << 16) |
                               (std::size_t{input[at + 2]} << 8) | std::size_t{input[at + 3]};
    if (length > kBodyCap && length <= qerno::proto::MAX_FRAME_LEN) {
      return input.first(at);
    }
    at += qerno::proto::kFramePrefixBytes + length;
    if (at > input.size()) {
      break;
    }
  }
  return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  decode_all(input);

  static asio::io_context io;
  io.restart();
  const auto part = stream_part(input);
  MemoryStream stream(io.get_executor(), part, size % 7 + 1);
  asio::co_spawn(io, read_all_frames(stream, part), asio::detached);
  io.run();
  return 0;
}
