// The arithmetic of injecting input on Windows with SendInput, as pure
// functions so it is checked on every platform: the absolute pointer scale,
// wheel data, the virtual key of each named key, the extended-key flag and
// the UTF-16 units of Unicode key input. The Windows layer fills the
// system's INPUT records from these values one for one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qerno/input/injection_service.h"
#include "qerno/proto/peer_message.h"

namespace qerno::input::windows {

// Flags of a mouse input record.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHorizontalWheel = 0x1000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// Flags of a keyboard input record.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;

inline constexpr std::int32_t kWheelDelta = 120;

// Virtual keys used by the injector outside the named-key table.
inline constexpr std::uint16_t kVkTab = 0x09;
inline constexpr std::uint16_t kVkReturn = 0x0D;

struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t data = 0;
  std::uint32_t flags = 0;
  bool operator==(const MouseInput&) const = default;
};

struct KeyboardInput {
  std::uint16_t virtual_key = 0;
  std::uint16_t scan = 0;  // a UTF-16 unit with kKeyUnicode
  std::uint32_t flags = 0;
  bool operator==(const KeyboardInput&) const = default;
};

// A desktop pixel on the 0..65535 scale of the primary screen of `size`
// pixels: (pixel * 65535 +- (size - 1) / 2) / (size - 1), toward zero. A
// screen of one pixel (or none) maps everything to 0.
std::int32_t absolute_coordinate(std::int32_t pixel, std::int32_t size);

MouseInput move_input(std::int32_t x, std::int32_t y, std::int32_t screen_width,
                      std::int32_t screen_height);
MouseInput button_input(proto::MouseButton button, bool down);
// Vertical: wheel data -120 per step (positive steps scroll down);
// horizontal: +120 per step.
MouseInput scroll_input(std::int32_t steps, ScrollAxis axis);

// The virtual key of a named key; none for F outside 1..12.
std::optional<std::uint16_t> virtual_key(const proto::NamedKey& key);

// A key press or release with the scan code that the layout reports in its
// extended form: a high byte of 0xE0 or 0xE1 sets the extended-key flag and
// the low byte is the scan code.
KeyboardInput key_input(std::uint16_t virtual_key, std::uint32_t extended_scan, bool down);

// The UTF-16 units of one scalar value: one, or a surrogate pair.
std::vector<char16_t> utf16_units(char32_t c);

// A character typed as Unicode input, whole: one record per UTF-16 unit, all
// down or all up, sent in one call.
std::vector<KeyboardInput> unicode_key(char32_t c, bool down);

// The records of one text: TAB and LF as presses and releases of the Tab
// and Enter keys, every other character as a key-down and a key-up of each
// of its UTF-16 units.
std::vector<KeyboardInput> text_inputs(std::u32string_view text);

}  // namespace qerno::input::windows
