// The X11 input-injection service over XTest: pointer moves relative to the
// primary monitor, buttons, the wheel as clicks of buttons 4/5 (vertical)
// and 6/7 (horizontal), one click per step, and keys by keysym. A character
// that the keymap has no key for (or, in text, none without a modifier) is
// bound to a spare keycode for as long as the service lives; the spare
// keycodes are emptied again when it is destroyed.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "qerno/input/injection_service.h"
#include "qerno/proto/peer_message.h"

namespace qerno::input::x11 {

// `display` as in $DISPLAY; empty means $DISPLAY itself.
std::expected<std::unique_ptr<InjectionService>, std::string> open_injection_service(
    const std::string& display);

// The keysym a named key presses; 0 for F outside 1..12.
unsigned long named_keysym(const proto::NamedKey& key);
// The keysym of a character: Tab for TAB, Return for LF, the Latin-1 keysym
// where one exists, else the Unicode keysym.
unsigned long char_keysym(char32_t c);

}  // namespace qerno::input::x11
