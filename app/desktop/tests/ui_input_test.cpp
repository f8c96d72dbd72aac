#include "qerno/desktop/ui_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qerno::desktop {
namespace {

using proto::NamedKey;
using proto::NamedKeyCode;

proto::InputEvent convert(const UiInput& input) {
  auto event = to_input_event(input);
  EXPECT_TRUE(event.has_value()) << event.error();
  return event.value_or(proto::InputEvent{});
}

TEST(UiInputTest, MovesAreScaledRoundedAndLimited) {
  struct Row {
    double fraction;
    std::uint16_t expected;
  };
  const Row rows[] = {{0.5, 32768},
                      {1, 65535},
                      {1.7, 65535},
                      {-0.2, 0},
                      {0, 0},
                      {0.25, 16384},
                      {std::nan(""), 0},
                      {std::numeric_limits<double>::infinity(), 65535}};
  for (const auto& row : rows) {
    auto event = convert(UiMove{row.fraction, 1 - std::min(1.0, std::max(0.0, row.fraction))});
    auto move = std::get<proto::MoveInput>(event);
    EXPECT_EQ(move.x, row.expected) << row.fraction;
  }
  EXPECT_EQ(std::get<proto::MoveInput>(convert(UiMove{0, 1})), (proto::MoveInput{0, 65535}));
}

TEST(UiInputTest, WheelStepsPerAxis) {
  struct Row {
    double pixels;
    std::int32_t steps;
  };
  const Row rows[] = {{100, 3},
                      {20, 1},
                      {19, 1},
                      {-19, -1},
                      {-60, -2},
                      {4000, 50},
                      {-1e12, -50},
                      {0, 0},
                      {-0.0, 0},
                      {40, 1},
                      {std::nan(""), 0},
                      {1e300, 50},
                      {-std::numeric_limits<double>::infinity(), -50}};
  for (const auto& row : rows) {
    auto scroll = std::get<proto::ScrollInput>(convert(UiWheel{row.pixels, 0}));
    EXPECT_EQ(scroll.dx, row.steps) << row.pixels;
    EXPECT_EQ(scroll.dy, 0);
  }
  EXPECT_EQ(std::get<proto::ScrollInput>(convert(UiWheel{0, 50})), (proto::ScrollInput{0, 1}));
}

TEST(UiInputTest, PageButtonsMapToWireButtons) {
  EXPECT_EQ(convert(UiButton{0, true}),
            proto::InputEvent(proto::ButtonInput{proto::MouseButton::Left, true}));
  EXPECT_EQ(convert(UiButton{1, false}),
            proto::InputEvent(proto::ButtonInput{proto::MouseButton::Middle, false}));
  EXPECT_EQ(convert(UiButton{2, true}),
            proto::InputEvent(proto::ButtonInput{proto::MouseButton::Right, true}));
  for (std::uint8_t button : {3, 4, 255}) {
    auto refused = to_input_event(UiButton{button, true});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "bilinmeyen fare düğmesi");
  }
}

TEST(UiInputTest, KeyNames) {
  auto named = [](NamedKeyCode code, std::uint8_t number = 0) {
    return std::optional<proto::KeyValue>(NamedKey{code, number});
  };
  auto character = [](char32_t c) { return std::optional<proto::KeyValue>(c); };
  struct Row {
    std::string_view name;
    std::optional<proto::KeyValue> expected;
  };
  const Row rows[] = {
      {"a", character(U'a')},
      {"A", character(U'A')},
      {"ş", character(U'ş')},
      {"😀", character(U'😀')},
      {" ", named(NamedKeyCode::Space)},
      {"Enter", named(NamedKeyCode::Enter)},
      {"Escape", named(NamedKeyCode::Escape)},
      {"Backspace", named(NamedKeyCode::Backspace)},
      {"Tab", named(NamedKeyCode::Tab)},
      {"Delete", named(NamedKeyCode::Delete)},
      {"Insert", named(NamedKeyCode::Insert)},
      {"Home", named(NamedKeyCode::Home)},
      {"End", named(NamedKeyCode::End)},
      {"PageUp", named(NamedKeyCode::PageUp)},
      {"PageDown", named(NamedKeyCode::PageDown)},
      {"ArrowUp", named(NamedKeyCode::ArrowUp)},
      {"ArrowDown", named(NamedKeyCode::ArrowDown)},
      {"ArrowLeft", named(NamedKeyCode::ArrowLeft)},
      {"ArrowRight", named(NamedKeyCode::ArrowRight)},
      {"Shift", named(NamedKeyCode::Shift)},
      {"Control", named(NamedKeyCode::Control)},
      {"Alt", named(NamedKeyCode::Alt)},
      {"AltGraph", named(NamedKeyCode::Alt)},
      {"Meta", named(NamedKeyCode::Meta)},
      {"CapsLock", named(NamedKeyCode::CapsLock)},
      {"F1", named(NamedKeyCode::F, 1)},
      {"F12", named(NamedKeyCode::F, 12)},
      {"F01", named(NamedKeyCode::F, 1)},
      {"F+1", named(NamedKeyCode::F, 1)},
      {"F", character(U'F')},
      {"F0", std::nullopt},
      {"F13", std::nullopt},
      {"F256", std::nullopt},
      {"F1a", std::nullopt},
      {"F+", std::nullopt},
      {"F-", std::nullopt},
      {"F-1", std::nullopt},
      {"F++1", std::nullopt},
      {"", std::nullopt},
      {"Space", std::nullopt},
      {"enter", std::nullopt},
      {"Dead", std::nullopt},
      {"NumLock", std::nullopt},
      {"ab", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(key_from_name(row.name), row.expected) << row.name;
  }
}

TEST(UiInputTest, UnknownKeysAreRefusedWithTheQuotedName) {
  struct Row {
    std::string key;
    std::string text;
  };
  const Row rows[] = {
      {"Dead", "bilinmeyen tuş \"Dead\""},
      {"", "bilinmeyen tuş \"\""},
      {"a\"b\\c", "bilinmeyen tuş \"a\\\"b\\\\c\""},
      {"\t\r\n", "bilinmeyen tuş \"\\t\\r\\n\""},
      {std::string("x\0y", 3), "bilinmeyen tuş \"x\\0y\""},
      {"\x7f\xc2\x85z", "bilinmeyen tuş \"\\u{7f}\\u{85}z\""},
      {"e\xcc\x81x", "bilinmeyen tuş \"e\\u{301}x\""},
      {"Ölü", "bilinmeyen tuş \"Ölü\""},
      // Space separators other than the plain space show as blanks.
      {"a\xc2\xa0"
       "b",
       "bilinmeyen tuş \"a\\u{a0}b\""},
      {"a\xe2\x80\x83"
       "b",
       "bilinmeyen tuş \"a\\u{2003}b\""},
      {"a\xe3\x80\x80"
       "b",
       "bilinmeyen tuş \"a\\u{3000}b\""},
      // Formatting characters that show nothing.
      {"a\xd8\x9c"
       "b",
       "bilinmeyen tuş \"a\\u{61c}b\""},
      {"a\xe1\xa0\x8e"
       "b",
       "bilinmeyen tuş \"a\\u{180e}b\""},
  };
  for (const auto& row : rows) {
    auto refused = to_input_event(UiKey{row.key, true});
    ASSERT_FALSE(refused.has_value()) << row.key;
    EXPECT_EQ(refused.error(), row.text);
  }
  EXPECT_EQ(convert(UiKey{"Enter", false}),
            proto::InputEvent(proto::KeyInput{NamedKey{NamedKeyCode::Enter, 0}, false}));
}

}  // namespace
}  // namespace qerno::desktop
