/*
 * Converts input from the page into the events sent to the host. to_input_event picks the
 * conversion by input type: positions and wheel distances are forced into the range of their wire
 * types, while an unknown button or key is refused with a text. Key names are resolved by
 * key_from_name, and a refused name is quoted so that invisible characters in it can be seen. The
 * functions keep no state.
 */
#include "qerno/desktop/ui_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "qerno/proto/unicode.h"
#include "qerno/proto/utf8.h"

namespace qerno::desktop {
namespace {

using proto::NamedKey;
using proto::NamedKeyCode;

// The largest std::uint16_t, so the cast in to_position fits.
constexpr double kMaxPosition = 65535;
constexpr std::uint8_t kFirstFunctionKey = 1;
constexpr std::uint8_t kLastFunctionKey = 12;

std::uint16_t to_position(double fraction) {
  // std::clamp would let a NaN through, and converting it to an integer is undefined.
  if (std::isnan(fraction)) {
    return 0;
  }
  // Positions outside the picture land on its edge: -0.2 gives 0 and 1.5 gives 65535. The middle,
  // 0.5, is 32767.5 and becomes 32768.
  double limited = std::clamp(fraction, 0.0, 1.0);
  // std::round rounds halves away from zero.
  return static_cast<std::uint16_t>(std::round(limited * kMaxPosition));
}

// A distance of zero or NaN does not scroll. Another distance gives at least one step in its
// direction, so slow scrolling is not lost to rounding, and at most kMaxWheelSteps.
std::int32_t to_wheel_steps(double pixels) {
  if (pixels == 0 || std::isnan(pixels)) {
    return 0;
  }
  double steps = std::round(pixels / kPixelsPerWheelStep);
  constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
  // Limited before the cast, because converting a double outside the integer's range, infinity
  // included, is undefined.
  auto whole = static_cast<std::int32_t>(std::clamp(steps, kLowest, kHighest));
  if (whole == 0) {
    whole = pixels > 0 ? 1 : -1;
  }
  return std::clamp(whole, -kMaxWheelSteps, kMaxWheelSteps);
}

struct NamedEntry {
  std::string_view name;
  NamedKeyCode code;
};
// Matched by exact, case-sensitive name. "Alt" and "AltGraph" share one code, so the host cannot
// tell them apart.
constexpr std::array kNamedKeys{
    NamedEntry{"Enter", NamedKeyCode::Enter},
    NamedEntry{"Escape", NamedKeyCode::Escape},
    NamedEntry{"Backspace", NamedKeyCode::Backspace},
    NamedEntry{"Tab", NamedKeyCode::Tab},
    NamedEntry{"Delete", NamedKeyCode::Delete},
    NamedEntry{"Insert", NamedKeyCode::Insert},
    NamedEntry{"Home", NamedKeyCode::Home},
    NamedEntry{"End", NamedKeyCode::End},
    NamedEntry{"PageUp", NamedKeyCode::PageUp},
    NamedEntry{"PageDown", NamedKeyCode::PageDown},
    NamedEntry{"ArrowUp", NamedKeyCode::ArrowUp},
    NamedEntry{"ArrowDown", NamedKeyCode::ArrowDown},
    NamedEntry{"ArrowLeft", NamedKeyCode::ArrowLeft},
    NamedEntry{"ArrowRight", NamedKeyCode::ArrowRight},
    NamedEntry{"Shift", NamedKeyCode::Shift},
    NamedEntry{"Control", NamedKeyCode::Control},
    NamedEntry{"Alt", NamedKeyCode::Alt},
    NamedEntry{"AltGraph", NamedKeyCode::Alt},
    NamedEntry{"Meta", NamedKeyCode::Meta},
    NamedEntry{"CapsLock", NamedKeyCode::CapsLock},
};

// "1" to "12" after the F: an optional "+", then decimal digits only, at
// most 255 in value.
std::optional<std::uint8_t> function_number(std::string_view rest) {
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
  }
  if (rest.empty()) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so a long run of digits stops here before `value` can wrap: "300"
    // passes 3 and 30 and is refused at 300.
    if (value > std::numeric_limits<std::uint8_t>::max()) {
      return std::nullopt;
    }
  }
  // Leading zeros do not matter, only the value: "05" is 5, while "0" and "13" are refused.
  if (value < kFirstFunctionKey || value > kLastFunctionKey) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Characters written as \u{..} in a quoted text: controls, formatting
// characters and every separator but the plain space (they show nothing or
// only a blank), private use, non-characters, and the common blocks of
// combining marks.
bool needs_escape(char32_t c) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  // Beside the controls and the separators: formatting characters, private
  // use and the combining marks.
  static constexpr std::array kRanges{
      Range{0x00AD, 0x00AD},   Range{0x0300, 0x036F},   Range{0x0483, 0x0489},
      Range{0x0591, 0x05BD},   Range{0x0600, 0x0605},   Range{0x0610, 0x061A},
      Range{0x061C, 0x061C},   Range{0x064B, 0x065F},   Range{0x06DD, 0x06DD},
      Range{0x070F, 0x070F},   Range{0x08E2, 0x08E2},   Range{0x0E31, 0x0E31},
      Range{0x0E34, 0x0E3A},   Range{0x180E, 0x180E},   Range{0x1AB0, 0x1AFF},
      Range{0x1DC0, 0x1DFF},   Range{0x200B, 0x200F},   Range{0x202A, 0x202E},
      Range{0x2060, 0x206F},   Range{0x20D0, 0x20FF},   Range{0xD800, 0xF8FF},
      Range{0xFDD0, 0xFDEF},   Range{0xFE00, 0xFE0F},   Range{0xFE20, 0xFE2F},
      Range{0xFEFF, 0xFEFF},   Range{0xFFF0, 0xFFFB},   Range{0x110BD, 0x110BD},
      Range{0x110CD, 0x110CD}, Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3},
      Range{0x1D173, 0x1D17A}, Range{0xE0000, 0xE0FFF}, Range{0xF0000, 0x10FFFF},
  };
  if (proto::is_control(c) || (proto::is_white_space(c) && c != U' ')) {
    return true;
  }
  // The mask drops the lowest bit and the plane, so one test covers the last two code points of
  // every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) {
    return true;  // U+xxFFFE and U+xxFFFF are non-characters
  }
  for (const auto& range : kRanges) {
    if (c >= range.first && c <= range.last) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Tries a single character first, then the table, then the function keys. The order matters for
// "F", which is the letter, while "F5" is longer than one character and gets as far as the number.
std::optional<proto::KeyValue> key_from_name(std::string_view name) {
  if (name.empty()) {
    return std::nullopt;
  }
  auto first = proto::decode_utf8_scalar(name);
  // The first character must fill the whole name: "é" as one code point does, while "Enter"
  // decodes to an E of length 1 out of 5 and goes on to the table.
  if (first && first->length == name.size()) {
    // Space travels as a named key, not as a character.
    if (first->value == U' ') {
      return proto::KeyValue(NamedKey{NamedKeyCode::Space, 0});
    }
    return proto::KeyValue(first->value);
  }
  for (const auto& entry : kNamedKeys) {
    if (entry.name == name) {
      return proto::KeyValue(NamedKey{entry.code, 0});
    }
  }
  if (name.size() > 1 && name.front() == 'F') {
    if (auto number = function_number(name.substr(1))) {
      return proto::KeyValue(NamedKey{NamedKeyCode::F, *number});
    }
  }
  return std::nullopt;
}

// Returns the text in double quotes with escapes, so that every code point is either readable or
// spelled out.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::string_view rest = text; !rest.empty();) {
    auto scalar = proto::decode_utf8_scalar(rest);
    char32_t c = scalar ? scalar->value : proto::kReplacementChar;
    // A byte that does not decode is shown as the replacement character and skipped alone, so the
    // loop advances each time and valid text after it is kept.
    rest.remove_prefix(scalar ? scalar->length : 1);
    switch (c) {
      case U'"':
        out += "\\\"";
        // Continues the loop, not the switch, and so skips the general output below.
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (needs_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      proto::append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::expected<proto::InputEvent, std::string> to_input_event(const UiInput& input) {
  struct Convert {
    std::expected<proto::InputEvent, std::string> operator()(const UiMove& move) const {
      return proto::MoveInput{to_position(move.x), to_position(move.y)};
    }
    std::expected<proto::InputEvent, std::string> operator()(const UiButton& button) const {
      proto::MouseButton wire{};
      // The numbers follow the browser's MouseEvent.button, where 1 is the middle button and 2 the
      // right one.
      switch (button.button) {
        case 0:
          wire = proto::MouseButton::Left;
          break;
        case 1:
          wire = proto::MouseButton::Middle;
          break;
        case 2:
          wire = proto::MouseButton::Right;
          break;
        default:
          return std::unexpected(std::string(kUnknownButtonText));
      }
      return proto::ButtonInput{wire, button.down};
    }
    std::expected<proto::InputEvent, std::string> operator()(const UiWheel& wheel) const {
      return proto::ScrollInput{to_wheel_steps(wheel.dx), to_wheel_steps(wheel.dy)};
    }
    std::expected<proto::InputEvent, std::string> operator()(const UiKey& key) const {
      auto value = key_from_name(key.key);
      if (!value) {
        // The refused name is quoted and escaped, since it comes from the page and may hold
        // characters that would not show.
        return std::unexpected(std::string(kUnknownKeyText) + quoted_text(key.key));
      }
      return proto::KeyInput{*value, key.down};
    }
  };
  // Convert needs an overload for each alternative of UiInput, or this does not compile.
  return std::visit(Convert{}, input);
}

}  // namespace qerno::desktop
