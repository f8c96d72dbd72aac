#include "qerno/input/windows_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qerno::input::windows {
namespace {

using proto::NamedKey;
using proto::NamedKeyCode;

TEST(WindowsInput, AbsoluteCoordinatesRoundTowardZero) {
  struct Case {
    std::int32_t pixel;
    std::int32_t size;
    std::int32_t expected;
  };
  const std::vector<Case> cases = {
      {0, 1920, 0},         {1919, 1920, 65535}, {960, 1920, 32785},
      {1, 1920, 34},        {-1, 1920, -34},     {-1280, 1920, -43713},
      {3199, 1920, 109248}, {0, 1, 0},           {5, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_coordinate(c.pixel, c.size), c.expected) << c.pixel << " of " << c.size;
  }
  EXPECT_EQ(move_input(1919, 0, 1920, 1080), (MouseInput{65535, 0, 0, 0x8001}));
}

TEST(WindowsInput, WheelDataAndButtons) {
  EXPECT_EQ(scroll_input(-50, ScrollAxis::Vertical), (MouseInput{0, 0, 6000, kMouseWheel}));
  EXPECT_EQ(scroll_input(2, ScrollAxis::Vertical), (MouseInput{0, 0, -240, kMouseWheel}));
  EXPECT_EQ(scroll_input(3, ScrollAxis::Horizontal),
            (MouseInput{0, 0, 360, kMouseHorizontalWheel}));
  EXPECT_EQ(button_input(proto::MouseButton::Left, true).flags, 0x0002U);
  EXPECT_EQ(button_input(proto::MouseButton::Left, false).flags, 0x0004U);
  EXPECT_EQ(button_input(proto::MouseButton::Right, true).flags, 0x0008U);
  EXPECT_EQ(button_input(proto::MouseButton::Right, false).flags, 0x0010U);
  EXPECT_EQ(button_input(proto::MouseButton::Middle, true).flags, 0x0020U);
  EXPECT_EQ(button_input(proto::MouseButton::Middle, false).flags, 0x0040U);
}

TEST(WindowsInput, VirtualKeyOfEveryNamedKey) {
  const std::vector<std::pair<NamedKeyCode, std::uint16_t>> table = {
      {NamedKeyCode::Enter, 0x0D},      {NamedKeyCode::Escape, 0x1B},
      {NamedKeyCode::Backspace, 0x08},  {NamedKeyCode::Tab, 0x09},
      {NamedKeyCode::Space, 0x20},      {NamedKeyCode::Delete, 0x2E},
      {NamedKeyCode::Insert, 0x2D},     {NamedKeyCode::Home, 0x24},
      {NamedKeyCode::End, 0x23},        {NamedKeyCode::PageUp, 0x21},
      {NamedKeyCode::PageDown, 0x22},   {NamedKeyCode::ArrowUp, 0x26},
      {NamedKeyCode::ArrowDown, 0x28},  {NamedKeyCode::ArrowLeft, 0x25},
      {NamedKeyCode::ArrowRight, 0x27}, {NamedKeyCode::Shift, 0x10},
      {NamedKeyCode::Control, 0x11},    {NamedKeyCode::Alt, 0x12},
      {NamedKeyCode::Meta, 0x5B},       {NamedKeyCode::CapsLock, 0x14},
  };
  ASSERT_EQ(table.size() + 1, proto::kNamedKeyCount);
  for (const auto& [code, vk] : table) {
    EXPECT_EQ(virtual_key(NamedKey{code, 0}), vk) << static_cast<int>(code);
  }
  EXPECT_EQ(virtual_key(NamedKey{NamedKeyCode::F, 1}), 0x70);
  EXPECT_EQ(virtual_key(NamedKey{NamedKeyCode::F, 12}), 0x7B);
  EXPECT_EQ(virtual_key(NamedKey{NamedKeyCode::F, 0}), std::nullopt);
  EXPECT_EQ(virtual_key(NamedKey{NamedKeyCode::F, 13}), std::nullopt);
}

TEST(WindowsInput, ExtendedScanCodesSetTheExtendedFlag) {
  struct Case {
    std::uint32_t scan;
    bool down;
    KeyboardInput expected;
  };
  const std::vector<Case> cases = {
      {0x001E, true, {0x41, 0x1E, 0}},                       // A
      {0xE048, true, {0x41, 0x48, kKeyExtended}},            // an arrow key
      {0xE048, false, {0x41, 0x48, kKeyExtended | kKeyUp}},  //
      {0xE11D, true, {0x41, 0x1D, kKeyExtended}},            // Pause
      {0x0036, false, {0x41, 0x36, kKeyUp}},                 // right Shift, not E0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_input(0x41, c.scan, c.down), c.expected) << std::hex << c.scan;
  }
}

TEST(WindowsInput, CharactersOutsideTheBmpAreTypedWhole) {
  EXPECT_EQ(utf16_units(U'é'), std::vector<char16_t>{0x00E9});
  EXPECT_EQ(utf16_units(U'\uFFFF'), std::vector<char16_t>{0xFFFF});
  EXPECT_EQ(utf16_units(U'\U0001F600'), (std::vector<char16_t>{0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_units(U'\U00010000'), (std::vector<char16_t>{0xD800, 0xDC00}));
  EXPECT_EQ(utf16_units(U'\U0010FFFF'), (std::vector<char16_t>{0xDBFF, 0xDFFF}));
  EXPECT_EQ(unicode_key(U'\U0001F600', true),
            (std::vector<KeyboardInput>{{0, 0xD83D, kKeyUnicode}, {0, 0xDE00, kKeyUnicode}}));
  EXPECT_EQ(unicode_key(U'\U0001F600', false),
            (std::vector<KeyboardInput>{{0, 0xD83D, kKeyUnicode | kKeyUp},
                                        {0, 0xDE00, kKeyUnicode | kKeyUp}}));
}

TEST(WindowsInput, TextTypesTabAndLfAsKeys) {
  const auto records = text_inputs(U"a\t\n\U0001F600");
  const std::vector<KeyboardInput> expected = {
      {0, 'a', kKeyUnicode},
      {0, 'a', kKeyUnicode | kKeyUp},
      {0x09, 0, 0},
      {0x09, 0, kKeyUp},
      {0x0D, 0, 0},
      {0x0D, 0, kKeyUp},
      {0, 0xD83D, kKeyUnicode},
      {0, 0xD83D, kKeyUnicode | kKeyUp},
      {0, 0xDE00, kKeyUnicode},
      {0, 0xDE00, kKeyUnicode | kKeyUp},
  };
  EXPECT_EQ(records, expected);
}

}  // namespace
}  // namespace qerno::input::windows
