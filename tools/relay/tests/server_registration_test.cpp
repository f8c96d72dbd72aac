// Hosts registering with the relay: their IDs, the proof of their key, and
// the refusals of what a client must not send.
#include "qerno/relay_server/server.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qerno/relay/assertion.h"
#include "qerno/relay/client.h"

#include "server_fixture.h"

namespace qerno::relay_server {
namespace {

using namespace server_testing;

TEST_F(RelayServerTest, IdsAreStablePerKeyAcrossRegistrationsAndServers) {
  start();
  const DeviceSigningKey key = DeviceSigningKey::generate();
  // All three registrations are temporaries that end with their statements, so an equal ID cannot
  // depend on the test keeping the earlier registration alive.
  const std::uint32_t first = register_legacy(key).host_id;
  const std::uint32_t again = register_legacy(key).host_id;
  const std::uint32_t other = register_legacy(DeviceSigningKey::generate()).host_id;
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);

  auto with_account = run(relay::register_host(address_, key, std::nullopt));
  ASSERT_TRUE(with_account);
  EXPECT_EQ(with_account->host_id, first);
  EXPECT_EQ(with_account->account, AccountState::Unbound);

  // A second server replaces the first before the same key registers again, so the ID may not hang
  // on the lifetime of one server object.
  server_->stop();
  server_.reset();
  start();
  EXPECT_EQ(register_legacy(key).host_id, first);
}

TEST_F(RelayServerTest, UnknownOrOfflineIdIsRefusedOffline) {
  start();
  auto unknown = run(relay::reach_host(address_, 123456789));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(error_text(unknown.error()), "the relay refused: Offline");

  std::uint32_t id = 0;
  {
    auto registration = register_legacy(DeviceSigningKey::generate());
    id = registration.host_id;
  }  // the host hangs up
  // The relay sees the hang-up only when the context runs, so the test waits for the count to
  // reach zero; asking earlier could still find the host registered.
  run_until([&] { return server_->connection_count() == 0; });
  auto gone = run(relay::reach_host(address_, id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(error_text(gone.error()), "the relay refused: Offline");
}

TEST_F(RelayServerTest, NewerRegistrationOfTheSameKeyWins) {
  start();
  const DeviceSigningKey key = DeviceSigningKey::generate();
  auto older = register_legacy(key);
  auto newer = register_legacy(key);
  // The test sends nothing on the older connection and just reads, so the relay has to end it by
  // itself. A Closed or a Proto error is accepted as that end.
  auto closed = run(relay::receive_from_relay(older.connection));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is<RelayError::Closed>() || closed.error().is<RelayError::Proto>());

  std::optional<relay::RelayResult<relay::ReachedHost>> reached;
  spawn(relay::reach_host(address_, newer.host_id), reached);
  // Both registrations have the same ID, so asking for it does not say which connection is meant;
  // the Incoming arriving here shows that the relay picked the newer one.
  auto incoming = run(relay::receive_from_relay(newer.connection));
  ASSERT_TRUE(incoming);
  EXPECT_TRUE(std::holds_alternative<fr::Incoming>(*incoming));
}

TEST_F(RelayServerTest, ProofsMustMatchKeyAndPayload) {
  start();
  const DeviceSigningKey key = DeviceSigningKey::generate();
  const DeviceSigningKey other = DeviceSigningKey::generate();
  // sign gets the relay's nonce and returns the signature to send, so each case can go wrong in
  // one way: the key, the payload, or a nonce other than the one received.
  struct Case {
    const char* what;
    std::function<relay::Signature(const proto::Nonce&)> sign;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"signed by another key",
       [&](const proto::Nonce& n) { return other.sign(proto::register_payload(n)); },
       "the relay refused: BadProof"},
      {"device-list payload",
       [&](const proto::Nonce& n) { return key.sign(proto::list_devices_payload(n)); },
       "the relay refused: BadProof"},
      {"stale challenge",
       [&](const proto::Nonce&) { return key.sign(proto::register_payload(proto::Nonce{})); },
       "the relay refused: BadProof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection gives each case its own challenge, so a refusal in one case cannot spill
    // into the next.
    auto connection = raw_connection();
    auto challenge = exchange(connection, tr::Hello{key.public_key()});
    ASSERT_TRUE(challenge);
    ASSERT_TRUE(std::holds_alternative<fr::Challenge>(*challenge));
    const relay::Signature sig = c.sign(std::get<fr::Challenge>(*challenge).nonce);
    auto answer = exchange(connection, tr::Proof{{sig.begin(), sig.end()}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(error_text(answer.error()), c.text);
  }
}

TEST_F(RelayServerTest, PingPongAndProtocolErrors) {
  start();
  auto connection = raw_connection();
  for (int i = 0; i < 3; ++i) {
    auto pong = exchange(connection, tr::Ping{});
    ASSERT_TRUE(pong);
    EXPECT_TRUE(std::holds_alternative<fr::Pong>(*pong));
  }
  // No Hello came before this Proof, so it is out of place although the same connection has just
  // had three pings answered.
  auto stray = exchange(connection, tr::Proof{{1, 2, 3}});
  ASSERT_FALSE(stray);
  EXPECT_EQ(error_text(stray.error()), "the relay refused: Protocol");

  auto bad_token = run(relay::accept_session(address_, proto::Ticket{}));
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(error_text(bad_token.error()), "the relay refused: BadToken");

  // An undecodable message, and a frame far over the relay's message limit.
  for (auto bytes :
       {std::vector<std::uint8_t>{0, 0, 0, 2, 1, 99}, std::vector<std::uint8_t>{0, 1, 0, 0}}) {
    auto raw = raw_connection();
    // The second sequence stops after four bytes, so its refusal must come without the relay
    // waiting for a body.
    write_raw(raw, bytes);
    auto refused = run(relay::receive_from_relay(raw));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "the relay refused: Protocol");
  }
}

}  // namespace
}  // namespace qerno::relay_server
