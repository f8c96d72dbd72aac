// The relay's limits, on the manual clock: tickets and silent connections
// expire, and the rate and connection limits hold.
#include "qerno/relay_server/server.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "qerno/relay/client.h"

#include "server_fixture.h"

namespace qerno::relay_server {
namespace {

using namespace server_testing;

TEST_F(RelayServerTest, UnclaimedTicketExpires) {
  start();
  auto registration = register_legacy(DeviceSigningKey::generate());
  std::optional<relay::RelayResult<relay::ReachedHost>> reached;
  spawn(relay::reach_host(address_, registration.host_id), reached);
  auto incoming = run(relay::receive_from_relay(registration.connection));
  ASSERT_TRUE(incoming);
  const proto::Ticket ticket = std::get<fr::Incoming>(*incoming).ticket;

  clock_.advance(29s);
  ctx_.poll();
  EXPECT_FALSE(reached.has_value());
  clock_.advance(1s);
  run_until([&] { return reached.has_value(); });
  ASSERT_FALSE(*reached);
  EXPECT_EQ(error_text(reached->error()), "the relay refused: Offline");

  auto late = run(relay::accept_session(address_, ticket));
  ASSERT_FALSE(late);
  EXPECT_EQ(error_text(late.error()), "the relay refused: BadToken");
}

TEST_F(RelayServerTest, UnfinishedRegistrationAndSilenceAreCut) {
  start();
  auto silent = raw_connection();
  auto halfway = raw_connection();
  auto challenge = exchange(halfway, tr::Hello{DeviceSigningKey::generate().public_key()});
  ASSERT_TRUE(challenge);
  run_until([&] { return server_->connection_count() == 2; });

  std::optional<relay::RelayResult<proto::FromRelay>> silent_end;
  std::optional<relay::RelayResult<proto::FromRelay>> halfway_end;
  spawn(relay::receive_from_relay(silent), silent_end);
  spawn(relay::receive_from_relay(halfway), halfway_end);
  clock_.advance(9s);
  ctx_.poll();
  EXPECT_FALSE(silent_end.has_value());
  EXPECT_FALSE(halfway_end.has_value());
  clock_.advance(1s);
  run_until([&] { return silent_end.has_value() && halfway_end.has_value(); });
  EXPECT_EQ(error_text(silent_end->error()), "the relay closed the connection");
  EXPECT_EQ(error_text(halfway_end->error()), "the relay closed the connection");
}

TEST_F(RelayServerTest, SilentHostIsDroppedAfterIdleLimit) {
  Limits limits;
  limits.idle_limit = 60s;
  start(limits);
  auto registration = register_legacy(DeviceSigningKey::generate());
  clock_.advance(59s);
  ctx_.poll();
  auto pong = exchange(registration.connection, tr::Ping{});  // a ping resets the limit
  ASSERT_TRUE(pong);
  clock_.advance(59s);
  ctx_.poll();
  EXPECT_EQ(server_->connection_count(), 1U);
  clock_.advance(1s);
  auto end = run(relay::receive_from_relay(registration.connection));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is<RelayError::Closed>());
}

TEST_F(RelayServerTest, RateLimitPerAddress) {
  Limits limits;
  limits.rate_burst = 3;
  limits.rate_per_second = 1;
  start(limits);
  for (int i = 0; i < 3; ++i) {
    auto connection = raw_connection();
    auto pong = exchange(connection, tr::Ping{});
    ASSERT_TRUE(pong);
  }
  auto connection = raw_connection();
  auto refused = exchange(connection, tr::Ping{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "the relay refused: RateLimited");

  clock_.advance(1s);
  auto later = raw_connection();
  EXPECT_TRUE(exchange(later, tr::Ping{}));
}

// How the relay answered a Ping on a new connection.
enum class Answer { Pong, RateLimited, Unavailable, Other };

// Connects from `source` (any address of 127/8 is this machine's), pings,
// and hands back the answer and the connection.
asio::awaitable<std::pair<Answer, tcp::socket>> ping_from(asio::ip::address_v4 source,
                                                          tcp::endpoint relay) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  socket.open(tcp::v4(), error);
  if (!error) {
    socket.bind(tcp::endpoint(source, 0), error);
  }
  if (!error) {
    std::tie(error) = co_await socket.async_connect(relay, asio::as_tuple(asio::use_awaitable));
  }
  if (error || !co_await relay::send_to_relay(socket, tr::Ping{})) {
    co_return std::pair{Answer::Other, std::move(socket)};
  }
  auto reply = co_await relay::receive_from_relay(socket);
  Answer answer = Answer::Other;
  if (reply && std::holds_alternative<fr::Pong>(*reply)) {
    answer = Answer::Pong;
  } else if (!reply) {
    if (const auto* refused = reply.error().get_if<RelayError::Refused>()) {
      if (refused->reason == RefusalReason::RateLimited) {
        answer = Answer::RateLimited;
      } else if (refused->reason == RefusalReason::Unavailable) {
        answer = Answer::Unavailable;
      }
    }
  }
  co_return std::pair{answer, std::move(socket)};
}

// The addresses of a sender that has more than the rate limit's table holds.
constexpr std::uint32_t kSenderAddresses = 5000;

// 127.1.0.0 + n: one of the sender's addresses on this machine.
asio::ip::address_v4 sender_address(std::uint32_t n) {
  return asio::ip::make_address_v4(0x7f010000U + n);
}

TEST_F(RelayServerTest, TheRateLimitHoldsForASenderOfManyAddresses) {
  const Limits limits;  // 1024 connections, 4096 addresses, 10/s with bursts of 40
  ASSERT_LT(limits.max_tracked_addresses, kSenderAddresses) << "the sender must overflow the table";
  start(limits);
  // A host that registered before the flood (from 127.0.0.1).
  const DeviceSigningKey host_key = DeviceSigningKey::generate();
  auto registration = register_legacy(host_key);

  // The sender fills the rate limit's table: one short connection from each
  // of 4095 addresses. Time stands still, so no bucket refills. Each
  // connection is run on its own: the run's guard against a hung test is
  // meant for one exchange, not thousands on a busy machine.
  const std::uint32_t table_room = static_cast<std::uint32_t>(limits.max_tracked_addresses) - 1;
  std::size_t filled = 0;
  for (std::uint32_t n = 0; n < table_room; ++n) {
    auto [answer, socket] = run(ping_from(sender_address(n), endpoint_));
    filled += answer == Answer::Pong ? 1 : 0;
  }
  EXPECT_EQ(filled, table_room);

  // Its other 905 addresses, which find no room in the table, try to take
  // every connection slot: two connections each, held open. They share one
  // bucket, so only a burst of them gets through.
  std::vector<tcp::socket> held;
  std::map<Answer, std::size_t> answers;
  for (std::uint32_t n = table_room; n < kSenderAddresses; ++n) {
    for (int i = 0; i < 2; ++i) {
      auto [answer, socket] = run(ping_from(sender_address(n), endpoint_));
      ++answers[answer];
      if (answer == Answer::Pong) {
        held.push_back(std::move(socket));
      }
    }
  }
  const auto burst = static_cast<std::size_t>(limits.rate_burst);
  EXPECT_EQ(answers[Answer::Pong], burst);
  EXPECT_EQ(answers[Answer::RateLimited], 2 * (kSenderAddresses - table_room) - burst);
  EXPECT_EQ(answers[Answer::Unavailable], 0U);
  EXPECT_EQ(answers[Answer::Other], 0U);

  // The well-behaved client is still served: it registers another device,
  // and a viewer from its address reaches the first host.
  auto second = run(relay::register_legacy(address_, DeviceSigningKey::generate()));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->host_id, registration.host_id);
  std::optional<relay::RelayResult<relay::ReachedHost>> reached;
  spawn(relay::reach_host(address_, registration.host_id), reached);
  auto incoming = run(relay::receive_from_relay(registration.connection));
  ASSERT_TRUE(incoming) << incoming.error().message();
  EXPECT_TRUE(std::holds_alternative<fr::Incoming>(*incoming));
}

TEST_F(RelayServerTest, ConnectionsAreBounded) {
  Limits limits;
  limits.max_connections = 2;
  start(limits);
  auto first = raw_connection();
  auto second = raw_connection();
  run_until([&] { return server_->connection_count() == 2; });
  auto third = raw_connection();
  auto refused = run(relay::receive_from_relay(third));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "the relay refused: Unavailable");
  EXPECT_TRUE(exchange(first, tr::Ping{}));
}

}  // namespace
}  // namespace qerno::relay_server
