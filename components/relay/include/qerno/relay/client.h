// The relay client: everything this system says to the relay server. Opens
// TCP connections to the relay, sends ToRelay and reads FromRelay messages
// (one enveloped message per frame), and runs the short exchanges the rest of
// the system needs: registering a host, joining a pending viewer, reaching a
// host by ID and listing an account's devices.
//
// After accept_session or reach_host succeeds the connection is a pipe to the
// peer: the relay passes every byte on unread, and the connection carries the
// sign-in exchange and then the encrypted records.
//
// Every operation is a coroutine on the caller's executor. A failed operation
// closes the connection it opened. Only list_devices_timed has a time limit;
// no operation retries by itself. Not thread-safe per connection: one
// operation at a time on a given connection. An operation that takes the
// device's signing key holds it by reference: the key must outlive it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qerno/proto/relay_message.h"
#include "qerno/relay/device_signing_key.h"
#include "qerno/relay/relay_error.h"
#include "qerno/runtime/clock.h"

namespace qerno::relay {

// A connection to the relay (and, once paired, to the peer through it).
using Connection = boost::asio::ip::tcp::socket;

template <class T>
using RelayResult = std::expected<T, RelayError>;

// The relay's well-known port, which the default relay endpoint names.
inline constexpr std::uint16_t kDefaultRelayPort = 21116;
// The device list keeps at most this many devices, in the relay's order.
inline constexpr std::size_t kMaxListedDevices = 32;
// The device list gives up after this long, connection attempt included.
inline constexpr auto kListDevicesLimit = std::chrono::seconds(10);

// A host's registration: the long-lived connection on which the relay sends
// Incoming, the host ID, and (for register_host) the account binding.
struct Registration {
  Connection connection;
  std::uint32_t host_id = 0;
  proto::AccountState account = proto::AccountState::Unbound;
};

// A registration without an account binding (register_legacy).
struct LegacyRegistration {
  Connection connection;
  std::uint32_t host_id = 0;
};

// A viewer's pipe to a host and the ticket that names the session (it goes
// into the key-exchange identity).
struct ReachedHost {
  Connection connection;
  proto::Ticket ticket{};
};

// Resolves "host:port" (at every call), connects to the first address that
// accepts, in the resolver's order, and turns TCP_NODELAY on. Every failure
// is Unreachable.
boost::asio::awaitable<RelayResult<Connection>> connect_relay(std::string address);

// Writes one enveloped message as one frame. Fails with Proto.
boost::asio::awaitable<RelayResult<void>> send_to_relay(Connection& connection,
                                                        const proto::ToRelay& message);

// Reads one frame and decodes a FromRelay. The stream ending between frames
// is Closed, a Refused message is Refused with its reason, a frame or
// decoding failure is Proto; every other message is returned.
boost::asio::awaitable<RelayResult<proto::FromRelay>> receive_from_relay(Connection& connection);

// Registers with Register (the key and, when signed in, the assertion and
// the device name), answers the challenge, and expects RegisteredAccount.
// Named register_host because `register` is a C++ keyword.
boost::asio::awaitable<RelayResult<Registration>> register_host(
    std::string address, const DeviceSigningKey& key,
    std::optional<proto::to_relay::RegisterAccount> account);

// The same with Hello and Registered; reports no account binding.
boost::asio::awaitable<RelayResult<LegacyRegistration>> register_legacy(
    std::string address, const DeviceSigningKey& key);

// Joins the pending viewer named by ticket on a fresh connection; only
// Paired with the very same ticket succeeds.
boost::asio::awaitable<RelayResult<Connection>> accept_session(std::string address,
                                                               proto::Ticket ticket);

// Asks for a host on a connection that connect_relay opened and waits,
// without a limit of its own, for Paired; returns its ticket. On success the
// connection carries the session.
boost::asio::awaitable<RelayResult<proto::Ticket>> reach_host(Connection& connection,
                                                              std::uint32_t host_id);
// The same on a connection of its own.
boost::asio::awaitable<RelayResult<ReachedHost>> reach_host(std::string address,
                                                            std::uint32_t host_id);

// The devices of the account that the assertion names, at most
// kMaxListedDevices of them, names cleaned.
boost::asio::awaitable<RelayResult<std::vector<proto::RelayDevice>>> list_devices(
    std::string address, const DeviceSigningKey& key, std::string assertion);

// list_devices abandoned with Timeout once kListDevicesLimit has passed on
// clock since the call.
boost::asio::awaitable<RelayResult<std::vector<proto::RelayDevice>>> list_devices_timed(
    std::string address, const DeviceSigningKey& key, std::string assertion, runtime::Clock& clock);
// The same on the system clock.
boost::asio::awaitable<RelayResult<std::vector<proto::RelayDevice>>> list_devices_timed(
    std::string address, const DeviceSigningKey& key, std::string assertion);

}  // namespace qerno::relay
