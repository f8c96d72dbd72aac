#include "exchanges.h"

#include <sodium.h>

#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "account_check.h"
#include "pipe.h"
#include "qerno/proto/names.h"
#include "qerno/relay/device_signing_key.h"
#include "qerno/runtime/queue.h"
#include "qerno/runtime/select.h"
#include "qerno/runtime/timeout.h"

namespace qerno::relay_server::detail {

namespace {

namespace asio = boost::asio;
using proto::FromRelay;
using proto::RefusalReason;
using Clock = runtime::Clock;
namespace fr = proto::from_relay;
namespace tr = proto::to_relay;

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> out{};
  randombytes_buf(out.data(), out.size());
  return out;
}

// Sends a fresh challenge and checks that the next message is a Proof over
// the payload payload_of makes of it, signed by `key`. Refuses the
// connection if not.
template <class PayloadOf>
asio::awaitable<bool> challenge(RelayServer::State& state, Conn& conn,
                                const proto::DevicePublicKey& key, PayloadOf payload_of,
                                Clock::time_point deadline) {
  const auto nonce = random_bytes<proto::kNonceBytes>();
  if (!co_await send(conn, fr::Challenge{nonce}, state.clock, deadline)) {
    conn.close();
    co_return false;
  }
  auto answer =
      co_await read_request(conn, state.clock, deadline, state.config.limits.max_message_bytes);
  if (!answer) {
    co_await end_after(conn, answer.error(), state.clock);
    co_return false;
  }
  const auto* proof = std::get_if<tr::Proof>(&*answer);
  if (proof == nullptr) {
    co_await refuse(conn, RefusalReason::Protocol, state.clock);
    co_return false;
  }
  const auto payload = payload_of(nonce);
  if (!relay::verify_signature(key, payload, proof->signature)) {
    co_await refuse(conn, RefusalReason::BadProof, state.clock);
    co_return false;
  }
  co_return true;
}

proto::AccountState account_state(const RelayServer::State& state,
                                  const proto::DevicePublicKey& key,
                                  const std::optional<tr::RegisterAccount>& account,
                                  std::optional<relay::AssertionClaims>& claims) {
  if (!account) {
    return proto::AccountState::Unbound;
  }
  if (!state.config.account_key) {
    return proto::AccountState::Disabled;
  }
  claims =
      verify_assertion(account->assertion, *state.config.account_key, state.config.unix_time());
  // An assertion for another device proves nothing about this one.
  if (!claims || claims->device_key != key) {
    claims.reset();
    return proto::AccountState::Rejected;
  }
  return proto::AccountState::Bound;
}

// Answers the host's keep-alive pings until it goes quiet or away.
asio::awaitable<void> host_reader(StatePtr self, std::shared_ptr<Conn> conn,
                                  std::shared_ptr<HostLink> link) {
  for (;;) {
    auto request = co_await read_request(*conn, self->clock,
                                         self->clock.now() + self->config.limits.idle_limit,
                                         self->config.limits.max_message_bytes);
    if (!request || !std::holds_alternative<tr::Ping>(*request)) {
      co_return;
    }
    if (!link->outbox.try_send(frame_of(fr::Pong{}))) {
      co_return;  // a host that pings faster than it reads
    }
  }
}

// Writes what the relay has for the host: Pong and Incoming.
asio::awaitable<void> host_writer(StatePtr self, std::shared_ptr<Conn> conn,
                                  runtime::QueueReceiver<Bytes> inbox) {
  for (;;) {
    std::optional<Bytes> bytes = co_await inbox.receive();
    if (!bytes) {
      co_return;
    }
    auto written = co_await runtime::with_timeout(self->clock, self->config.limits.idle_limit,
                                                  write_all(conn->socket, *bytes));
    if (!written || !*written) {
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> register_host(StatePtr self, std::shared_ptr<Conn> conn,
                                    proto::DevicePublicKey key,
                                    std::optional<tr::RegisterAccount> account, bool legacy,
                                    Clock::time_point deadline) {
  std::optional<relay::AssertionClaims> claims;
  const proto::AccountState state = account_state(*self, key, account, claims);
  if (!co_await challenge(*self, *conn, key, proto::register_payload, deadline)) {
    co_return;
  }
  const std::uint32_t id = self->registry.id_for(key);
  if (claims) {
    self->registry.bind_to_account(claims->sub, key, id, proto::clean_name(account->device_name));
  }
  auto [outbox, inbox] = runtime::BoundedQueue<Bytes>::create(self->config.limits.host_outbox);
  auto link = std::make_shared<HostLink>(HostLink{id, key, conn, std::move(outbox), 0});
  if (const auto replaced = self->registry.go_online(link)) {
    // The same device registered again (a host back after a network
    // change); the newer registration wins and the old one is closed.
    if (auto old = replaced->conn.lock()) {
      old->close();
    }
  }
  const FromRelay answer =
      legacy ? FromRelay{fr::Registered{id}} : FromRelay{fr::RegisteredAccount{id, state}};
  if (co_await send(*conn, answer, self->clock, deadline)) {
    self->log(fmt::format("host {} online", id));
    co_await runtime::wait_any(runtime::WaitOrder::Arrival, host_reader(self, conn, link),
                               host_writer(self, conn, std::move(inbox)));
  }
  conn->close();
  if (self->registry.go_offline(link)) {
    self->log(fmt::format("host {} offline", link->id));
  }
}

asio::awaitable<void> connect_viewer(StatePtr self, std::shared_ptr<Conn> conn,
                                     std::uint32_t host_id) {
  const std::shared_ptr<HostLink> link = self->registry.online_host(host_id);
  if (!link) {
    co_await refuse(*conn, RefusalReason::Offline, self->clock);
    co_return;
  }
  if (link->pending >= self->config.limits.max_pending_per_host) {
    co_await refuse(*conn, RefusalReason::Unavailable, self->clock);
    co_return;
  }
  const auto ticket = random_bytes<proto::kTicketBytes>();
  if (!link->outbox.try_send(frame_of(fr::Incoming{ticket}))) {
    co_await refuse(*conn, RefusalReason::Unavailable, self->clock);
    co_return;
  }
  ++link->pending;
  // The viewer now waits, unserved, for the host's Accept or the sweep.
  self->pending.emplace(ticket,
                        Pending{conn, link, self->clock.now() + self->config.limits.ticket_limit});
}

asio::awaitable<void> accept_host(StatePtr self, std::shared_ptr<Conn> conn, proto::Ticket ticket,
                                  Clock::time_point deadline) {
  const auto it = self->pending.find(ticket);
  if (it == self->pending.end() || it->second.deadline <= self->clock.now()) {
    co_await refuse(*conn, RefusalReason::BadToken, self->clock);
    co_return;
  }
  Pending entry = std::move(it->second);
  self->pending.erase(it);
  RelayServer::State::release(entry);
  const std::shared_ptr<Conn> viewer = std::move(entry.viewer);
  if (!co_await send(*viewer, fr::Paired{ticket}, self->clock, deadline) ||
      !co_await send(*conn, fr::Paired{ticket}, self->clock, deadline)) {
    viewer->close();
    conn->close();
    co_return;
  }
  self->log("session paired");
  using namespace asio::experimental::awaitable_operators;
  const std::size_t buffer = self->config.limits.pipe_buffer_bytes;
  co_await (pump(viewer->socket, conn->socket, buffer) &&
            pump(conn->socket, viewer->socket, buffer));
  viewer->close();
  conn->close();
}

asio::awaitable<void> list_devices(StatePtr self, std::shared_ptr<Conn> conn, std::string assertion,
                                   Clock::time_point deadline) {
  if (!self->config.account_key) {
    co_await refuse(*conn, RefusalReason::AccountsDisabled, self->clock);
    co_return;
  }
  const auto claims =
      verify_assertion(assertion, *self->config.account_key, self->config.unix_time());
  if (!claims) {
    co_await refuse(*conn, RefusalReason::AccountRejected, self->clock);
    co_return;
  }
  if (!co_await challenge(*self, *conn, claims->device_key, proto::list_devices_payload,
                          deadline)) {
    co_return;
  }
  const fr::Devices listed{self->registry.account_devices(claims->sub)};
  co_await send(*conn, listed, self->clock, deadline);
  boost::system::error_code ignored;
  conn->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  conn->close();
}

}  // namespace qerno::relay_server::detail
