// TCP dial by address text.
//
//   auto stream = co_await dial("relay.example.net:21116");
//   if (!stream) co_return std::unexpected(RelayError::unreachable(stream.error().message()));
//   tcp::socket s = std::move(*stream);     // connected, TCP_NODELAY on
//
// The text is "host:port" (a name, an IPv4 address or a bracketed IPv6
// address, a colon, a decimal port). The name is resolved with the system
// resolver and the addresses are tried in the order it gave them; the first
// that accepts wins, otherwise the last attempt's error is the result. Nagle's
// algorithm is switched off; failing to do so fails the dial. No time limit of
// its own: wrap it in with_timeout. Cancellable at every step. The text is
// copied at the call, so it need not outlive the returned awaitable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qerno::runtime {

// Why a dial failed, as the system says it ("Connection refused", "Host not
// found (authoritative)", ...) or, for what the system is never asked about,
// one of the fixed texts below.
struct DialError {
  boost::system::error_code code;  // empty for the fixed texts
  std::string text;

  static constexpr std::string_view kNoAddress = "could not resolve to any address";
  static constexpr std::string_view kNoPort = "invalid socket address";
  static constexpr std::string_view kBadPort = "invalid port value";

  std::string message() const { return text; }
};

boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, DialError>> dial(
    std::string_view address);

// An address text split into its parts.
struct HostPort {
  std::string host;          // without the brackets of an IPv6 address
  std::string port;          // the port in decimal, as the resolver takes it
  std::uint16_t number = 0;  // the same port as a number
  bool bracketed = false;    // the host was written in brackets
};

// Splits "host:port" at its last colon, unbracketing an IPv6 host; the port
// must be a decimal number up to 65535. Errors carry the fixed texts above.
// The host is not checked: dial resolves it, a listener parses it.
std::expected<HostPort, DialError> split_host_port(std::string_view address);

namespace detail {

// Connects to the first of `endpoints`, in order, that accepts, with
// TCP_NODELAY on; otherwise the last attempt's error (kNoAddress for none).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, DialError>> connect_in_order(
    std::vector<boost::asio::ip::tcp::endpoint> endpoints);

}  // namespace detail

}  // namespace qerno::runtime
