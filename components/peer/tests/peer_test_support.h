// Connected channels and small helpers for driving coroutines in the peer
// tests: one io_context run from the test thread, a ManualClock for every
// time limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "qerno/runtime/transport.h"
#include "qerno/session/channel.h"

namespace qerno::peer::test {

// Two halves of a connection, each with the matching channel: what one side
// writes the other reads. `*_transport` is a spare share of each end, so a
// test can cut the connection or write raw bytes.
struct ChannelPair {
  session::SecureChannel ours;
  session::SecureChannel theirs;
  std::shared_ptr<runtime::Transport> our_transport;
  std::shared_ptr<runtime::Transport> their_transport;
};

// Channels over the in-memory pipe.
ChannelPair memory_channels(boost::asio::io_context& context);
// Channels over a loopback TCP connection. `small_buffers` shrinks both
// sockets' kernel buffers so that a peer that does not read soon stalls a
// writer.
ChannelPair tcp_channels(boost::asio::io_context& context, bool small_buffers = false);
// Channels over a loopback TCP connection whose two ends complete on
// different executors (for a session on a multi-threaded runtime).
ChannelPair tcp_channels_on(boost::asio::any_io_executor ours, boost::asio::any_io_executor theirs);

// A connection whose reads and writes never complete until they are
// cancelled (a peer, or a relay, that has stopped reading and writing).
// Cancelled operations end with operation_aborted.
// With `broken_writes`, every write fails at once with broken_pipe instead.
std::shared_ptr<runtime::Transport> stalling_transport(boost::asio::io_context& context,
                                                       bool broken_writes = false);

// A channel over `transport` with the keys of ChannelPair::ours.
session::SecureChannel channel_over(std::shared_ptr<runtime::Transport> transport);

// Runs `context` until `done()` holds, for at most `limit` of real time (a
// guard against a hang, not a timer under test). Returns done().
bool run_until(boost::asio::io_context& context, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Writes raw bytes to `transport`, running `context` until they are out.
void write_raw(boost::asio::io_context& context, runtime::Transport& transport,
               std::span<const std::uint8_t> bytes);

// Runs every handler that is ready now, without waiting for I/O.
void settle(boost::asio::io_context& context);

// A coroutine started on `context` whose result lands in `result`.
template <class T>
struct Started {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  bool done() const { return result->has_value(); }
  T& value() { return **result; }
};

template <class T>
Started<T> start(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  Started<T> started;
  auto body = [result = started.result,
               task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
    result->emplace(co_await std::move(task));
  };
  boost::asio::co_spawn(context, std::move(body), [](const std::exception_ptr& error) {
    if (error) {
      std::rethrow_exception(error);
    }
  });
  return started;
}

}  // namespace qerno::peer::test
