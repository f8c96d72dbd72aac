#include "bodies.h"

namespace qerno::proto {

// The field list of every relay and sign-in message struct, in wire order.
namespace compact {

template <>
inline constexpr std::uint32_t kEnumVariants<RefusalReason> = kRefusalReasonCount;
template <>
inline constexpr std::uint32_t kEnumVariants<AccountState> = kAccountStateCount;
template <>
inline constexpr std::uint32_t kEnumVariants<PairingMode> = kPairingModeCount;

template <>
struct Fields<RelayDevice> {
  static void walk(auto& f, auto& d) { f(d.id, d.name, d.online); }
};
template <>
struct Fields<to_relay::Hello> {
  static void walk(auto& f, auto& m) { f(m.key); }
};
template <>
struct Fields<to_relay::Proof> {
  static void walk(auto& f, auto& m) { f(m.signature); }
};
template <>
struct Fields<to_relay::Connect> {
  static void walk(auto& f, auto& m) { f(m.host_id); }
};
template <>
struct Fields<to_relay::Accept> {
  static void walk(auto& f, auto& m) { f(m.ticket); }
};
template <>
struct Fields<to_relay::RegisterAccount> {
  static void walk(auto& f, auto& a) { f(a.assertion, a.device_name); }
};
template <>
struct Fields<to_relay::Register> {
  static void walk(auto& f, auto& m) { f(m.key, m.account); }
};
template <>
struct Fields<to_relay::ListDevices> {
  static void walk(auto& f, auto& m) { f(m.assertion); }
};
template <>
struct Fields<from_relay::Challenge> {
  static void walk(auto& f, auto& m) { f(m.nonce); }
};
template <>
struct Fields<from_relay::Registered> {
  static void walk(auto& f, auto& m) { f(m.id); }
};
template <>
struct Fields<from_relay::Incoming> {
  static void walk(auto& f, auto& m) { f(m.ticket); }
};
template <>
struct Fields<from_relay::Paired> {
  static void walk(auto& f, auto& m) { f(m.ticket); }
};
template <>
struct Fields<from_relay::Refused> {
  static void walk(auto& f, auto& m) { f(m.reason); }
};
template <>
struct Fields<from_relay::RegisteredAccount> {
  static void walk(auto& f, auto& m) { f(m.id, m.account); }
};
template <>
struct Fields<from_relay::Devices> {
  static void walk(auto& f, auto& m) { f(m.devices); }
};
template <>
struct Fields<SignInHello> {
  static void walk(auto& f, auto& m) { f(m.version, m.mode); }
};
template <>
struct Fields<SaltMessage> {
  static void walk(auto& f, auto& m) { f(m.salt); }
};

}  // namespace compact

namespace bodies {

void write(compact::Writer& w, const ToRelay& message) {
  w(message);
}
void read(compact::Reader& r, ToRelay& message) {
  r(message);
}
void write(compact::Writer& w, const FromRelay& message) {
  w(message);
}
void read(compact::Reader& r, FromRelay& message) {
  r(message);
}
void write(compact::Writer& w, const SignInHello& message) {
  w(message);
}
void read(compact::Reader& r, SignInHello& message) {
  r(message);
}
void write(compact::Writer& w, const SaltMessage& message) {
  w(message);
}
void read(compact::Reader& r, SaltMessage& message) {
  r(message);
}

}  // namespace bodies
}  // namespace qerno::proto
