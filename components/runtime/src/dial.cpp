#include "qerno/runtime/dial.h"

#include "qerno/runtime/reply.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/system/system_error.hpp>

#include <charconv>
#include <cstdint>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace qerno::runtime {

namespace {

DialError fixed(std::string_view text) {
  return DialError{{}, std::string(text)};
}

DialError from_code(boost::system::error_code ec) {
  return DialError{ec, ec.message()};
}

struct Resolved {
  boost::system::error_code ec;
  tcp::resolver::results_type results;
};

// Asio's resolver cannot be cancelled while the system resolver works, so the
// lookup runs as its own task and hands its result over a reply channel,
// whose receive can be: a dial under a time limit then ends on time and the
// late lookup is dropped.
asio::awaitable<Resolved> resolve(HostPort hp) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = make_reply<Resolved>();
  asio::co_spawn(
      ex,
      [](HostPort where, ReplySender<Resolved> reply) -> asio::awaitable<void> {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [ec, results] =
            co_await resolver.async_resolve(where.host, where.port, tcp::resolver::numeric_service,
                                            asio::as_tuple(asio::use_awaitable));
        reply.send(Resolved{ec, std::move(results)});
      }(std::move(hp), std::move(tx)),
      asio::detached);
  auto got = co_await rx.receive();
  if (!got) {
    // The lookup task ended without answering: only when its context stops.
    co_return Resolved{asio::error::operation_aborted, {}};
  }
  co_return std::move(*got);
}

}  // namespace

std::expected<HostPort, DialError> split_host_port(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(fixed(DialError::kNoPort));
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  }
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) {
    return std::unexpected(fixed(DialError::kBadPort));
  }
  return HostPort{std::string(host), std::to_string(value), value, bracketed};
}

namespace detail {

asio::awaitable<std::expected<tcp::socket, DialError>> connect_in_order(
    std::vector<tcp::endpoint> endpoints) {
  if (endpoints.empty()) {
    co_return std::unexpected(fixed(DialError::kNoAddress));
  }
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
      // Cancelled (a time limit passed): end as every cancelled operation
      // of the runtime does, so the caller sees the limit, not this error.
      throw boost::system::system_error(ec);
    }
    if (ec) {
      last = ec;
      continue;
    }
    // Small records (input, acknowledgements) must leave at once.
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) {
      co_return std::unexpected(from_code(ec));
    }
    co_return std::move(socket);
  }
  co_return std::unexpected(from_code(last));
}

}  // namespace detail

namespace {

// The coroutine owns its address text: an awaitable runs only when awaited,
// which may be after the caller's text is gone.
asio::awaitable<std::expected<tcp::socket, DialError>> dial_owned(std::string address) {
  auto hp = split_host_port(address);
  if (!hp) {
    co_return std::unexpected(hp.error());
  }

  auto resolved = co_await resolve(std::move(*hp));
  if (resolved.ec) {
    co_return std::unexpected(from_code(resolved.ec));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : resolved.results) {
    endpoints.push_back(entry.endpoint());
  }
  co_return co_await detail::connect_in_order(std::move(endpoints));
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, DialError>> dial(std::string_view address) {
  return dial_owned(std::string(address));
}

}  // namespace qerno::runtime
