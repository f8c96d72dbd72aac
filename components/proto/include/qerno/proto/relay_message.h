// Messages of a connection to the relay: ToRelay (client to relay) and
// FromRelay (relay to client). A host registers and keeps its registration
// alive with them, a viewer asks for a host by ID, a host joins a pending
// session, and a signed-in device lists its account's devices. The variant
// order of each std::variant below is its wire index and must never change.
//
// Plain values: texts and byte lists are owned copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qerno::proto {

inline constexpr std::size_t kDevicePublicKeyBytes = 32;  // Ed25519 public key
inline constexpr std::size_t kNonceBytes = 32;            // relay challenge
inline constexpr std::size_t kTicketBytes = 16;           // names a pending session

// A device's Ed25519 public key: how the relay knows a host and what an
// account assertion binds.
using DevicePublicKey = std::array<std::uint8_t, kDevicePublicKeyBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;
using Ticket = std::array<std::uint8_t, kTicketBytes>;

// Why the relay refused a request. The displayed text of each reason is its
// name exactly as spelled here (see refusal_reason_name).
enum class RefusalReason : std::uint8_t {
  Offline = 0,
  BadToken = 1,
  BadProof = 2,
  Protocol = 3,
  RateLimited = 4,
  Unavailable = 5,
  AccountRejected = 6,
  AccountsDisabled = 7,
};
inline constexpr std::uint8_t kRefusalReasonCount = 8;

// "Offline", "BadToken", ... for display.
std::string_view refusal_reason_name(RefusalReason reason);

// What a Proof signs: a fixed label followed by the relay's challenge.
inline constexpr std::string_view kRegisterLabel = "qernoremote/v1 register|";
inline constexpr std::string_view kListDevicesLabel = "qernoremote/v1 list-devices|";
inline constexpr std::size_t kRegisterPayloadBytes = 24 + kNonceBytes;
inline constexpr std::size_t kListDevicesPayloadBytes = 28 + kNonceBytes;
static_assert(kRegisterLabel.size() + kNonceBytes == kRegisterPayloadBytes);
static_assert(kListDevicesLabel.size() + kNonceBytes == kListDevicesPayloadBytes);

// The payload a registration's Proof signs.
std::array<std::uint8_t, kRegisterPayloadBytes> register_payload(const Nonce& challenge);
// The payload a device listing's Proof signs.
std::array<std::uint8_t, kListDevicesPayloadBytes> list_devices_payload(const Nonce& challenge);

// The standing of a host's account binding, as the relay reports it.
enum class AccountState : std::uint8_t { Bound = 0, Unbound = 1, Disabled = 2, Rejected = 3 };
inline constexpr std::uint8_t kAccountStateCount = 4;

// One device of an account as the relay lists it. `name` is as the relay sent
// it; callers clean it (clean_name) before use.
struct RelayDevice {
  std::uint32_t id = 0;  // the device's host ID
  std::string name;
  bool online = false;
  bool operator==(const RelayDevice&) const = default;
};

namespace to_relay {
// Registration without an account: the device's Ed25519 public key.
struct Hello {
  DevicePublicKey key{};
  bool operator==(const Hello&) const = default;
};
// Signature over the current exchange's payload and the relay's challenge.
struct Proof {
  std::vector<std::uint8_t> signature;  // 64 bytes in practice
  bool operator==(const Proof&) const = default;
};
// A viewer asks for the host with this ID.
struct Connect {
  std::uint32_t host_id = 0;
  bool operator==(const Connect&) const = default;
};
// The host joins the pending session named by the ticket.
struct Accept {
  Ticket ticket{};
  bool operator==(const Accept&) const = default;
};
// Keep-alive on the host's registration connection.
struct Ping {
  bool operator==(const Ping&) const = default;
};
// The account part of a registration: the account assertion (a bearer token:
// never log it) and this device's name.
struct RegisterAccount {
  std::string assertion;
  std::string device_name;
  bool operator==(const RegisterAccount&) const = default;
};
// Registration with the device key and, when signed in, the account.
struct Register {
  DevicePublicKey key{};
  std::optional<RegisterAccount> account;
  bool operator==(const Register&) const = default;
};
// Ask for the devices of the account that the assertion names.
struct ListDevices {
  std::string assertion;
  bool operator==(const ListDevices&) const = default;
};
}  // namespace to_relay

// Client to relay; variant order is the wire order.
using ToRelay = std::variant<to_relay::Hello, to_relay::Proof, to_relay::Connect, to_relay::Accept,
                             to_relay::Ping, to_relay::Register, to_relay::ListDevices>;

namespace from_relay {
// The bytes that the next Proof must cover.
struct Challenge {
  Nonce nonce{};
  bool operator==(const Challenge&) const = default;
};
// Answer to a Hello registration: this host's ID.
struct Registered {
  std::uint32_t id = 0;
  bool operator==(const Registered&) const = default;
};
// On a registration connection: a viewer wants this host.
struct Incoming {
  Ticket ticket{};
  bool operator==(const Incoming&) const = default;
};
// Viewer and host are joined; from now on the connection carries the session.
struct Paired {
  Ticket ticket{};
  bool operator==(const Paired&) const = default;
};
// Answer to Ping.
struct Pong {
  bool operator==(const Pong&) const = default;
};
// The relay refuses the request.
struct Refused {
  RefusalReason reason = RefusalReason::Offline;
  bool operator==(const Refused&) const = default;
};
// Answer to Register: this host's ID and the standing of its account binding.
struct RegisteredAccount {
  std::uint32_t id = 0;
  AccountState account = AccountState::Unbound;
  bool operator==(const RegisteredAccount&) const = default;
};
// Answer to ListDevices.
struct Devices {
  std::vector<RelayDevice> devices;
  bool operator==(const Devices&) const = default;
};
}  // namespace from_relay

// Relay to client; variant order is the wire order.
using FromRelay = std::variant<from_relay::Challenge, from_relay::Registered, from_relay::Incoming,
                               from_relay::Paired, from_relay::Pong, from_relay::Refused,
                               from_relay::RegisteredAccount, from_relay::Devices>;

}  // namespace qerno::proto
