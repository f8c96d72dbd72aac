// RelayServer: a local relay that speaks the relay protocol from the server
// side. Hosts register under a stable nine-digit ID (proving their device key
// with a signed challenge), viewers ask for a host by ID, the host joins the
// session with the ticket the relay announced, and from then on the relay
// passes bytes both ways unread. Used by tests, benchmarks and `qerno-relay`.
//
// Holds up against hostile clients: connections are bounded in number, frames
// in size and new connections per client address (an IPv6 /64) in rate, and
// the rate limit holds however many addresses a sender has; unfinished
// registrations and unclaimed tickets expire; no input makes it crash or hold
// unbounded memory.
//
// Creating a server sets the process to ignore SIGPIPE: a peer that goes
// away mid-stream must end its session, not the process.
//
// All of a server's work runs on the one executor given to it, which must not
// be run by more than one thread at a time (an io_context run by one thread,
// or a strand). Member functions are to be called on that executor too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "qerno/relay/device_signing_key.h"
#include "qerno/runtime/clock.h"

namespace qerno::relay_server {

inline constexpr std::uint16_t kDefaultPort = 21116;
inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:21116";

struct Limits {
  // Open connections at once, pending sessions and registrations included.
  std::size_t max_connections = 1024;
  // Largest frame body of a relay message; relay messages are small (an
  // assertion is at most 1024 bytes), and a bigger frame ends the connection.
  std::size_t max_message_bytes = 8192;
  // Time from accepting a connection to the end of its first exchange (a
  // registration, a device list, a Connect or an Accept).
  runtime::Clock::duration handshake_limit = std::chrono::seconds(10);
  // Time a ticket waits for the host's Accept.
  runtime::Clock::duration ticket_limit = std::chrono::seconds(30);
  // A registered host that says nothing for this long (it pings every 30 s)
  // is taken as gone.
  runtime::Clock::duration idle_limit = std::chrono::seconds(120);
  // New connections per client (an IPv4 address, or an IPv6 /64): a bucket
  // of `rate_burst` tokens refilled at `rate_per_second`.
  double rate_per_second = 10.0;
  double rate_burst = 40.0;
  // Clients tracked by the rate limit at once. When the table is full, a new
  // client replaces the least recently seen one if its bucket has refilled,
  // and otherwise shares one more bucket (of the same rate and burst) with
  // every other client that found no room.
  std::size_t max_tracked_addresses = 4096;
  // Device keys remembered (with their IDs); offline ones are forgotten first.
  std::size_t max_known_devices = 65536;
  // Devices listed per account, and accounts remembered.
  std::size_t max_devices_per_account = 64;
  std::size_t max_accounts = 4096;
  // Tickets waiting for one host's Accept, and messages queued to one host.
  std::size_t max_pending_per_host = 16;
  std::size_t host_outbox = 32;
  // Buffer of each direction of a pipe where the kernel cannot move the
  // bytes itself.
  std::size_t pipe_buffer_bytes = 64 * 1024;
};

struct ServerConfig {
  boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::make_address("127.0.0.1"), kDefaultPort};
  // The account service's Ed25519 public key. Without it account features
  // are off: registrations report Disabled and device lists are refused.
  std::optional<proto::DevicePublicKey> account_key;
  Limits limits;
  // Wall-clock Unix seconds, for assertion expiry. Defaults to the system's.
  std::function<std::uint64_t()> unix_time;
  // Receives one line per notable event; never given secrets. May be empty.
  std::function<void(std::string_view)> log;
};

// "host:port" with a numeric IPv4 or bracketed IPv6 address; none otherwise.
std::optional<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

class RelayServer {
 public:
  // `clock` drives every time limit and must outlive the server's work.
  RelayServer(boost::asio::any_io_executor executor, ServerConfig config, runtime::Clock& clock);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds and listens; returns the endpoint it got (the port chosen when the
  // configured one is 0).
  std::expected<boost::asio::ip::tcp::endpoint, boost::system::error_code> listen();

  // Accepts and serves connections until stop(). Call after listen().
  boost::asio::awaitable<void> run();

  // Stops accepting and closes every connection, pipes included.
  void stop();

  // Open connections, for tests and logs.
  std::size_t connection_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qerno::relay_server
