#include "wire.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/runtime/timeout.h"

namespace qerno::relay_server::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Time for a last refusal to leave before the connection is closed.
constexpr auto kFarewellLimit = std::chrono::seconds(2);

// proto::read_frame with the server's own, much smaller, size limit (a
// stranger must not make the relay hold 16 MiB per connection), its ends
// sorted the way the server answers them.
asio::awaitable<std::expected<std::optional<Bytes>, ReadEnd>> read_small_frame(tcp::socket& socket,
                                                                               std::size_t limit) {
  auto frame = co_await proto::read_frame(socket, limit);
  if (!frame) {
    co_return std::unexpected(
        frame.error().is<proto::ProtoError::FrameTooLarge>() ? ReadEnd::TooLarge : ReadEnd::Broken);
  }
  co_return std::move(*frame);
}

}  // namespace

Bytes frame_of(const proto::FromRelay& message) {
  auto body = proto::encode_message(message);
  auto frame = body ? proto::encode_frame(*body) : std::unexpected(body.error());
  // Every FromRelay the server makes is far below the frame limit.
  if (!frame) {
    std::abort();
  }
  return std::move(*frame);
}

asio::awaitable<bool> write_all(tcp::socket& socket, const Bytes& bytes) {
  auto [error, written] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return !error && written == bytes.size();
}

asio::awaitable<bool> send(Conn& conn, const proto::FromRelay& message, runtime::Clock& clock,
                           runtime::Clock::time_point deadline) {
  const Bytes bytes = frame_of(message);
  auto done = co_await runtime::with_deadline(clock, deadline, write_all(conn.socket, bytes));
  co_return done.has_value() && *done;
}

asio::awaitable<void> refuse(Conn& conn, proto::RefusalReason reason, runtime::Clock& clock) {
  co_await send(conn, proto::from_relay::Refused{reason}, clock, clock.now() + kFarewellLimit);
  boost::system::error_code ignored;
  conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn.close();
}

asio::awaitable<std::expected<proto::ToRelay, ReadEnd>> read_request(
    Conn& conn, runtime::Clock& clock, runtime::Clock::time_point deadline, std::size_t max_bytes) {
  auto frame =
      co_await runtime::with_deadline(clock, deadline, read_small_frame(conn.socket, max_bytes));
  if (!frame) {
    co_return std::unexpected(ReadEnd::TimedOut);
  }
  if (!*frame) {
    co_return std::unexpected(frame->error());
  }
  if (!**frame) {
    co_return std::unexpected(ReadEnd::Closed);
  }
  auto message = proto::decode_message<proto::ToRelay>(***frame);
  if (!message) {
    co_return std::unexpected(ReadEnd::Undecodable);
  }
  co_return std::move(*message);
}

asio::awaitable<void> end_after(Conn& conn, ReadEnd end, runtime::Clock& clock) {
  if (end == ReadEnd::TooLarge || end == ReadEnd::Undecodable) {
    co_await refuse(conn, proto::RefusalReason::Protocol, clock);
  }
  conn.close();
}

}  // namespace qerno::relay_server::detail
