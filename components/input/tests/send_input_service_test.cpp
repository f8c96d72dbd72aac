// The SendInput service over a fake of the Win32 calls: the rules that Wine
// cannot show (it has one layout and drops the E0 prefix of extended scan
// codes) and the bookkeeping of what went down.
#include "qerno/input/send_input_service.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qerno/input/input_injector.h"

namespace qerno::input::windows {
namespace {

using proto::NamedKey;
using proto::NamedKeyCode;

constexpr KeyboardLayout kUs = 0x04090409;
constexpr KeyboardLayout kGerman = 0x04070407;

// VkKeyScanExW and MapVirtualKeyExW answers of the two layouts, as far as
// the tests use them.
const std::map<std::pair<KeyboardLayout, char16_t>, std::uint16_t> kKeysOfChars = {
    {{kUs, u'z'}, 0x005A},          {{kUs, u'A'}, 0x0141},     {{kUs, u'\t'}, 0x0009},
    {{kUs, u'\n'}, 0x020D},         {{kGerman, u'z'}, 0x0059}, {{kGerman, u'@'}, 0x0651},
    {{kGerman, u'\u00FC'}, 0x00BA},
};
const std::map<std::pair<KeyboardLayout, std::uint16_t>, std::uint32_t> kScans = {
    {{kUs, 0x5A}, 0x2C},     {{kUs, 0x41}, 0x1E},     {{kUs, 0x09}, 0x0F},
    {{kUs, 0x0D}, 0x1C},     {{kUs, 0x26}, 0xE048},   {{kUs, 0x2E}, 0xE053},
    {{kUs, 0x5B}, 0xE05B},   {{kUs, 0x7B}, 0x58},     {{kUs, 0x10}, 0x2A},
    {{kGerman, 0x59}, 0x2C}, {{kGerman, 0x51}, 0x10}, {{kGerman, 0xBA}, 0x1A},
};

// What the fake system was asked to do, and how it answers.
struct Desk {
  KeyboardLayout foreground = kUs;
  ScreenSize screen{1920, 1080};
  std::string refuse;  // when not empty, every send fails with this text
  std::vector<MouseInput> mouse_calls;
  std::vector<std::vector<KeyboardInput>> key_calls;
};

class FakeSystem final : public InputSystem {
 public:
  explicit FakeSystem(std::shared_ptr<Desk> desk) : desk_(std::move(desk)) {}

  KeyboardLayout foreground_layout() override { return desk_->foreground; }
  std::uint16_t key_for_char(char16_t c, KeyboardLayout layout) override {
    const auto found = kKeysOfChars.find({layout, c});
    return found == kKeysOfChars.end() ? kNoKeyForChar : found->second;
  }
  std::uint32_t extended_scan(std::uint16_t virtual_key, KeyboardLayout layout) override {
    const auto found = kScans.find({layout, virtual_key});
    return found == kScans.end() ? 0 : found->second;
  }
  ScreenSize primary_screen() override { return desk_->screen; }
  Result send(const MouseInput& input) override {
    desk_->mouse_calls.push_back(input);
    return answer();
  }
  Result send(std::span<const KeyboardInput> inputs) override {
    desk_->key_calls.emplace_back(inputs.begin(), inputs.end());
    return answer();
  }

 private:
  Result answer() const {
    if (!desk_->refuse.empty()) {
      return std::unexpected(desk_->refuse);
    }
    return {};
  }

  std::shared_ptr<Desk> desk_;
};

using Calls = std::vector<std::vector<KeyboardInput>>;

class SendInputServiceTest : public testing::Test {
 protected:
  void press(const proto::KeyValue& key, bool down) {
    const auto result = service_->key(key, down);
    ASSERT_TRUE(result.has_value()) << result.error();
  }
  Calls take_key_calls() { return std::exchange(desk_->key_calls, {}); }

  std::shared_ptr<Desk> desk_ = std::make_shared<Desk>();
  std::unique_ptr<InjectionService> service_ =
      make_send_input_service(std::make_unique<FakeSystem>(desk_));
};

TEST_F(SendInputServiceTest, NamedKeysCarryTheLayoutsScanCodeAndExtendedFlag) {
  struct Case {
    NamedKey key;
    KeyboardInput down;
  };
  const std::vector<Case> cases = {
      {{NamedKeyCode::ArrowUp, 0}, {0x26, 0x48, kKeyExtended}},
      {{NamedKeyCode::Delete, 0}, {0x2E, 0x53, kKeyExtended}},
      {{NamedKeyCode::Meta, 0}, {0x5B, 0x5B, kKeyExtended}},
      {{NamedKeyCode::Enter, 0}, {0x0D, 0x1C, 0}},
      {{NamedKeyCode::Shift, 0}, {0x10, 0x2A, 0}},
      {{NamedKeyCode::F, 12}, {0x7B, 0x58, 0}},
  };
  for (const auto& c : cases) {
    press(c.key, true);
    press(c.key, false);
    KeyboardInput up = c.down;
    up.flags |= kKeyUp;
    EXPECT_EQ(take_key_calls(), (Calls{{c.down}, {up}})) << static_cast<int>(c.key.code);
  }
}

TEST_F(SendInputServiceTest, CharacterKeysAreTheForegroundLayoutsKeysWithoutModifiers) {
  struct Case {
    KeyboardLayout layout;
    char32_t c;
    KeyboardInput down;
  };
  const std::vector<Case> cases = {
      {kUs, U'z', {0x5A, 0x2C, 0}},
      {kGerman, U'z', {0x59, 0x2C, 0}},  // Y and Z trade places
      {kGerman, U'\u00FC', {0xBA, 0x1A, 0}},
      // Shift and AltGr are the viewer's to hold: only the key goes down.
      {kUs, U'A', {0x41, 0x1E, 0}},
      {kGerman, U'@', {0x51, 0x10, 0}},
      {kUs, U'\t', {0x09, 0x0F, 0}},
      {kUs, U'\n', {0x0D, 0x1C, 0}},
  };
  for (const auto& c : cases) {
    desk_->foreground = c.layout;
    press(c.c, true);
    press(c.c, false);
    KeyboardInput up = c.down;
    up.flags |= kKeyUp;
    EXPECT_EQ(take_key_calls(), (Calls{{c.down}, {up}}))
        << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

TEST_F(SendInputServiceTest, CharactersOffTheLayoutAreUnicodeInputInOneCall) {
  // U+00FC has a key in the German layout only.
  press(U'\u00FC', true);
  press(U'\u00FC', false);
  press(U'\U0001F600', true);
  press(U'\U0001F600', false);
  EXPECT_EQ(take_key_calls(),
            (Calls{
                {{0, 0x00FC, kKeyUnicode}},
                {{0, 0x00FC, kKeyUnicode | kKeyUp}},
                {{0, 0xD83D, kKeyUnicode}, {0, 0xDE00, kKeyUnicode}},
                {{0, 0xD83D, kKeyUnicode | kKeyUp}, {0, 0xDE00, kKeyUnicode | kKeyUp}},
            }));
}

TEST_F(SendInputServiceTest, AKeyGoesUpAsTheKeyItWentDownAs) {
  press(U'z', true);  // Z of the US layout
  desk_->foreground = kGerman;
  press(U'z', true);  // Y of the German one
  press(U'\u00FC', true);
  desk_->foreground = kUs;
  press(U'z', true);  // Z again: it goes up once
  take_key_calls();

  press(U'z', false);
  press(U'\u00FC', false);
  EXPECT_EQ(take_key_calls(), (Calls{
                                  {{0x5A, 0x2C, kKeyUp}, {0x59, 0x2C, kKeyUp}},
                                  {{0xBA, 0x1A, kKeyUp}},
                              }));
  // Once up, a release is looked up in the foreground layout again.
  press(U'\u00FC', false);
  EXPECT_EQ(take_key_calls(), (Calls{{{0, 0x00FC, kKeyUnicode | kKeyUp}}}));
}

TEST_F(SendInputServiceTest, OnlyWhatTheSystemTookCountsAsDownOrUp) {
  desk_->refuse = "SendInput took 0 of 1 input records (error 5)";
  EXPECT_EQ(service_->key(U'z', true), std::unexpected(desk_->refuse));
  desk_->refuse.clear();
  desk_->foreground = kGerman;
  press(U'z', true);
  desk_->refuse = "blocked";
  EXPECT_EQ(service_->key(U'z', false), std::unexpected(std::string("blocked")));
  desk_->refuse.clear();
  desk_->foreground = kUs;
  take_key_calls();
  // The refused press left nothing down (no US Z goes up) and the failed
  // release left the German Y down, so it goes up now.
  press(U'z', false);
  EXPECT_EQ(take_key_calls(), (Calls{{{0x59, 0x2C, kKeyUp}}}));
}

TEST_F(SendInputServiceTest, DroppingTheInjectorReleasesKeysPressedUnderAnotherLayout) {
  auto injector = std::make_unique<InputInjector>(std::move(service_));
  const capture::MonitorBounds bounds{0, 0, 1920, 1080};
  ASSERT_TRUE(injector->apply(proto::KeyInput{NamedKey{NamedKeyCode::Shift, 0}, true}, bounds));
  ASSERT_TRUE(injector->apply(proto::KeyInput{U'z', true}, bounds));
  desk_->foreground = kGerman;
  take_key_calls();
  injector.reset();
  EXPECT_EQ(take_key_calls(), (Calls{{{0x5A, 0x2C, kKeyUp}}, {{0x10, 0x2A, kKeyUp}}}));
}

TEST_F(SendInputServiceTest, MouseEventsAreOneRecordOnThePrimaryScreensScale) {
  ASSERT_TRUE(service_->move_pointer(1919, 1079));
  desk_->screen = {1280, 1024};
  ASSERT_TRUE(service_->move_pointer(640, -1));
  ASSERT_TRUE(service_->button(proto::MouseButton::Right, true));
  ASSERT_TRUE(service_->scroll(3, ScrollAxis::Vertical));
  ASSERT_TRUE(service_->scroll(-2, ScrollAxis::Horizontal));
  EXPECT_EQ(desk_->mouse_calls, (std::vector<MouseInput>{
                                    {65535, 65535, 0, kMouseMove | kMouseAbsolute},
                                    {32793, -64, 0, kMouseMove | kMouseAbsolute},
                                    {0, 0, 0, kMouseRightDown},
                                    {0, 0, -360, kMouseWheel},
                                    {0, 0, -240, kMouseHorizontalWheel},
                                }));
  desk_->refuse = "blocked";
  EXPECT_EQ(service_->button(proto::MouseButton::Right, false),
            std::unexpected(std::string("blocked")));
}

TEST_F(SendInputServiceTest, ATextIsOneCall) {
  // 'z' has a key, but text is always Unicode input: no layout can shift it.
  ASSERT_TRUE(service_->text(U"z\t\U0001F600"));
  EXPECT_EQ(take_key_calls(), (Calls{{
                                  {0, u'z', kKeyUnicode},
                                  {0, u'z', kKeyUnicode | kKeyUp},
                                  {0x09, 0, 0},
                                  {0x09, 0, kKeyUp},
                                  {0, 0xD83D, kKeyUnicode},
                                  {0, 0xD83D, kKeyUnicode | kKeyUp},
                                  {0, 0xDE00, kKeyUnicode},
                                  {0, 0xDE00, kKeyUnicode | kKeyUp},
                              }}));
}

}  // namespace
}  // namespace qerno::input::windows
