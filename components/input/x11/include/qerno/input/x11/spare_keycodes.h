// The spare keycodes of one X11 injection service: keycodes that carry no
// keysym on the keymap and that the service binds to characters the keymap
// has no key for, used longest ago first when every one is taken.
//
// An X client learns of a keymap change from an event and looks a key
// event's keysym up in its own copy of the mapping when it handles that key
// event. A spare bound to another character, or emptied, right after a key
// event went out on it reaches a client that has not yet handled that event
// with the new mapping: the client reads the key as the new character, or as
// none. So a spare keeps what it carries for a settle time after its last
// use, and only then may be bound anew or emptied.
//
// Pure bookkeeping: the caller does the X requests and says what it did.
// Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qerno/input/x11/settle_clock.h"

namespace qerno::input::x11 {

// How long a spare keycode keeps its keysym after the last key event on it.
// Clients handle a keymap change within milliseconds unless they are busy;
// this leaves them a frame or two of a busy client's time.
inline constexpr std::chrono::milliseconds kSpareSettleTime{100};

class SpareKeycodes {
 public:
  using time_point = SettleClock::time_point;

  explicit SpareKeycodes(SettleClock::duration settle_time = kSpareSettleTime);

  // The spare that carries `keysym`, if any.
  std::optional<std::uint8_t> keycode_of(unsigned long keysym) const;

  struct Slot {
    std::uint8_t keycode = 0;
    // From when the keycode may take another keysym (time_point::min():
    // at once).
    time_point settled_at;
    bool operator==(const Slot&) const = default;
  };

  // Where a keysym that no spare carries can go: the first of `empty`
  // (keycodes with no keysym on the keymap now), at once; else the spare
  // used longest ago that `held` does not name, once it has settled. None
  // when every spare is held down.
  std::optional<Slot> slot_for(std::span<const std::uint8_t> empty,
                               std::span<const std::uint8_t> held) const;

  // `keycode` carries `keysym` from `now` on, in place of what it carried;
  // counts as a use.
  void bind(std::uint8_t keycode, unsigned long keysym, time_point now);
  // A key event went out on `keycode` at `now`: it becomes the spare used
  // last and settles anew. A keycode that is no spare is ignored.
  void use(std::uint8_t keycode, time_point now);

  // Every spare, used longest ago first, with the time from which it may
  // be emptied.
  std::vector<Slot> settle_times() const;

 private:
  struct Spare {
    std::uint8_t keycode;
    unsigned long keysym;
    time_point last_used;
  };

  SettleClock::duration settle_time_;
  std::vector<Spare> spares_;  // used longest ago first
};

}  // namespace qerno::input::x11
