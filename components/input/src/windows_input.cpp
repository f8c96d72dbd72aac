#include "qerno/input/windows_input.h"

#include <array>
#include <utility>

namespace qerno::input::windows {

namespace {

constexpr std::int64_t kAbsoluteScale = 65535;
constexpr char32_t kFirstSupplementary = 0x10000;
constexpr char16_t kHighSurrogate = 0xD800;
constexpr char16_t kLowSurrogate = 0xDC00;
constexpr std::uint32_t kExtendedPrefixE0 = 0xE0;
constexpr std::uint32_t kExtendedPrefixE1 = 0xE1;

// In NamedKeyCode order, F excluded.
constexpr std::array<std::uint16_t, proto::kNamedKeyCount - 1> kVirtualKeys{
    0x0D,  // Enter
    0x1B,  // Escape
    0x08,  // Backspace
    0x09,  // Tab
    0x20,  // Space
    0x2E,  // Delete
    0x2D,  // Insert
    0x24,  // Home
    0x23,  // End
    0x21,  // PageUp
    0x22,  // PageDown
    0x26,  // ArrowUp
    0x28,  // ArrowDown
    0x25,  // ArrowLeft
    0x27,  // ArrowRight
    0x10,  // Shift
    0x11,  // Control
    0x12,  // Alt
    0x5B,  // Meta
    0x14,  // CapsLock
};
constexpr std::uint16_t kVkF1 = 0x70;

void press_and_release(std::vector<KeyboardInput>& out, KeyboardInput down) {
  out.push_back(down);
  down.flags |= kKeyUp;
  out.push_back(down);
}

}  // namespace

std::int32_t absolute_coordinate(std::int32_t pixel, std::int32_t size) {
  const std::int64_t span = std::int64_t{size} - 1;
  if (span <= 0) {
    return 0;
  }
  const std::int64_t half = span / 2;
  const std::int64_t scaled = std::int64_t{pixel} * kAbsoluteScale + (pixel < 0 ? -half : half);
  return static_cast<std::int32_t>(scaled / span);
}

MouseInput move_input(std::int32_t x, std::int32_t y, std::int32_t screen_width,
                      std::int32_t screen_height) {
  return {absolute_coordinate(x, screen_width), absolute_coordinate(y, screen_height), 0,
          kMouseMove | kMouseAbsolute};
}

MouseInput button_input(proto::MouseButton button, bool down) {
  switch (button) {
    case proto::MouseButton::Left:
      return {0, 0, 0, down ? kMouseLeftDown : kMouseLeftUp};
    case proto::MouseButton::Right:
      return {0, 0, 0, down ? kMouseRightDown : kMouseRightUp};
    case proto::MouseButton::Middle:
      break;
  }
  return {0, 0, 0, down ? kMouseMiddleDown : kMouseMiddleUp};
}

MouseInput scroll_input(std::int32_t steps, ScrollAxis axis) {
  if (axis == ScrollAxis::Vertical) {
    return {0, 0, -kWheelDelta * steps, kMouseWheel};
  }
  return {0, 0, kWheelDelta * steps, kMouseHorizontalWheel};
}

std::optional<std::uint16_t> virtual_key(const proto::NamedKey& key) {
  if (key.code == proto::NamedKeyCode::F) {
    if (key.function_number < 1 || key.function_number > 12) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(kVkF1 + key.function_number - 1);
  }
  const auto index = static_cast<std::size_t>(key.code);
  if (index >= kVirtualKeys.size()) {
    return std::nullopt;
  }
  return kVirtualKeys[index];
}

KeyboardInput key_input(std::uint16_t virtual_key, std::uint32_t extended_scan, bool down) {
  const std::uint32_t prefix = (extended_scan >> 8) & 0xff;
  std::uint32_t flags = down ? 0 : kKeyUp;
  if (prefix == kExtendedPrefixE0 || prefix == kExtendedPrefixE1) {
    flags |= kKeyExtended;
  }
  return {virtual_key, static_cast<std::uint16_t>(extended_scan & 0xff), flags};
}

std::vector<char16_t> utf16_units(char32_t c) {
  if (c < kFirstSupplementary) {
    return {static_cast<char16_t>(c)};
  }
  const char32_t v = c - kFirstSupplementary;
  return {static_cast<char16_t>(kHighSurrogate + (v >> 10)),
          static_cast<char16_t>(kLowSurrogate + (v & 0x3ff))};
}

std::vector<KeyboardInput> unicode_key(char32_t c, bool down) {
  std::vector<KeyboardInput> out;
  for (const char16_t unit : utf16_units(c)) {
    out.push_back({0, unit, kKeyUnicode | (down ? 0 : kKeyUp)});
  }
  return out;
}

std::vector<KeyboardInput> text_inputs(std::u32string_view text) {
  std::vector<KeyboardInput> out;
  for (const char32_t c : text) {
    if (c == U'\t') {
      press_and_release(out, {kVkTab, 0, 0});
    } else if (c == U'\n') {
      press_and_release(out, {kVkReturn, 0, 0});
    } else {
      for (const char16_t unit : utf16_units(c)) {
        press_and_release(out, {0, unit, kKeyUnicode});
      }
    }
  }
  return out;
}

}  // namespace qerno::input::windows
