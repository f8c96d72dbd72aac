// The real path through the qerno-relay program on loopback: a host
// registers, a viewer reaches it by ID, the host accepts, both run the
// sign-in exchange and then trade encrypted records through the relay.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "qerno/proto/peer_message.h"
#include "qerno/relay/client.h"
#include "qerno/relay_testing/relay_process.h"
#include "qerno/runtime/transport.h"
#include "qerno/runtime_testing/run.h"
#include "qerno/session/sign_in.h"

namespace qerno {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kCode = "K7M2P9QX";

struct HostSide {
  std::uint32_t host_id = 0;
  std::optional<proto::PeerMessage> received;
  bool sent = false;
};

struct ViewerSide {
  std::optional<proto::PeerMessage> received;
  bool sent = false;
};

// Registers, waits for the viewer, accepts, signs in with the code, reads
// one record and answers with another.
asio::awaitable<HostSide> run_host(std::string address, relay::Registration registration) {
  HostSide side{registration.host_id, std::nullopt, false};
  auto incoming = co_await relay::receive_from_relay(registration.connection);
  if (!incoming || !std::holds_alternative<proto::from_relay::Incoming>(*incoming)) {
    ADD_FAILURE() << "no Incoming on the registration";
    co_return side;
  }
  const proto::Ticket ticket = std::get<proto::from_relay::Incoming>(*incoming).ticket;
  auto pipe = co_await relay::accept_session(address, ticket);
  if (!pipe) {
    ADD_FAILURE() << pipe.error().message();
    co_return side;
  }
  session::SignInOutcome outcome = co_await session::establish(
      runtime::make_tcp_transport(std::move(*pipe)), registration.host_id, ticket,
      [](session::PairingMode mode) -> std::optional<session::Secret> {
        if (mode != session::PairingMode::Code) {
          return std::nullopt;
        }
        return session::Secret{session::secret::PairingCode{kCode}};
      });
  auto* attempted = std::get_if<session::outcome::Attempted>(&outcome);
  if (attempted == nullptr || !attempted->result) {
    ADD_FAILURE() << "host sign-in did not succeed";
    co_return side;
  }
  session::SecureChannel& channel = *attempted->result;
  auto record = co_await channel.reader.receive_record();
  if (record && *record) {
    side.received = std::move(**record);
  }
  // Named, not a temporary in the co_await (docs/gcc12-coroutine-temporaries.md).
  const proto::PeerMessage reply =
      proto::peer::Info{proto::HostInfo{"office", "Linux", {{"DP-1", 1920, 1080, true}}, 0}};
  side.sent = (co_await channel.writer.send_record(reply)).has_value();
  // Wait for the viewer to hang up so the record is read before the close.
  (void)co_await channel.reader.receive_record();
  co_return side;
}

// Reaches the host by ID on a connection of its own, signs in with the same
// code, sends one record and reads the answer.
asio::awaitable<ViewerSide> run_viewer(std::string address, std::uint32_t host_id) {
  ViewerSide side;
  auto connection = co_await relay::connect_relay(address);
  if (!connection) {
    ADD_FAILURE() << connection.error().message();
    co_return side;
  }
  auto ticket = co_await relay::reach_host(*connection, host_id);
  if (!ticket) {
    ADD_FAILURE() << ticket.error().message();
    co_return side;
  }
  auto channel = co_await session::establish(runtime::make_tcp_transport(std::move(*connection)),
                                             host_id, *ticket, session::secret::PairingCode{kCode});
  if (!channel) {
    ADD_FAILURE() << channel.error().message();
    co_return side;
  }
  const proto::PeerMessage request = proto::peer::KeyframeRequest{};
  side.sent = (co_await channel->writer.send_record(request)).has_value();
  auto record = co_await channel->reader.receive_record();
  if (record && *record) {
    side.received = std::move(**record);
  }
  co_return side;
}

TEST(EndToEnd, HostAndViewerTalkOverTheEncryptedChannelThroughQernoRelay) {
  relay_testing::RelayProcess relay({.binary = QERNO_RELAY_BINARY});
  ASSERT_TRUE(relay.first_line().starts_with("qerno-relay listening on 127.0.0.1:"))
      << relay.first_line();
  const std::string address = relay.address();

  asio::io_context ctx;
  std::optional<std::tuple<HostSide, ViewerSide>> result;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        const auto key = relay::DeviceSigningKey::generate();
        auto registration = co_await relay::register_host(address, key, std::nullopt);
        if (!registration) {
          ADD_FAILURE() << registration.error().message();
          co_return;
        }
        EXPECT_EQ(registration->account, proto::AccountState::Unbound);
        const std::uint32_t id = registration->host_id;
        using namespace asio::experimental::awaitable_operators;
        result.emplace(
            co_await (run_host(address, std::move(*registration)) && run_viewer(address, id)));
      },
      [](std::exception_ptr e) {
        if (e) {
          std::rethrow_exception(e);
        }
      });
  runtime_testing::run_until(
      ctx, [&] { return result.has_value(); }, 60s);
  ASSERT_TRUE(result.has_value());
  const auto& [host, viewer] = *result;
  EXPECT_TRUE(viewer.sent);
  EXPECT_TRUE(host.sent);
  ASSERT_TRUE(host.received.has_value());
  EXPECT_TRUE(std::holds_alternative<proto::peer::KeyframeRequest>(*host.received));
  ASSERT_TRUE(viewer.received.has_value());
  ASSERT_TRUE(std::holds_alternative<proto::peer::Info>(*viewer.received));
  EXPECT_EQ(std::get<proto::peer::Info>(*viewer.received).info.name, "office");
}

}  // namespace
}  // namespace qerno
