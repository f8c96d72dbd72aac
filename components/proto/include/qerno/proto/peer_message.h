// Messages that host and viewer exchange inside encrypted records, once the
// sign-in exchange has produced a channel. Every record carries exactly one
// enveloped PeerMessage. The variant order of each std::variant below is its
// wire index and must never change.
//
// Plain values: texts and byte lists are owned copies. Not thread-safe to
// mutate from several threads, like any value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qerno::proto {

// Which side of a session a party is; picks the send and receive keys.
enum class Role : std::uint8_t { Host = 0, Viewer = 1 };

// One monitor of a host, in the host's order.
struct MonitorInfo {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// What a host tells its viewer about itself.
struct HostInfo {
  std::string name;
  std::string os;
  std::vector<MonitorInfo> monitors;
  std::uint32_t shared = 0;  // index into monitors; not checked on decode
  bool operator==(const HostInfo&) const = default;
};

// One changed tile: its top-left corner, its size (1 to 64 each way) and one
// LZ4 block holding its RGBA pixels.
struct Tile {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const Tile&) const = default;
};

// One screen update as made by the tile codec.
struct EncodedFrame {
  std::uint64_t seq = 0;  // counts from 1 within its encoder
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
  std::vector<Tile> tiles;  // in the codec's order
  bool operator==(const EncodedFrame&) const = default;
};

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

// Named keys; F carries a function-key number (any u8 on the wire, 1..12 used).
enum class NamedKeyCode : std::uint8_t {
  Enter = 0,
  Escape,
  Backspace,
  Tab,
  Space,
  Delete,
  Insert,
  Home,
  End,
  PageUp,
  PageDown,
  ArrowUp,
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  Shift,
  Control,
  Alt,
  Meta,
  CapsLock,
  F,
};
inline constexpr std::uint8_t kNamedKeyCount = 21;

struct NamedKey {
  NamedKeyCode code = NamedKeyCode::Enter;
  std::uint8_t function_number = 0;  // meaningful only for NamedKeyCode::F
  bool operator==(const NamedKey&) const = default;
};

// A key: one Unicode scalar value (index 0) or a named key (index 1).
using KeyValue = std::variant<char32_t, NamedKey>;

struct MoveInput {
  std::uint16_t x = 0;  // 0 at the left edge, 65535 at the right edge
  std::uint16_t y = 0;
  bool operator==(const MoveInput&) const = default;
};
struct ButtonInput {
  MouseButton button = MouseButton::Left;
  bool down = false;
  bool operator==(const ButtonInput&) const = default;
};
struct ScrollInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const ScrollInput&) const = default;
};
struct KeyInput {
  KeyValue key;
  bool down = false;
  bool operator==(const KeyInput&) const = default;
};
struct TextInput {
  std::string text;
  bool operator==(const TextInput&) const = default;
};

// Wire input; variant order is the wire order.
using InputEvent = std::variant<MoveInput, ButtonInput, ScrollInput, KeyInput, TextInput>;

enum class PermissionKind : std::uint8_t { Control = 0, Elevated = 1 };
enum class Refusal : std::uint8_t { Declined = 0, Unsupported = 1, Pending = 2 };

namespace peer {
struct Confirm {
  Role role = Role::Host;
  bool operator==(const Confirm&) const = default;
};
struct Info {
  HostInfo info;
  bool operator==(const Info&) const = default;
};
struct Frame {
  EncodedFrame frame;
  bool operator==(const Frame&) const = default;
};
struct Ack {
  std::uint64_t seq = 0;
  bool operator==(const Ack&) const = default;
};
struct KeyframeRequest {
  bool operator==(const KeyframeRequest&) const = default;
};
struct SelectMonitor {
  std::uint32_t index = 0;
  bool operator==(const SelectMonitor&) const = default;
};
struct Input {
  InputEvent event;
  bool operator==(const Input&) const = default;
};
struct Close {
  std::string reason;
  bool operator==(const Close&) const = default;
};
struct Permissions {
  bool control = false;
  bool elevated = false;
  bool operator==(const Permissions&) const = default;
};
struct RequestPermission {
  PermissionKind kind = PermissionKind::Control;
  bool operator==(const RequestPermission&) const = default;
};
struct PermissionAnswer {
  PermissionKind kind = PermissionKind::Control;
  bool granted = false;
  std::optional<Refusal> refusal;  // absent when granted
  bool operator==(const PermissionAnswer&) const = default;
};
}  // namespace peer

// The message inside every channel record; variant order is the wire order.
using PeerMessage =
    std::variant<peer::Confirm, peer::Info, peer::Frame, peer::Ack, peer::KeyframeRequest,
                 peer::SelectMonitor, peer::Input, peer::Close, peer::Permissions,
                 peer::RequestPermission, peer::PermissionAnswer>;

}  // namespace qerno::proto
