#include "qerno/relay_server/server.h"

#include <signal.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exchanges.h"
#include "qerno/runtime/dial.h"
#include "qerno/runtime/select.h"
#include "qerno/session/sodium.h"
#include "state.h"
#include "wire.h"

namespace qerno::relay_server {

namespace detail {

Conn::Conn(boost::asio::ip::tcp::socket s, std::weak_ptr<RelayServer::State> o)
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

}  // namespace detail

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using proto::RefusalReason;
using Clock = runtime::Clock;
using detail::Conn;
using detail::StatePtr;
namespace fr = proto::from_relay;
namespace tr = proto::to_relay;

// The sweep of expired tickets and idle rate-limit entries runs this often.
constexpr auto kSweepInterval = std::chrono::seconds(1);
// Pause after a failed accept (out of descriptors), so the loop does not spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::uint64_t system_unix_time() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

asio::awaitable<void> serve(StatePtr self, std::shared_ptr<Conn> conn) {
  if (self->live.size() > self->config.limits.max_connections) {
    co_await refuse(*conn, RefusalReason::Unavailable, self->clock);
    co_return;
  }
  if (!self->limiter.allow(conn->peer, self->clock.now())) {
    co_await refuse(*conn, RefusalReason::RateLimited, self->clock);
    co_return;
  }
  // Pings do not extend the time a connection has to say what it wants.
  const Clock::time_point deadline = self->clock.now() + self->config.limits.handshake_limit;
  for (;;) {
    auto request =
        co_await read_request(*conn, self->clock, deadline, self->config.limits.max_message_bytes);
    if (!request) {
      co_await end_after(*conn, request.error(), self->clock);
      co_return;
    }
    if (std::holds_alternative<tr::Ping>(*request)) {
      if (!co_await send(*conn, fr::Pong{}, self->clock, deadline)) {
        conn->close();
        co_return;
      }
      continue;
    }
    if (auto* hello = std::get_if<tr::Hello>(&*request)) {
      co_await detail::register_host(self, conn, hello->key, std::nullopt, true, deadline);
    } else if (auto* reg = std::get_if<tr::Register>(&*request)) {
      co_await detail::register_host(self, conn, reg->key, std::move(reg->account), false,
                                     deadline);
    } else if (auto* connect = std::get_if<tr::Connect>(&*request)) {
      co_await detail::connect_viewer(self, conn, connect->host_id);
    } else if (auto* accept = std::get_if<tr::Accept>(&*request)) {
      co_await detail::accept_host(self, conn, accept->ticket, deadline);
    } else if (auto* list = std::get_if<tr::ListDevices>(&*request)) {
      co_await detail::list_devices(self, conn, std::move(list->assertion), deadline);
    } else {
      co_await refuse(*conn, RefusalReason::Protocol, self->clock);
    }
    co_return;
  }
}

asio::awaitable<void> accept_loop(StatePtr self) {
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

// A ticket that waited too long: to the viewer that is a host that is not
// there.
asio::awaitable<void> farewell(StatePtr self, std::shared_ptr<Conn> conn) {
  co_await refuse(*conn, RefusalReason::Offline, self->clock);
}

// Ends tickets that waited too long (the host never accepted) and forgets
// rate-limit entries that have refilled.
asio::awaitable<void> sweep_loop(StatePtr self) {
  while (!self->stopped) {
    co_await self->clock.sleep_for(kSweepInterval);
    const Clock::time_point now = self->clock.now();
    for (auto it = self->pending.begin(); it != self->pending.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      RelayServer::State::release(it->second);
      // The host did not take the session in time: to the viewer that is
      // a host that is not there.
      asio::co_spawn(self->executor, farewell(self, std::move(it->second.viewer)), asio::detached);
      it = self->pending.erase(it);
    }
    self->limiter.sweep(now);
  }
}

}  // namespace

RelayServer::State::State(asio::any_io_executor ex, ServerConfig cfg, Clock& clk)
    : executor(std::move(ex)),
      config(std::move(cfg)),
      clock(clk),
      acceptor(executor),
      registry(config.limits),
      limiter(config.limits.rate_per_second, config.limits.rate_burst,
              config.limits.max_tracked_addresses) {
  if (!config.unix_time) {
    config.unix_time = system_unix_time;
  }
}

void RelayServer::State::stop() {
  stopped = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  for (Conn* conn : live) {
    conn->close();
  }
  registry.clear_online();
  pending.clear();
}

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

namespace {

// The relay splices bytes between sockets, and splice() has no MSG_NOSIGNAL:
// writing into a socket whose peer has gone raises SIGPIPE, whose default
// action would end the whole relay instead of the one session. The failed
// write still returns EPIPE, which ends that session.
// A handler the embedding program set stays: it has chosen already.
void ignore_broken_pipes() {
#ifdef SIGPIPE
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
#endif
}

}  // namespace

RelayServer::RelayServer(asio::any_io_executor executor, ServerConfig config, Clock& clock) {
  session::ensure_sodium();  // the random source for challenges and tickets
  ignore_broken_pipes();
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
  co_await runtime::wait_any(runtime::WaitOrder::Arrival, accept_loop(self), sweep_loop(self));
}

void RelayServer::stop() {
  state_->stop();
}

std::size_t RelayServer::connection_count() const {
  return state_->live.size();
}

}  // namespace qerno::relay_server
