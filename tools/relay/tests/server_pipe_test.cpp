// A host and a viewer paired through the relay: the bytes piped both ways,
// and how the session ends however either side goes.
#include "qerno/relay_server/server.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qerno/relay/client.h"

#include "server_fixture.h"

namespace qerno::relay_server {
namespace {

using namespace server_testing;

asio::awaitable<std::vector<std::uint8_t>> read_exactly(tcp::socket& socket, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  auto [error, read] =
      co_await asio::async_read(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  out.resize(read);
  co_return out;
}

asio::awaitable<bool> write_text(tcp::socket& socket, std::string text) {
  auto [error, n] =
      co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

// True when the peer ended its sending side (read gives end of stream).
asio::awaitable<bool> at_end(tcp::socket& socket) {
  std::array<std::uint8_t, 1> byte{};
  auto [error, n] =
      co_await socket.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable));
  co_return error == asio::error::eof;
}

TEST_F(RelayServerTest, HostAndViewerPairAndPipeBothWaysWithHalfClose) {
  start();
  const DeviceSigningKey host_key = DeviceSigningKey::generate();
  auto registration = register_legacy(host_key);
  EXPECT_GE(registration.host_id, proto::kMinHostId);
  EXPECT_LE(registration.host_id, proto::kMaxHostId);

  std::optional<relay::RelayResult<relay::ReachedHost>> reached;
  spawn(relay::reach_host(address_, registration.host_id), reached);
  auto incoming = run(relay::receive_from_relay(registration.connection));
  ASSERT_TRUE(incoming) << incoming.error().message();
  ASSERT_TRUE(std::holds_alternative<fr::Incoming>(*incoming));
  const proto::Ticket ticket = std::get<fr::Incoming>(*incoming).ticket;
  EXPECT_FALSE(reached.has_value());  // the viewer waits for the host

  auto host_pipe = run(relay::accept_session(address_, ticket));
  ASSERT_TRUE(host_pipe) << host_pipe.error().message();
  run_until([&] { return reached.has_value(); });
  ASSERT_TRUE(*reached) << (*reached).error().message();
  EXPECT_EQ((*reached)->ticket, ticket);
  tcp::socket& viewer = (*reached)->connection;
  tcp::socket& host = *host_pipe;

  ASSERT_TRUE(run(write_text(viewer, "hello host")));
  const auto at_host = run(read_exactly(host, 10));
  EXPECT_EQ(std::string(at_host.begin(), at_host.end()), "hello host");
  ASSERT_TRUE(run(write_text(host, "hello viewer")));
  const auto at_viewer = run(read_exactly(viewer, 12));
  EXPECT_EQ(std::string(at_viewer.begin(), at_viewer.end()), "hello viewer");

  // The viewer stops sending; the host sees the end and may still answer.
  viewer.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(run(at_end(host)));
  ASSERT_TRUE(run(write_text(host, "bye")));
  const auto last = run(read_exactly(viewer, 3));
  EXPECT_EQ(std::string(last.begin(), last.end()), "bye");
  host.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(run(at_end(viewer)));

  // The registration stays usable for the next viewer.
  auto pong = exchange(registration.connection, tr::Ping{});
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_TRUE(std::holds_alternative<fr::Pong>(*pong));
}

// Pairs a fresh host and viewer; returns (viewer end, host end).
asio::awaitable<std::optional<std::pair<tcp::socket, tcp::socket>>> pair_up(std::string address) {
  const auto key = DeviceSigningKey::generate();
  auto host = co_await relay::register_legacy(address, key);
  if (!host) {
    co_return std::nullopt;
  }
  using namespace asio::experimental::awaitable_operators;
  auto viewer_side = relay::reach_host(address, host->host_id);
  auto host_side = [&]() -> asio::awaitable<relay::RelayResult<tcp::socket>> {
    auto incoming = co_await relay::receive_from_relay(host->connection);
    if (!incoming || !std::holds_alternative<fr::Incoming>(*incoming)) {
      co_return std::unexpected(RelayError::unexpected_answer());
    }
    co_return co_await relay::accept_session(address, std::get<fr::Incoming>(*incoming).ticket);
  };
  auto [viewer, accepted] = co_await (std::move(viewer_side) && host_side());
  if (!viewer || !accepted) {
    co_return std::nullopt;
  }
  co_return std::pair{std::move(viewer->connection), std::move(*accepted)};
}

TEST_F(RelayServerTest, LargeStreamsPassIntactBothWaysAtOnce) {
  start();
  auto ends = run(pair_up(address_));
  ASSERT_TRUE(ends.has_value());
  auto& [viewer, host] = *ends;
  constexpr std::size_t kBytes = 12 * 1024 * 1024 + 7;
  std::vector<std::uint8_t> up(kBytes);
  std::vector<std::uint8_t> down(kBytes);
  for (std::size_t i = 0; i < kBytes; ++i) {
    up[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));
    down[i] = static_cast<std::uint8_t>(i * 17 + (i >> 9));
  }
  auto send_then_end = [](tcp::socket& s,
                          const std::vector<std::uint8_t>& data) -> asio::awaitable<bool> {
    auto [error, n] =
        co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    s.shutdown(tcp::socket::shutdown_send);
    co_return !error && n == data.size();
  };
  auto receive_all = [](tcp::socket& s) -> asio::awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (;;) {
      auto [error, n] =
          co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (error) {
        co_return out;
      }
    }
  };
  using namespace asio::experimental::awaitable_operators;
  auto [sent_up, sent_down, got_up, got_down] =
      run([&]() -> asio::awaitable<
                    std::tuple<bool, bool, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
        co_return co_await (send_then_end(viewer, up) && send_then_end(host, down) &&
                            receive_all(host) && receive_all(viewer));
      }());
  EXPECT_TRUE(sent_up);
  EXPECT_TRUE(sent_down);
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

// A peer that vanishes while the other still sends: the relay's next write to
// it fails with EPIPE, which must end that one session, not the whole process
// (a write into a reset socket raises SIGPIPE unless the relay guards against it).
TEST_F(RelayServerTest, APeerThatVanishesMidStreamEndsOnlyItsSession) {
  start();
  auto ends = run(pair_up(address_));
  ASSERT_TRUE(ends.has_value());
  auto& [viewer, host] = *ends;
  // An orderly close: the relay's side of it sits in CLOSE_WAIT, so once the
  // host's kernel answers the next bytes with a reset, writes fail with EPIPE.
  host.close();
  // What the viewer still sends is dropped rather than left to fill the
  // connection, and the viewer reads an orderly end.
  const std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
  auto send_all = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 64; ++i) {
      auto [error, n] = co_await asio::async_write(viewer, asio::buffer(chunk),
                                                   asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return false;
      }
    }
    co_return true;
  };
  EXPECT_TRUE(run(send_all()));
  EXPECT_TRUE(run(at_end(viewer)));
  // The relay is still there for the next pair.
  auto next = run(pair_up(address_));
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(run(write_text(next->first, "still here")));
  const auto at_host = run(read_exactly(next->second, 10));
  EXPECT_EQ(std::string(at_host.begin(), at_host.end()), "still here");
}

// A peer that closes with input it never read sends a reset after its last
// bytes. The other side must still get those bytes and an orderly end, even
// while it goes on sending: that is how a session's last message ("stopped
// by host") reaches a viewer that is still acknowledging frames.
TEST_F(RelayServerTest, APeerThatResetsStillHandsOnItsLastBytesAndAnOrderlyEnd) {
  start();
  auto ends = run(pair_up(address_));
  ASSERT_TRUE(ends.has_value());
  auto& [viewer, host] = *ends;
  ASSERT_TRUE(run(write_text(viewer, std::string(64 * 1024, 'a'))));
  run_until([&] { return host.available() > 0; });
  ASSERT_TRUE(run(write_text(host, "last words")));
  host.close();  // with unread input: a reset follows the bytes
  for (int i = 0; i < 8; ++i) {
    (void)run(write_text(viewer, std::string(16 * 1024, 'b')));
  }
  const auto last = run(read_exactly(viewer, 10));
  EXPECT_EQ(std::string(last.begin(), last.end()), "last words");
  EXPECT_TRUE(run(at_end(viewer)));
}

// A direction that ends leaves the other open, so a session whose host went
// is held until its viewer leaves too, or until the relay stops: neither may
// leave the pair of connections behind, however the host went.
TEST_F(RelayServerTest, ASessionWhoseHostWentEndsWhenTheViewerLeavesOrTheRelayStops) {
  start();
  enum class HostGoes { Closing, Resetting, ClosingWhileTheViewerSends };
  constexpr std::array kWays{HostGoes::Closing, HostGoes::Resetting,
                             HostGoes::ClosingWhileTheViewerSends};
  // Pairs a viewer with a host that then goes; returns the viewer once it has
  // read the end passed on to it.
  auto viewer_after_host_goes = [&](HostGoes how) -> tcp::socket {
    auto ends = run(pair_up(address_));
    EXPECT_TRUE(ends.has_value());
    auto& [viewer, host] = *ends;
    if (how == HostGoes::Resetting) {
      EXPECT_TRUE(run(write_text(viewer, std::string(64 * 1024, 'a'))));
      run_until([&] { return host.available() > 0; });
    }
    host.close();
    if (how == HostGoes::ClosingWhileTheViewerSends) {
      for (int i = 0; i < 64; ++i) {
        EXPECT_TRUE(run(write_text(viewer, std::string(64 * 1024, 'b'))));
      }
    }
    EXPECT_TRUE(run(at_end(viewer)));
    return std::move(viewer);
  };
  for (const HostGoes how : kWays) {
    SCOPED_TRACE(static_cast<int>(how));
    tcp::socket viewer = viewer_after_host_goes(how);
    // Both of the session's connections are still held for the viewer.
    run_until([&] { return server_->connection_count() == 2; });
    viewer.close();
    run_until([&] { return server_->connection_count() == 0; });
  }
  std::vector<tcp::socket> silent;
  for (const HostGoes how : kWays) {
    silent.push_back(viewer_after_host_goes(how));
  }
  run_until([&] { return server_->connection_count() == 2 * kWays.size(); });
  server_->stop();
  run_until([&] { return server_->connection_count() == 0; });
}

}  // namespace
}  // namespace qerno::relay_server
