#include "qerno/relay_server/server.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "account_check.h"
#include "host_ids.h"
#include "pipe.h"
#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/proto/names.h"
#include "qerno/relay/device_signing_key.h"
#include "qerno/runtime/dial.h"
#include "qerno/runtime/queue.h"
#include "qerno/runtime/select.h"
#include "qerno/runtime/timeout.h"
#include "qerno/session/sodium.h"
#include "rate_limit.h"

namespace qerno::relay_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using proto::FromRelay;
using proto::RefusalReason;
using proto::ToRelay;
using Clock = runtime::Clock;
using Bytes = std::vector<std::uint8_t>;
namespace fr = proto::from_relay;
namespace tr = proto::to_relay;

// The sweep of expired tickets and idle rate-limit entries runs this often.
constexpr auto kSweepInterval = std::chrono::seconds(1);
// Pause after a failed accept (out of descriptors), so the loop does not spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Time for a last refusal to leave before the connection is closed.
constexpr auto kFarewellLimit = std::chrono::seconds(2);

// One accepted TCP connection. Owned by the task serving it, or by the
// pending ticket while a viewer waits for its host.
struct Conn {
  Conn(tcp::socket s, std::weak_ptr<RelayServer::State> owner);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  tcp::socket socket;
  asio::ip::address peer;
  std::weak_ptr<RelayServer::State> owner;
};

// A registered host that is online: where to send its Incoming messages.
struct HostLink {
  std::uint32_t id = 0;
  proto::DevicePublicKey key{};
  std::weak_ptr<Conn> conn;
  runtime::QueueSender<Bytes> outbox;
  std::size_t pending = 0;  // tickets waiting for this host's Accept
};

// A viewer waiting for its host to accept.
struct Pending {
  std::shared_ptr<Conn> viewer;
  std::weak_ptr<HostLink> host;
  Clock::time_point deadline;
};

struct AccountDevice {
  proto::DevicePublicKey key{};
  std::uint32_t id = 0;
  std::string name;
};

// Why reading a request ended without one.
enum class ReadEnd { Closed, TimedOut, Broken, TooLarge, Undecodable };

Bytes frame_of(const FromRelay& message) {
  auto body = proto::encode_message(message);
  auto frame = body ? proto::encode_frame(*body) : std::unexpected(body.error());
  // Every FromRelay the server makes is far below the frame limit.
  if (!frame) {
    std::abort();
  }
  return std::move(*frame);
}

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> out{};
  randombytes_buf(out.data(), out.size());
  return out;
}

asio::awaitable<bool> write_all(tcp::socket& socket, const Bytes& bytes) {
  auto [error, written] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return !error && written == bytes.size();
}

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

std::uint64_t system_unix_time() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
  State(asio::any_io_executor ex, ServerConfig cfg, Clock& clk)
      : executor(std::move(ex)),
        config(std::move(cfg)),
        clock(clk),
        acceptor(executor),
        limiter(config.limits.rate_per_second, config.limits.rate_burst,
                config.limits.max_tracked_addresses) {
    if (!config.unix_time) {
      config.unix_time = system_unix_time;
    }
  }

  void log(std::string_view line) const {
    if (config.log) {
      config.log(line);
    }
  }

  // -- Registry ------------------------------------------------------------

  std::uint32_t id_for(const proto::DevicePublicKey& key) {
    if (auto it = ids_by_key.find(key); it != ids_by_key.end()) {
      return it->second;
    }
    if (ids_by_key.size() >= config.limits.max_known_devices) {
      forget_an_offline_device();
    }
    for (std::uint32_t attempt = 0;; ++attempt) {
      const std::uint32_t id = detail::derive_host_id(key, attempt);
      if (keys_by_id.emplace(id, key).second) {
        ids_by_key.emplace(key, id);
        return id;
      }
    }
  }

  void forget_an_offline_device() {
    for (auto it = ids_by_key.begin(); it != ids_by_key.end(); ++it) {
      if (!online.contains(it->second)) {
        keys_by_id.erase(it->second);
        ids_by_key.erase(it);
        return;
      }
    }
  }

  bool is_online(std::uint32_t id, const proto::DevicePublicKey& key) const {
    const auto it = online.find(id);
    return it != online.end() && it->second->key == key;
  }

  void bind_to_account(const std::string& sub, const proto::DevicePublicKey& key, std::uint32_t id,
                       std::string name) {
    auto account = accounts.find(sub);
    if (account == accounts.end()) {
      if (accounts.size() >= config.limits.max_accounts) {
        return;
      }
      account = accounts.emplace(sub, std::vector<AccountDevice>{}).first;
    }
    auto& devices = account->second;
    auto same = std::find_if(devices.begin(), devices.end(),
                             [&](const AccountDevice& d) { return d.key == key; });
    if (same != devices.end()) {
      same->id = id;
      same->name = std::move(name);
      return;
    }
    if (devices.size() >= config.limits.max_devices_per_account) {
      auto offline = std::find_if(devices.begin(), devices.end(),
                                  [&](const AccountDevice& d) { return !is_online(d.id, d.key); });
      if (offline == devices.end()) {
        return;
      }
      devices.erase(offline);
    }
    devices.push_back({key, id, std::move(name)});
  }

  void go_online(const std::shared_ptr<HostLink>& link) {
    auto& slot = online[link->id];
    if (slot && slot != link) {
      // The same device registered again (a host back after a network
      // change); the newer registration wins and the old one is closed.
      if (auto old = slot->conn.lock()) {
        old->close();
      }
    }
    slot = link;
  }

  void go_offline(const std::shared_ptr<HostLink>& link) {
    const auto it = online.find(link->id);
    if (it != online.end() && it->second == link) {
      online.erase(it);
      log(fmt::format("host {} offline", link->id));
    }
  }

  // -- Messages ------------------------------------------------------------

  asio::awaitable<bool> send(Conn& conn, const FromRelay& message, Clock::time_point deadline) {
    const Bytes bytes = frame_of(message);
    auto done = co_await runtime::with_deadline(clock, deadline, write_all(conn.socket, bytes));
    co_return done.has_value() && *done;
  }

  // A refusal as the last word on a connection.
  asio::awaitable<void> refuse(Conn& conn, RefusalReason reason) {
    co_await send(conn, fr::Refused{reason}, clock.now() + kFarewellLimit);
    boost::system::error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn.close();
  }

  asio::awaitable<std::expected<ToRelay, ReadEnd>> read_request(Conn& conn,
                                                                Clock::time_point deadline) {
    auto frame = co_await runtime::with_deadline(
        clock, deadline, read_small_frame(conn.socket, config.limits.max_message_bytes));
    if (!frame) {
      co_return std::unexpected(ReadEnd::TimedOut);
    }
    if (!*frame) {
      co_return std::unexpected(frame->error());
    }
    if (!**frame) {
      co_return std::unexpected(ReadEnd::Closed);
    }
    auto message = proto::decode_message<ToRelay>(***frame);
    if (!message) {
      co_return std::unexpected(ReadEnd::Undecodable);
    }
    co_return std::move(*message);
  }

  // Ends a connection whose read failed: a broken request is refused as a
  // protocol error, silence and hang-ups are simply closed.
  asio::awaitable<void> end_after(Conn& conn, ReadEnd end) {
    if (end == ReadEnd::TooLarge || end == ReadEnd::Undecodable) {
      co_await refuse(conn, RefusalReason::Protocol);
    }
    conn.close();
  }

  // Sends a fresh challenge and checks that the next message is a Proof
  // over the labelled payload signed by `key`. Refuses the connection if not.
  template <class Payload>
  asio::awaitable<bool> challenge(Conn& conn, const proto::DevicePublicKey& key, Payload payload_of,
                                  Clock::time_point deadline) {
    const auto nonce = random_bytes<proto::kNonceBytes>();
    if (!co_await send(conn, fr::Challenge{nonce}, deadline)) {
      conn.close();
      co_return false;
    }
    auto answer = co_await read_request(conn, deadline);
    if (!answer) {
      co_await end_after(conn, answer.error());
      co_return false;
    }
    const auto* proof = std::get_if<tr::Proof>(&*answer);
    if (proof == nullptr) {
      co_await refuse(conn, RefusalReason::Protocol);
      co_return false;
    }
    const auto payload = payload_of(nonce);
    if (!relay::verify_signature(key, payload, proof->signature)) {
      co_await refuse(conn, RefusalReason::BadProof);
      co_return false;
    }
    co_return true;
  }

  proto::AccountState account_state(const proto::DevicePublicKey& key,
                                    const std::optional<tr::RegisterAccount>& account,
                                    std::optional<relay::AssertionClaims>& claims) const {
    if (!account) {
      return proto::AccountState::Unbound;
    }
    if (!config.account_key) {
      return proto::AccountState::Disabled;
    }
    claims = detail::verify_assertion(account->assertion, *config.account_key, config.unix_time());
    // An assertion for another device proves nothing about this one.
    if (!claims || claims->device_key != key) {
      claims.reset();
      return proto::AccountState::Rejected;
    }
    return proto::AccountState::Bound;
  }

  // -- Exchanges -----------------------------------------------------------

  static asio::awaitable<void> register_host(std::shared_ptr<State> self,
                                             std::shared_ptr<Conn> conn, proto::DevicePublicKey key,
                                             std::optional<tr::RegisterAccount> account,
                                             bool legacy, Clock::time_point deadline) {
    std::optional<relay::AssertionClaims> claims;
    const proto::AccountState state = self->account_state(key, account, claims);
    if (!co_await self->challenge(*conn, key, proto::register_payload, deadline)) {
      co_return;
    }
    const std::uint32_t id = self->id_for(key);
    if (claims) {
      self->bind_to_account(claims->sub, key, id, proto::clean_name(account->device_name));
    }
    auto [outbox, inbox] = runtime::BoundedQueue<Bytes>::create(self->config.limits.host_outbox);
    auto link = std::make_shared<HostLink>(HostLink{id, key, conn, std::move(outbox), 0});
    self->go_online(link);
    const FromRelay answer =
        legacy ? FromRelay{fr::Registered{id}} : FromRelay{fr::RegisteredAccount{id, state}};
    if (co_await self->send(*conn, answer, deadline)) {
      self->log(fmt::format("host {} online", id));
      co_await runtime::wait_any(runtime::WaitOrder::arrival, host_reader(self, conn, link),
                                 host_writer(self, conn, std::move(inbox)));
    }
    conn->close();
    self->go_offline(link);
  }

  // Answers the host's keep-alive pings until it goes quiet or away.
  static asio::awaitable<void> host_reader(std::shared_ptr<State> self, std::shared_ptr<Conn> conn,
                                           std::shared_ptr<HostLink> link) {
    for (;;) {
      auto request =
          co_await self->read_request(*conn, self->clock.now() + self->config.limits.idle_limit);
      if (!request || !std::holds_alternative<tr::Ping>(*request)) {
        co_return;
      }
      if (!link->outbox.try_send(frame_of(fr::Pong{}))) {
        co_return;  // a host that pings faster than it reads
      }
    }
  }

  // Writes what the relay has for the host: Pong and Incoming.
  static asio::awaitable<void> host_writer(std::shared_ptr<State> self, std::shared_ptr<Conn> conn,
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

  static asio::awaitable<void> connect_viewer(std::shared_ptr<State> self,
                                              std::shared_ptr<Conn> conn, std::uint32_t host_id) {
    const auto host = self->online.find(host_id);
    if (host == self->online.end()) {
      co_await self->refuse(*conn, RefusalReason::Offline);
      co_return;
    }
    const std::shared_ptr<HostLink> link = host->second;
    if (link->pending >= self->config.limits.max_pending_per_host) {
      co_await self->refuse(*conn, RefusalReason::Unavailable);
      co_return;
    }
    const auto ticket = random_bytes<proto::kTicketBytes>();
    if (!link->outbox.try_send(frame_of(fr::Incoming{ticket}))) {
      co_await self->refuse(*conn, RefusalReason::Unavailable);
      co_return;
    }
    ++link->pending;
    // The viewer now waits, unserved, for the host's Accept or the sweep.
    self->pending.emplace(
        ticket, Pending{conn, link, self->clock.now() + self->config.limits.ticket_limit});
  }

  void release(Pending& entry) {
    if (auto link = entry.host.lock()) {
      --link->pending;
    }
  }

  static asio::awaitable<void> accept_host(std::shared_ptr<State> self, std::shared_ptr<Conn> conn,
                                           proto::Ticket ticket, Clock::time_point deadline) {
    const auto it = self->pending.find(ticket);
    if (it == self->pending.end() || it->second.deadline <= self->clock.now()) {
      co_await self->refuse(*conn, RefusalReason::BadToken);
      co_return;
    }
    Pending entry = std::move(it->second);
    self->pending.erase(it);
    self->release(entry);
    const std::shared_ptr<Conn> viewer = std::move(entry.viewer);
    if (!co_await self->send(*viewer, fr::Paired{ticket}, deadline) ||
        !co_await self->send(*conn, fr::Paired{ticket}, deadline)) {
      viewer->close();
      conn->close();
      co_return;
    }
    self->log("session paired");
    using namespace asio::experimental::awaitable_operators;
    const std::size_t buffer = self->config.limits.pipe_buffer_bytes;
    co_await (detail::pump(viewer->socket, conn->socket, buffer) &&
              detail::pump(conn->socket, viewer->socket, buffer));
    viewer->close();
    conn->close();
  }

  static asio::awaitable<void> list_devices(std::shared_ptr<State> self, std::shared_ptr<Conn> conn,
                                            std::string assertion, Clock::time_point deadline) {
    if (!self->config.account_key) {
      co_await self->refuse(*conn, RefusalReason::AccountsDisabled);
      co_return;
    }
    const auto claims =
        detail::verify_assertion(assertion, *self->config.account_key, self->config.unix_time());
    if (!claims) {
      co_await self->refuse(*conn, RefusalReason::AccountRejected);
      co_return;
    }
    if (!co_await self->challenge(*conn, claims->device_key, proto::list_devices_payload,
                                  deadline)) {
      co_return;
    }
    fr::Devices listed;
    if (const auto account = self->accounts.find(claims->sub); account != self->accounts.end()) {
      for (const AccountDevice& device : account->second) {
        listed.devices.push_back({device.id, device.name, self->is_online(device.id, device.key)});
      }
    }
    co_await self->send(*conn, listed, deadline);
    boost::system::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn->close();
  }

  // -- Connections ---------------------------------------------------------

  static asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<Conn> conn) {
    if (self->live.size() > self->config.limits.max_connections) {
      co_await self->refuse(*conn, RefusalReason::Unavailable);
      co_return;
    }
    if (!self->limiter.allow(conn->peer, self->clock.now())) {
      co_await self->refuse(*conn, RefusalReason::RateLimited);
      co_return;
    }
    // Pings do not extend the time a connection has to say what it wants.
    const Clock::time_point deadline = self->clock.now() + self->config.limits.handshake_limit;
    for (;;) {
      auto request = co_await self->read_request(*conn, deadline);
      if (!request) {
        co_await self->end_after(*conn, request.error());
        co_return;
      }
      if (std::holds_alternative<tr::Ping>(*request)) {
        if (!co_await self->send(*conn, fr::Pong{}, deadline)) {
          conn->close();
          co_return;
        }
        continue;
      }
      if (auto* hello = std::get_if<tr::Hello>(&*request)) {
        co_await register_host(self, conn, hello->key, std::nullopt, true, deadline);
      } else if (auto* reg = std::get_if<tr::Register>(&*request)) {
        co_await register_host(self, conn, reg->key, std::move(reg->account), false, deadline);
      } else if (auto* connect = std::get_if<tr::Connect>(&*request)) {
        co_await connect_viewer(self, conn, connect->host_id);
      } else if (auto* accept = std::get_if<tr::Accept>(&*request)) {
        co_await accept_host(self, conn, accept->ticket, deadline);
      } else if (auto* list = std::get_if<tr::ListDevices>(&*request)) {
        co_await list_devices(self, conn, std::move(list->assertion), deadline);
      } else {
        co_await self->refuse(*conn, RefusalReason::Protocol);
      }
      co_return;
    }
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> self) {
    while (!self->stopped) {
      auto [error, socket] =
          co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (self->stopped) {
        co_return;
      }
      if (error) {
        self->log(fmt::format("accept failed: {}", error.message()));
        co_await self->clock.sleep_for(kAcceptRetry);
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<Conn>(std::move(socket), self);
      asio::co_spawn(self->executor, serve(self, std::move(conn)), asio::detached);
    }
  }

  // Ends tickets that waited too long (the host never accepted) and forgets
  // rate-limit entries that have refilled.
  static asio::awaitable<void> sweep_loop(std::shared_ptr<State> self) {
    while (!self->stopped) {
      co_await self->clock.sleep_for(kSweepInterval);
      const Clock::time_point now = self->clock.now();
      for (auto it = self->pending.begin(); it != self->pending.end();) {
        if (it->second.deadline > now) {
          ++it;
          continue;
        }
        self->release(it->second);
        // The host did not take the session in time: to the viewer that is
        // a host that is not there.
        asio::co_spawn(self->executor, farewell(self, std::move(it->second.viewer)),
                       asio::detached);
        it = self->pending.erase(it);
      }
      self->limiter.sweep(now);
    }
  }

  static asio::awaitable<void> farewell(std::shared_ptr<State> self, std::shared_ptr<Conn> conn) {
    co_await self->refuse(*conn, RefusalReason::Offline);
  }

  void stop() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (Conn* conn : live) {
      conn->close();
    }
    online.clear();
    pending.clear();
  }

  asio::any_io_executor executor;
  ServerConfig config;
  Clock& clock;
  tcp::acceptor acceptor;
  bool stopped = false;
  std::unordered_set<Conn*> live;
  std::map<proto::DevicePublicKey, std::uint32_t> ids_by_key;
  std::unordered_map<std::uint32_t, proto::DevicePublicKey> keys_by_id;
  std::unordered_map<std::uint32_t, std::shared_ptr<HostLink>> online;
  std::map<proto::Ticket, Pending> pending;
  std::map<std::string, std::vector<AccountDevice>> accounts;
  detail::RateLimiter limiter;
};

namespace {

Conn::Conn(tcp::socket s, std::weak_ptr<RelayServer::State> o)
    : socket(std::move(s)), owner(std::move(o)) {
  boost::system::error_code error;
  const auto remote = socket.remote_endpoint(error);
  if (!error) {
    peer = remote.address();
  }
  if (auto state = owner.lock()) {
    state->live.insert(this);
  }
}

Conn::~Conn() {
  if (auto state = owner.lock()) {
    state->live.erase(this);
  }
}

}  // namespace

std::optional<tcp::endpoint> parse_listen_address(std::string_view text) {
  const auto parts = runtime::split_host_port(text);
  // An IPv6 address must be bracketed, or its own colons would hide the port.
  if (!parts || (!parts->bracketed && parts->host.find(':') != std::string::npos)) {
    return std::nullopt;
  }
  boost::system::error_code bad;
  const auto address = asio::ip::make_address(parts->host, bad);
  if (bad) {
    return std::nullopt;
  }
  return tcp::endpoint(address, parts->number);
}

RelayServer::RelayServer(asio::any_io_executor executor, ServerConfig config, Clock& clock) {
  session::ensure_sodium();  // the random source for challenges and tickets
  state_ = std::make_shared<State>(std::move(executor), std::move(config), clock);
}

RelayServer::~RelayServer() {
  state_->stop();
}

std::expected<tcp::endpoint, boost::system::error_code> RelayServer::listen() {
  boost::system::error_code error;
  tcp::acceptor& acceptor = state_->acceptor;
  const tcp::endpoint& endpoint = state_->config.endpoint;
  acceptor.open(endpoint.protocol(), error);
  if (!error) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  }
  if (!error) {
    acceptor.bind(endpoint, error);
  }
  if (!error) {
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    acceptor.close();
    return std::unexpected(error);
  }
  return acceptor.local_endpoint();
}

asio::awaitable<void> RelayServer::run() {
  std::shared_ptr<State> self = state_;
  co_await runtime::wait_any(runtime::WaitOrder::arrival, State::accept_loop(self),
                             State::sweep_loop(self));
}

void RelayServer::stop() {
  state_->stop();
}

std::size_t RelayServer::connection_count() const {
  return state_->live.size();
}

}  // namespace qerno::relay_server
