// Connected channels for the peer tests, each run on one io_context from the
// test thread (see qerno/runtime_testing/run.h), a ManualClock for every
// time limit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "qerno/runtime/transport.h"
#include "qerno/runtime_testing/run.h"
#include "qerno/session/channel.h"

namespace qerno::peer_testing {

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

// Writes raw bytes to `transport`, running `context` until they are out.
// Throws std::runtime_error when they are not out within `limit`.
void write_raw(boost::asio::io_context& context, runtime::Transport& transport,
               std::span<const std::uint8_t> bytes,
               std::chrono::milliseconds limit = runtime_testing::kHangLimit);

}  // namespace qerno::peer_testing
