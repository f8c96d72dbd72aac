#include "bodies.h"

namespace qerno::proto {

// The field list of every peer message struct, in wire order.
namespace compact {

template <>
inline constexpr std::uint32_t kEnumVariants<Role> = 2;
template <>
inline constexpr std::uint32_t kEnumVariants<MouseButton> = 3;
template <>
inline constexpr std::uint32_t kEnumVariants<NamedKeyCode> = kNamedKeyCount;
template <>
inline constexpr std::uint32_t kEnumVariants<PermissionKind> = 2;
template <>
inline constexpr std::uint32_t kEnumVariants<Refusal> = 3;

template <>
struct Fields<MonitorInfo> {
  static void walk(auto& f, auto& m) { f(m.name, m.width, m.height, m.primary); }
};
template <>
struct Fields<HostInfo> {
  static void walk(auto& f, auto& h) { f(h.name, h.os, h.monitors, h.shared); }
};
template <>
struct Fields<Tile> {
  static void walk(auto& f, auto& t) { f(t.x, t.y, t.width, t.height, t.data); }
};
template <>
struct Fields<EncodedFrame> {
  static void walk(auto& f, auto& e) { f(e.seq, e.width, e.height, e.keyframe, e.tiles); }
};
// The function number follows only for F.
template <>
struct Fields<NamedKey> {
  static void walk(auto& f, auto& k) {
    f(k.code);
    if (f.ok() && k.code == NamedKeyCode::F) {
      f(k.function_number);
    }
  }
};
template <>
struct Fields<MoveInput> {
  static void walk(auto& f, auto& m) { f(m.x, m.y); }
};
template <>
struct Fields<ButtonInput> {
  static void walk(auto& f, auto& b) { f(b.button, b.down); }
};
template <>
struct Fields<ScrollInput> {
  static void walk(auto& f, auto& s) { f(s.dx, s.dy); }
};
template <>
struct Fields<KeyInput> {
  static void walk(auto& f, auto& k) { f(k.key, k.down); }
};
template <>
struct Fields<TextInput> {
  static void walk(auto& f, auto& t) { f(t.text); }
};
template <>
struct Fields<peer::Confirm> {
  static void walk(auto& f, auto& m) { f(m.role); }
};
template <>
struct Fields<peer::Info> {
  static void walk(auto& f, auto& m) { f(m.info); }
};
template <>
struct Fields<peer::Frame> {
  static void walk(auto& f, auto& m) { f(m.frame); }
};
template <>
struct Fields<peer::Ack> {
  static void walk(auto& f, auto& m) { f(m.seq); }
};
template <>
struct Fields<peer::SelectMonitor> {
  static void walk(auto& f, auto& m) { f(m.index); }
};
template <>
struct Fields<peer::Input> {
  static void walk(auto& f, auto& m) { f(m.event); }
};
template <>
struct Fields<peer::Close> {
  static void walk(auto& f, auto& m) { f(m.reason); }
};
template <>
struct Fields<peer::Permissions> {
  static void walk(auto& f, auto& m) { f(m.control, m.elevated); }
};
template <>
struct Fields<peer::RequestPermission> {
  static void walk(auto& f, auto& m) { f(m.kind); }
};
template <>
struct Fields<peer::PermissionAnswer> {
  static void walk(auto& f, auto& m) { f(m.kind, m.granted, m.refusal); }
};

}  // namespace compact

namespace bodies {

void write(compact::Writer& w, const PeerMessage& message) {
  w(message);
}
void read(compact::Reader& r, PeerMessage& message) {
  r(message);
}

}  // namespace bodies
}  // namespace qerno::proto
