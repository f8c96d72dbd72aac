#include "qerno/input/x11/spare_keycodes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace qerno::input::x11 {

void PrintTo(const SpareKeycodes::Slot& slot, std::ostream* out) {
  *out << "keycode " << int{slot.keycode} << " settled at "
       << std::chrono::duration_cast<std::chrono::milliseconds>(slot.settled_at.time_since_epoch())
              .count()
       << " ms";
}

namespace {

using namespace std::chrono_literals;
using Slot = SpareKeycodes::Slot;

const SpareKeycodes::time_point t0 = SpareKeycodes::time_point{} + 1h;
constexpr unsigned long kGBreve = 0x100011F;
constexpr unsigned long kZhe = 0x1000436;
constexpr unsigned long kEuro = 0x10020AC;
const std::vector<std::uint8_t> kNoKeycodes;

// Three spares bound one after the other, 10 ms apart: 93 first, 8 last.
SpareKeycodes three_spares() {
  SpareKeycodes spares(kSpareSettleTime);
  spares.bind(93, kGBreve, t0);
  spares.bind(97, kZhe, t0 + 10ms);
  spares.bind(8, kEuro, t0 + 20ms);
  return spares;
}

TEST(SpareKeycodes, AnEmptyKeycodeIsTakenAtOnceBeforeAnySpareIsBoundAnew) {
  auto spares = three_spares();
  const std::vector<std::uint8_t> empty = {103, 120};
  EXPECT_EQ(spares.slot_for(empty, kNoKeycodes), (Slot{103, SpareKeycodes::time_point::min()}));
}

TEST(SpareKeycodes, WithNoEmptyKeycodeTheSpareUsedLongestAgoIsBoundOnceItHasSettled) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint8_t, SpareKeycodes::time_point>> uses;
    std::vector<std::uint8_t> held;
    std::optional<Slot> slot;
  };
  const std::vector<Case> cases = {
      {"no use since binding", {}, {}, Slot{93, t0 + kSpareSettleTime}},
      {"the oldest used again", {{93, t0 + 50ms}}, {}, Slot{97, t0 + 10ms + kSpareSettleTime}},
      {"each used again",
       {{8, t0 + 30ms}, {93, t0 + 40ms}, {97, t0 + 400ms}},
       {},
       Slot{8, t0 + 30ms + kSpareSettleTime}},
      {"a key that is no spare", {{38, t0 + 50ms}}, {}, Slot{93, t0 + kSpareSettleTime}},
      {"the oldest held down", {}, {93}, Slot{97, t0 + 10ms + kSpareSettleTime}},
      {"every spare held down", {}, {8, 93, 97}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto spares = three_spares();
    for (const auto& [keycode, when] : c.uses) {
      spares.use(keycode, when);
    }
    EXPECT_EQ(spares.slot_for(kNoKeycodes, c.held), c.slot) << c.what;
  }
}

TEST(SpareKeycodes, BindingASpareAnewReplacesItsKeysymAndStartsItsSettleTime) {
  auto spares = three_spares();
  spares.bind(93, 0x10020A4, t0 + 200ms);
  EXPECT_EQ(spares.keycode_of(kGBreve), std::nullopt);
  EXPECT_EQ(spares.keycode_of(0x10020A4), std::optional<std::uint8_t>(93));
  EXPECT_EQ(spares.keycode_of(kZhe), std::optional<std::uint8_t>(97));
  EXPECT_EQ(spares.settle_times(), (std::vector<Slot>{{97, t0 + 10ms + kSpareSettleTime},
                                                      {8, t0 + 20ms + kSpareSettleTime},
                                                      {93, t0 + 200ms + kSpareSettleTime}}));
}

TEST(SpareKeycodes, TheSettleTimeIsTheOneGiven) {
  SpareKeycodes spares(250ms);
  spares.bind(93, kGBreve, t0);
  spares.use(93, t0 + 5ms);
  EXPECT_EQ(spares.slot_for(kNoKeycodes, kNoKeycodes), (Slot{93, t0 + 255ms}));
  EXPECT_EQ(spares.settle_times(), (std::vector<Slot>{{93, t0 + 255ms}}));
}

TEST(SpareKeycodes, NoSpareBeforeTheFirstBinding) {
  SpareKeycodes spares;
  EXPECT_EQ(spares.keycode_of(kGBreve), std::nullopt);
  EXPECT_EQ(spares.slot_for(kNoKeycodes, kNoKeycodes), std::nullopt);
  spares.use(93, t0);
  EXPECT_TRUE(spares.settle_times().empty());
}

}  // namespace
}  // namespace qerno::input::x11
