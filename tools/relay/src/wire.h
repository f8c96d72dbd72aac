// The relay server's wire helpers: one accepted connection (Conn) and what
// every exchange does on it: send a message under a deadline, refuse as the
// last word, read one request. Coroutines on the server's executor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qerno/proto/relay_message.h"
#include "qerno/relay_server/server.h"
#include "qerno/runtime/clock.h"

namespace qerno::relay_server::detail {

using Bytes = std::vector<std::uint8_t>;

// One accepted TCP connection. Owned by the task serving it, or by the
// pending ticket while a viewer waits for its host. It counts itself among
// the server's open connections while it lives.
struct Conn {
  Conn(boost::asio::ip::tcp::socket s, std::weak_ptr<RelayServer::State> owner);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::address peer;
  std::weak_ptr<RelayServer::State> owner;
};

// Why reading a request ended without one.
enum class ReadEnd { Closed, TimedOut, Broken, TooLarge, Undecodable };

// The whole frame of a message the server sends.
Bytes frame_of(const proto::FromRelay& message);

// Writes all of `bytes`; false on any error.
boost::asio::awaitable<bool> write_all(boost::asio::ip::tcp::socket& socket, const Bytes& bytes);

// Sends `message`, giving up (false) at `deadline`.
boost::asio::awaitable<bool> send(Conn& conn, const proto::FromRelay& message,
                                  runtime::Clock& clock, runtime::Clock::time_point deadline);

// A refusal as the last word on a connection: sent with a short limit of its
// own, then the connection is closed.
boost::asio::awaitable<void> refuse(Conn& conn, proto::RefusalReason reason, runtime::Clock& clock);

// Reads one request of at most `max_bytes` by `deadline`.
boost::asio::awaitable<std::expected<proto::ToRelay, ReadEnd>> read_request(
    Conn& conn, runtime::Clock& clock, runtime::Clock::time_point deadline, std::size_t max_bytes);

// Ends a connection whose read failed: a broken request is refused as a
// protocol error, silence and hang-ups are simply closed.
boost::asio::awaitable<void> end_after(Conn& conn, ReadEnd end, runtime::Clock& clock);

}  // namespace qerno::relay_server::detail
