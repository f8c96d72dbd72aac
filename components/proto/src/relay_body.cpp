#include "bodies.h"

namespace qerno::proto::bodies {

namespace {

using compact::Reader;
using compact::Writer;

void write(Writer& w, const RelayDevice& d) {
  w.u32(d.id);
  w.text(d.name);
  w.boolean(d.online);
}
void read(Reader& r, RelayDevice& d) {
  d.id = r.u32();
  d.name = r.text();
  d.online = r.boolean();
}

// ToRelay alternatives.
void write(Writer& w, const to_relay::Hello& m) {
  w.fixed(m.key);
}
void read(Reader& r, to_relay::Hello& m) {
  r.fixed(m.key);
}
void write(Writer& w, const to_relay::Proof& m) {
  w.byte_list(m.signature);
}
void read(Reader& r, to_relay::Proof& m) {
  m.signature = r.byte_list();
}
void write(Writer& w, const to_relay::Connect& m) {
  w.u32(m.host_id);
}
void read(Reader& r, to_relay::Connect& m) {
  m.host_id = r.u32();
}
void write(Writer& w, const to_relay::Accept& m) {
  w.fixed(m.ticket);
}
void read(Reader& r, to_relay::Accept& m) {
  r.fixed(m.ticket);
}
void write(Writer&, const to_relay::Ping&) {}
void read(Reader&, to_relay::Ping&) {}
void write(Writer& w, const to_relay::Register& m) {
  w.fixed(m.key);
  w.option(m.account.has_value());
  if (m.account) {
    w.text(m.account->assertion);
    w.text(m.account->device_name);
  }
}
void read(Reader& r, to_relay::Register& m) {
  r.fixed(m.key);
  if (r.option()) {
    auto& account = m.account.emplace();
    account.assertion = r.text();
    account.device_name = r.text();
  }
}
void write(Writer& w, const to_relay::ListDevices& m) {
  w.text(m.assertion);
}
void read(Reader& r, to_relay::ListDevices& m) {
  m.assertion = r.text();
}

// FromRelay alternatives.
void write(Writer& w, const from_relay::Challenge& m) {
  w.fixed(m.nonce);
}
void read(Reader& r, from_relay::Challenge& m) {
  r.fixed(m.nonce);
}
void write(Writer& w, const from_relay::Registered& m) {
  w.u32(m.id);
}
void read(Reader& r, from_relay::Registered& m) {
  m.id = r.u32();
}
void write(Writer& w, const from_relay::Incoming& m) {
  w.fixed(m.ticket);
}
void read(Reader& r, from_relay::Incoming& m) {
  r.fixed(m.ticket);
}
void write(Writer& w, const from_relay::Paired& m) {
  w.fixed(m.ticket);
}
void read(Reader& r, from_relay::Paired& m) {
  r.fixed(m.ticket);
}
void write(Writer&, const from_relay::Pong&) {}
void read(Reader&, from_relay::Pong&) {}
void write(Writer& w, const from_relay::Refused& m) {
  write_enum(w, m.reason);
}
void read(Reader& r, from_relay::Refused& m) {
  m.reason = read_enum<RefusalReason>(r, kRefusalReasonCount);
}
void write(Writer& w, const from_relay::RegisteredAccount& m) {
  w.u32(m.id);
  write_enum(w, m.account);
}
void read(Reader& r, from_relay::RegisteredAccount& m) {
  m.id = r.u32();
  m.account = read_enum<AccountState>(r, kAccountStateCount);
}
void write(Writer& w, const from_relay::Devices& m) {
  w.count(m.devices.size());
  for (const auto& device : m.devices) {
    write(w, device);
  }
}
void read(Reader& r, from_relay::Devices& m) {
  r.sequence(m.devices, [](Reader& in, RelayDevice& d) { read(in, d); });
}

}  // namespace

void write(Writer& w, const ToRelay& message) {
  write_variant(w, message, [](Writer& out, const auto& alternative) { write(out, alternative); });
}
void read(Reader& r, ToRelay& message) {
  read_variant(r, message, [](Reader& in, auto& alternative) { read(in, alternative); });
}
void write(Writer& w, const FromRelay& message) {
  write_variant(w, message, [](Writer& out, const auto& alternative) { write(out, alternative); });
}
void read(Reader& r, FromRelay& message) {
  read_variant(r, message, [](Reader& in, auto& alternative) { read(in, alternative); });
}

void write(Writer& w, const SignInHello& message) {
  w.u8(message.version);
  write_enum(w, message.mode);
}
void read(Reader& r, SignInHello& message) {
  message.version = r.u8();
  message.mode = read_enum<PairingMode>(r, kPairingModeCount);
}

void write(Writer& w, const SaltMessage& message) {
  w.fixed(message.salt);
}
void read(Reader& r, SaltMessage& message) {
  r.fixed(message.salt);
}

}  // namespace qerno::proto::bodies
