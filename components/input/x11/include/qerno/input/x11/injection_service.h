// The X11 input-injection service over XTest: pointer moves relative to the
// primary monitor, buttons, the wheel as clicks of buttons 4/5 (vertical)
// and 6/7 (horizontal), one click per step, and keys by keysym. A character
// that the keymap has no key for (or, in text, none without a modifier) is
// bound to a spare keycode for as long as the service lives; the spare
// keycodes are emptied again when it is destroyed, after the keys pressed
// through it and not released have been released.
//
// A spare is bound to another character, or emptied, only once it has
// settled (spare_keycodes.h). The X requests run on a thread of the
// service's own (injection_thread.h), so that a call never waits for a
// spare to settle: it then returns at once and its keys go out, in order
// with those of later calls, when the spare has settled; an error of such a
// call comes back from the next one. Destroying the service does not wait
// either: the spares are emptied by that thread once they have settled.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "qerno/input/injection_service.h"
#include "qerno/input/x11/settle_clock.h"
#include "qerno/input/x11/spare_keycodes.h"
#include "qerno/proto/peer_message.h"

namespace qerno::input::x11 {

struct InjectionOptions {
  // How long a spare keycode keeps its character after the last key event
  // on it.
  SettleClock::duration spare_settle_time = kSpareSettleTime;
  // The clock of those waits; null means steady_settle_clock().
  std::shared_ptr<SettleClock> clock;
};

// `display` as in $DISPLAY; empty means $DISPLAY itself.
std::expected<std::unique_ptr<InjectionService>, std::string> open_injection_service(
    const std::string& display, InjectionOptions options = {});

// The keysym a named key presses; 0 for F outside 1..12.
unsigned long named_keysym(const proto::NamedKey& key);
// The keysym of a character: Tab for TAB, Return for LF, the Latin-1 keysym
// where one exists, else the Unicode keysym.
unsigned long char_keysym(char32_t c);

}  // namespace qerno::input::x11
