#include "bodies.h"

namespace qerno::proto::bodies {

namespace {

constexpr std::uint8_t kRoleCount = 2;
constexpr std::uint8_t kMouseButtonCount = 3;
constexpr std::uint8_t kPermissionKindCount = 2;
constexpr std::uint8_t kRefusalCount = 3;

using compact::Reader;
using compact::Writer;

void write(Writer& w, const MonitorInfo& m) {
  w.text(m.name);
  w.u32(m.width);
  w.u32(m.height);
  w.boolean(m.primary);
}
void read(Reader& r, MonitorInfo& m) {
  m.name = r.text();
  m.width = r.u32();
  m.height = r.u32();
  m.primary = r.boolean();
}

void write(Writer& w, const HostInfo& h) {
  w.text(h.name);
  w.text(h.os);
  w.count(h.monitors.size());
  for (const auto& monitor : h.monitors) {
    write(w, monitor);
  }
  w.u32(h.shared);
}
void read(Reader& r, HostInfo& h) {
  h.name = r.text();
  h.os = r.text();
  r.sequence(h.monitors, [](Reader& reader, MonitorInfo& m) { read(reader, m); });
  h.shared = r.u32();
}

void write(Writer& w, const Tile& t) {
  w.u32(t.x);
  w.u32(t.y);
  w.u32(t.width);
  w.u32(t.height);
  w.byte_list(t.data);
}
void read(Reader& r, Tile& t) {
  t.x = r.u32();
  t.y = r.u32();
  t.width = r.u32();
  t.height = r.u32();
  t.data = r.byte_list();
}

void write(Writer& w, const EncodedFrame& f) {
  w.u64(f.seq);
  w.u32(f.width);
  w.u32(f.height);
  w.boolean(f.keyframe);
  w.count(f.tiles.size());
  for (const auto& tile : f.tiles) {
    write(w, tile);
  }
}
void read(Reader& r, EncodedFrame& f) {
  f.seq = r.u64();
  f.width = r.u32();
  f.height = r.u32();
  f.keyframe = r.boolean();
  r.sequence(f.tiles, [](Reader& reader, Tile& t) { read(reader, t); });
}

// KeyValue alternatives.
void write(Writer& w, char32_t c) {
  w.character(c);
}
void read(Reader& r, char32_t& c) {
  c = r.character();
}
void write(Writer& w, const NamedKey& k) {
  write_enum(w, k.code);
  if (k.code == NamedKeyCode::F) {
    w.u8(k.function_number);
  }
}
void read(Reader& r, NamedKey& k) {
  k.code = read_enum<NamedKeyCode>(r, kNamedKeyCount);
  if (r.ok() && k.code == NamedKeyCode::F) {
    k.function_number = r.u8();
  }
}

// InputEvent alternatives.
void write(Writer& w, const MoveInput& m) {
  w.u16(m.x);
  w.u16(m.y);
}
void read(Reader& r, MoveInput& m) {
  m.x = r.u16();
  m.y = r.u16();
}
void write(Writer& w, const ButtonInput& b) {
  write_enum(w, b.button);
  w.boolean(b.down);
}
void read(Reader& r, ButtonInput& b) {
  b.button = read_enum<MouseButton>(r, kMouseButtonCount);
  b.down = r.boolean();
}
void write(Writer& w, const ScrollInput& s) {
  w.i32(s.dx);
  w.i32(s.dy);
}
void read(Reader& r, ScrollInput& s) {
  s.dx = r.i32();
  s.dy = r.i32();
}
void write(Writer& w, const KeyInput& k) {
  write_variant(w, k.key, [](Writer& out, const auto& alternative) { write(out, alternative); });
  w.boolean(k.down);
}
void read(Reader& r, KeyInput& k) {
  read_variant(r, k.key, [](Reader& in, auto& alternative) { read(in, alternative); });
  k.down = r.boolean();
}
void write(Writer& w, const TextInput& t) {
  w.text(t.text);
}
void read(Reader& r, TextInput& t) {
  t.text = r.text();
}

// PeerMessage alternatives.
void write(Writer& w, const peer::Confirm& m) {
  write_enum(w, m.role);
}
void read(Reader& r, peer::Confirm& m) {
  m.role = read_enum<Role>(r, kRoleCount);
}
void write(Writer& w, const peer::Info& m) {
  write(w, m.info);
}
void read(Reader& r, peer::Info& m) {
  read(r, m.info);
}
void write(Writer& w, const peer::Frame& m) {
  write(w, m.frame);
}
void read(Reader& r, peer::Frame& m) {
  read(r, m.frame);
}
void write(Writer& w, const peer::Ack& m) {
  w.u64(m.seq);
}
void read(Reader& r, peer::Ack& m) {
  m.seq = r.u64();
}
void write(Writer&, const peer::KeyframeRequest&) {}
void read(Reader&, peer::KeyframeRequest&) {}
void write(Writer& w, const peer::SelectMonitor& m) {
  w.u32(m.index);
}
void read(Reader& r, peer::SelectMonitor& m) {
  m.index = r.u32();
}
void write(Writer& w, const peer::Input& m) {
  write_variant(w, m.event, [](Writer& out, const auto& alternative) { write(out, alternative); });
}
void read(Reader& r, peer::Input& m) {
  read_variant(r, m.event, [](Reader& in, auto& alternative) { read(in, alternative); });
}
void write(Writer& w, const peer::Close& m) {
  w.text(m.reason);
}
void read(Reader& r, peer::Close& m) {
  m.reason = r.text();
}
void write(Writer& w, const peer::Permissions& m) {
  w.boolean(m.control);
  w.boolean(m.elevated);
}
void read(Reader& r, peer::Permissions& m) {
  m.control = r.boolean();
  m.elevated = r.boolean();
}
void write(Writer& w, const peer::RequestPermission& m) {
  write_enum(w, m.kind);
}
void read(Reader& r, peer::RequestPermission& m) {
  m.kind = read_enum<PermissionKind>(r, kPermissionKindCount);
}
void write(Writer& w, const peer::PermissionAnswer& m) {
  write_enum(w, m.kind);
  w.boolean(m.granted);
  w.option(m.refusal.has_value());
  if (m.refusal) {
    write_enum(w, *m.refusal);
  }
}
void read(Reader& r, peer::PermissionAnswer& m) {
  m.kind = read_enum<PermissionKind>(r, kPermissionKindCount);
  m.granted = r.boolean();
  if (r.option()) {
    m.refusal = read_enum<Refusal>(r, kRefusalCount);
  }
}

}  // namespace

void write(Writer& w, const PeerMessage& message) {
  write_variant(w, message, [](Writer& out, const auto& alternative) { write(out, alternative); });
}
void read(Reader& r, PeerMessage& message) {
  read_variant(r, message, [](Reader& in, auto& alternative) { read(in, alternative); });
}

}  // namespace qerno::proto::bodies
