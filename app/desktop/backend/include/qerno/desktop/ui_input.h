// The page's input events and their conversion into wire input.
//
// A UiInput is what the page sends with `send_input`: a pointer position as
// a fraction of the shown picture, a page mouse-button number, a wheel
// movement in pixels, or a key by the page's name for it. to_input_event
// turns it into the proto::InputEvent that the viewer session sends: 16-bit
// positions, wire buttons, bounded wheel steps, a character or a named key.
//
// Pure functions of their arguments; safe from several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qerno/desktop/user_texts.h"
#include "qerno/proto/peer_message.h"

namespace qerno::desktop {

struct UiMove {
  double x = 0;  // 0 at the left edge, 1 at the right edge
  double y = 0;
};
struct UiButton {
  std::uint8_t button = 0;  // 0 main, 1 middle, 2 secondary
  bool down = false;
};
struct UiWheel {
  double dx = 0;  // pixels, positive to the right
  double dy = 0;  // pixels, positive downwards
};
struct UiKey {
  std::string key;  // a single character, or a key name such as "Enter"
  bool down = false;
};
using UiInput = std::variant<UiMove, UiButton, UiWheel, UiKey>;

// The wheel distance of one step, and the most steps one event carries.
inline constexpr double kPixelsPerWheelStep = 40;
inline constexpr std::int32_t kMaxWheelSteps = 50;

// The wire input for `input`, or the refusal text: an unknown button, or a
// key name that key_from_name does not know.
std::expected<proto::InputEvent, std::string> to_input_event(const UiInput& input);

// A character (one Unicode scalar value, its case kept; " " is Space), a key
// name of the fixed table, or "F1" to "F12" (an optional "+" and leading
// zeros allowed after the F). None for anything else.
std::optional<proto::KeyValue> key_from_name(std::string_view name);

// `text` between double quotes: `"` and `\` escaped by a backslash, tab,
// carriage return, line feed and NUL as \t \r \n \0, characters that are not
// printable or that only combine with the one before as \u{hex}. Bytes that
// are not well-formed UTF-8 are written as \u{fffd}.
std::string quoted_text(std::string_view text);

}  // namespace qerno::desktop
