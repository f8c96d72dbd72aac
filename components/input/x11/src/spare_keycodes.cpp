#include "qerno/input/x11/spare_keycodes.h"

#include <algorithm>

namespace qerno::input::x11 {

SpareKeycodes::SpareKeycodes(SettleClock::duration settle_time) : settle_time_(settle_time) {}

std::optional<std::uint8_t> SpareKeycodes::keycode_of(unsigned long keysym) const {
  const auto spare = std::ranges::find(spares_, keysym, &Spare::keysym);
  if (spare == spares_.end()) {
    return std::nullopt;
  }
  return spare->keycode;
}

std::optional<SpareKeycodes::Slot> SpareKeycodes::slot_for(
    std::span<const std::uint8_t> empty, std::span<const std::uint8_t> held) const {
  if (!empty.empty()) {
    return Slot{empty.front(), time_point::min()};
  }
  const auto oldest = std::ranges::find_if(
      spares_, [&](const Spare& s) { return std::ranges::find(held, s.keycode) == held.end(); });
  if (oldest == spares_.end()) {
    return std::nullopt;
  }
  return Slot{oldest->keycode, oldest->last_used + settle_time_};
}

void SpareKeycodes::bind(std::uint8_t keycode, unsigned long keysym, time_point now) {
  std::erase_if(spares_, [&](const Spare& s) { return s.keycode == keycode; });
  spares_.push_back({keycode, keysym, now});
}

void SpareKeycodes::use(std::uint8_t keycode, time_point now) {
  const auto spare = std::ranges::find(spares_, keycode, &Spare::keycode);
  if (spare == spares_.end()) {
    return;
  }
  Spare used = *spare;
  used.last_used = now;
  spares_.erase(spare);
  spares_.push_back(used);
}

std::vector<SpareKeycodes::Slot> SpareKeycodes::settle_times() const {
  std::vector<Slot> slots;
  slots.reserve(spares_.size());
  for (const Spare& s : spares_) {
    slots.push_back({s.keycode, s.last_used + settle_time_});
  }
  return slots;
}

}  // namespace qerno::input::x11
