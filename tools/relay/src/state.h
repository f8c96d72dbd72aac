// What one RelayServer holds, shared by its accept and sweep loops and the
// task serving each connection. Lives on the server's one executor; not
// thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qerno/relay_server/server.h"
#include "qerno/runtime/clock.h"
#include "rate_limit.h"
#include "registry.h"
#include "wire.h"

namespace qerno::relay_server {

namespace detail {

// A viewer waiting for its host to accept.
struct Pending {
  std::shared_ptr<Conn> viewer;
  std::weak_ptr<HostLink> host;
  runtime::Clock::time_point deadline;
};

}  // namespace detail

struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
  State(boost::asio::any_io_executor ex, ServerConfig cfg, runtime::Clock& clk);

  void log(std::string_view line) const {
    if (config.log) {
      config.log(line);
    }
  }

  // The ticket no longer counts against its host.
  static void release(detail::Pending& entry) {
    if (auto link = entry.host.lock()) {
      --link->pending;
    }
  }

  // Stops accepting and closes every connection.
  void stop();

  boost::asio::any_io_executor executor;
  ServerConfig config;
  runtime::Clock& clock;
  boost::asio::ip::tcp::acceptor acceptor;
  bool stopped = false;
  std::unordered_set<detail::Conn*> live;
  detail::Registry registry;
  std::map<proto::Ticket, detail::Pending> pending;
  detail::RateLimiter limiter;
};

}  // namespace qerno::relay_server
