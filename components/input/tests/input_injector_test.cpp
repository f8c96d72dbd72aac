#include "qerno/input/input_injector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qerno::input {
namespace {

using proto::NamedKey;
using proto::NamedKeyCode;

// Records every operation as one line; an operation named in `fail_on`
// fails.
struct Journal {
  std::vector<std::string> lines;
  std::string fail_on;
};

std::string key_text(const proto::KeyValue& key) {
  if (const auto* c = std::get_if<char32_t>(&key)) {
    return "char " + std::to_string(static_cast<std::uint32_t>(*c));
  }
  const auto& named = std::get<NamedKey>(key);
  return "named " + std::to_string(static_cast<int>(named.code)) + "/" +
         std::to_string(named.function_number);
}

class FakeService final : public InjectionService {
 public:
  explicit FakeService(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  Result move_pointer(std::int32_t x, std::int32_t y) override {
    return log("move " + std::to_string(x) + "," + std::to_string(y));
  }
  Result button(proto::MouseButton button, bool down) override {
    return log("button " + std::to_string(static_cast<int>(button)) + (down ? " down" : " up"));
  }
  Result scroll(std::int32_t steps, ScrollAxis axis) override {
    return log(std::string(axis == ScrollAxis::Vertical ? "vscroll " : "hscroll ") +
               std::to_string(steps));
  }
  Result key(const proto::KeyValue& key, bool down) override {
    return log(key_text(key) + (down ? " down" : " up"));
  }
  Result text(std::u32string_view text) override {
    std::string line = "text";
    for (const char32_t c : text) {
      line += " " + std::to_string(static_cast<std::uint32_t>(c));
    }
    return log(line);
  }

 private:
  Result log(std::string line) {
    const bool fail = !journal_->fail_on.empty() && line.starts_with(journal_->fail_on);
    journal_->lines.push_back(std::move(line));
    if (fail) {
      return std::unexpected("injection blocked");
    }
    return {};
  }

  std::shared_ptr<Journal> journal_;
};

class InputInjectorTest : public testing::Test {
 protected:
  std::expected<void, InputError> apply(const proto::InputEvent& event,
                                        capture::MonitorBounds bounds = {0, 0, 1920, 1080}) {
    return injector_->apply(event, bounds);
  }
  std::vector<std::string> take() { return std::exchange(journal_->lines, {}); }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::unique_ptr<InputInjector> injector_ =
      std::make_unique<InputInjector>(std::make_unique<FakeService>(journal_));
};

InputError refusal(std::string_view reason) {
  return InputError::refused(std::string(reason));
}

TEST(CheckEvent, RefusesOnlyWhatBreaksALimit) {
  struct Case {
    std::string name;
    proto::InputEvent event;
    std::string_view reason;  // empty: passes
  };
  auto chars = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      text += "\xc3\xa9";  // é, two bytes
    }
    return text;
  };
  const std::vector<Case> cases = {
      {"dy 50", proto::ScrollInput{0, 50}, ""},
      {"dy -50", proto::ScrollInput{0, -50}, ""},
      {"dy 51", proto::ScrollInput{0, 51}, kScrollTooLarge},
      {"dx -51", proto::ScrollInput{-51, 0}, kScrollTooLarge},
      {"dx int min", proto::ScrollInput{INT32_MIN, 0}, kScrollTooLarge},
      {"dy int min", proto::ScrollInput{0, INT32_MIN}, kScrollTooLarge},
      {"dy int max", proto::ScrollInput{0, INT32_MAX}, kScrollTooLarge},
      {"1024 chars", proto::TextInput{chars(1024)}, ""},
      {"1025 chars", proto::TextInput{chars(1025)}, kTextTooLong},
      {"1025 chars with a control", proto::TextInput{chars(1024) + "\r"}, kTextTooLong},
      {"tab and lf", proto::TextInput{"a\tb\nc"}, ""},
      {"cr", proto::TextInput{"a\rb"}, kControlCharacters},
      {"nul", proto::TextInput{std::string("a\0b", 3)}, kControlCharacters},
      {"vertical tab", proto::TextInput{"\x0b"}, kControlCharacters},
      {"delete", proto::TextInput{"\x7f"}, kControlCharacters},
      {"c1 control", proto::TextInput{"\xc2\x9f"}, kControlCharacters},
      {"after c1", proto::TextInput{"\xc2\xa0"}, ""},
      {"emoji", proto::TextInput{"\xf0\x9f\x98\x80"}, ""},
      {"F1", proto::KeyInput{NamedKey{NamedKeyCode::F, 1}, true}, ""},
      {"F12", proto::KeyInput{NamedKey{NamedKeyCode::F, 12}, true}, ""},
      {"F0", proto::KeyInput{NamedKey{NamedKeyCode::F, 0}, true}, kFunctionKeyOutOfRange},
      {"F13", proto::KeyInput{NamedKey{NamedKeyCode::F, 13}, false}, kFunctionKeyOutOfRange},
      {"key U+0003", proto::KeyInput{char32_t{3}, true}, kControlCharacters},
      {"key CR", proto::KeyInput{U'\r', true}, kControlCharacters},
      {"key U+0085", proto::KeyInput{char32_t{0x85}, false}, kControlCharacters},
      {"key tab", proto::KeyInput{U'\t', true}, ""},
      {"key a", proto::KeyInput{U'a', true}, ""},
      {"move", proto::MoveInput{65535, 65535}, ""},
  };
  for (const auto& c : cases) {
    const auto checked = check_event(c.event);
    if (c.reason.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.name;
    } else {
      EXPECT_EQ(checked, std::unexpected(refusal(c.reason))) << c.name;
    }
  }
}

TEST(MoveTarget, ScalesIntoTheBounds) {
  struct Case {
    proto::MoveInput move;
    capture::MonitorBounds bounds;
    std::pair<std::int32_t, std::int32_t> expected;
  };
  const std::vector<Case> cases = {
      {{65535, 65535}, {1920, 0, 1280, 1024}, {3199, 1023}},
      {{0, 0}, {1920, 0, 1280, 1024}, {1920, 0}},
      {{32768, 32768}, {0, 0, 1920, 1080}, {959, 539}},
      {{65535, 0}, {-800, -600, 800, 600}, {-1, -600}},
      {{65535, 65535}, {100, 50, 0, 0}, {100, 50}},
      {{1, 1}, {0, 0, 65536, 65536}, {1, 1}},
      {{65535, 65535}, {0, 0, 4294967295U, 1}, {-2, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(move_target(c.move, c.bounds), c.expected)
        << c.move.x << "," << c.move.y << " in " << c.bounds.x << "," << c.bounds.y;
  }
}

TEST_F(InputInjectorTest, EachEventIsOneServiceOperation) {
  ASSERT_TRUE(apply(proto::MoveInput{65535, 65535}, {1920, 0, 1280, 1024}));
  ASSERT_TRUE(apply(proto::ButtonInput{proto::MouseButton::Right, true}));
  ASSERT_TRUE(apply(proto::ButtonInput{proto::MouseButton::Right, false}));
  ASSERT_TRUE(apply(proto::KeyInput{NamedKey{NamedKeyCode::F, 12}, true}));
  ASSERT_TRUE(apply(proto::KeyInput{NamedKey{NamedKeyCode::F, 12}, false}));
  ASSERT_TRUE(apply(proto::TextInput{"a\t\xf0\x9f\x98\x80"}));
  EXPECT_EQ(take(),
            (std::vector<std::string>{"move 3199,1023", "button 1 down", "button 1 up",
                                      "named 20/12 down", "named 20/12 up", "text 97 9 128512"}));
}

TEST_F(InputInjectorTest, ScrollsVerticallyFirstAndSkipsZeroSteps) {
  ASSERT_TRUE(apply(proto::ScrollInput{3, -2}));
  ASSERT_TRUE(apply(proto::ScrollInput{-1, 0}));
  ASSERT_TRUE(apply(proto::ScrollInput{0, 50}));
  ASSERT_TRUE(apply(proto::ScrollInput{0, 0}));
  EXPECT_EQ(take(),
            (std::vector<std::string>{"vscroll -2", "hscroll 3", "hscroll -1", "vscroll 50"}));
}

TEST_F(InputInjectorTest, AFailedVerticalScrollEndsTheCall) {
  journal_->fail_on = "vscroll";
  EXPECT_EQ(apply(proto::ScrollInput{3, 2}),
            std::unexpected(InputError::failed("injection blocked")));
  EXPECT_EQ(take(), std::vector<std::string>{"vscroll 2"});
}

TEST_F(InputInjectorTest, RefusedEventsInjectNothing) {
  EXPECT_FALSE(apply(proto::ScrollInput{0, 51}));
  EXPECT_FALSE(apply(proto::TextInput{"\r"}));
  EXPECT_FALSE(apply(proto::KeyInput{NamedKey{NamedKeyCode::F, 0}, true}));
  EXPECT_EQ(apply(proto::KeyInput{char32_t{3}, true}).error().message(),
            "event refused: control characters in text");
  EXPECT_TRUE(apply(proto::TextInput{""}));
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(injector_->held_keys().empty());
}

TEST_F(InputInjectorTest, HeldKeysFollowPressesAndReleases) {
  const proto::KeyValue shift = NamedKey{NamedKeyCode::Shift, 0};
  const proto::KeyValue a = U'a';
  ASSERT_TRUE(apply(proto::KeyInput{shift, true}));
  ASSERT_TRUE(apply(proto::KeyInput{a, true}));
  ASSERT_TRUE(apply(proto::KeyInput{shift, true}));  // auto-repeat
  EXPECT_EQ(injector_->held_keys(), (std::vector<proto::KeyValue>{shift, a, shift}));
  ASSERT_TRUE(apply(proto::KeyInput{shift, false}));
  EXPECT_EQ(injector_->held_keys(), std::vector<proto::KeyValue>{a});
  // A release of a key never pressed here is still injected.
  ASSERT_TRUE(apply(proto::KeyInput{U'b', false}));
  EXPECT_EQ(injector_->held_keys(), std::vector<proto::KeyValue>{a});
}

TEST_F(InputInjectorTest, AKeyThatFailedToGoDownIsNotHeld) {
  journal_->fail_on = "char 97 down";
  EXPECT_EQ(apply(proto::KeyInput{U'a', true}).error().message(),
            "input injection failed: injection blocked");
  EXPECT_TRUE(injector_->held_keys().empty());
}

TEST_F(InputInjectorTest, DroppingReleasesHeldKeysAndButtons) {
  ASSERT_TRUE(apply(proto::KeyInput{NamedKey{NamedKeyCode::Shift, 0}, true}));
  ASSERT_TRUE(apply(proto::KeyInput{U'x', true}));
  ASSERT_TRUE(apply(proto::KeyInput{NamedKey{NamedKeyCode::Shift, 0}, true}));
  ASSERT_TRUE(apply(proto::ButtonInput{proto::MouseButton::Left, true}));
  ASSERT_TRUE(apply(proto::ButtonInput{proto::MouseButton::Middle, true}));
  ASSERT_TRUE(apply(proto::ButtonInput{proto::MouseButton::Middle, false}));
  ASSERT_TRUE(apply(proto::KeyInput{U'y', true}));
  ASSERT_TRUE(apply(proto::KeyInput{U'y', false}));
  take();
  injector_.reset();
  // Each held key once, latest first; then the one button still down.
  EXPECT_EQ(journal_->lines,
            (std::vector<std::string>{"named 15/0 up", "char 120 up", "button 0 up"}));
}

TEST_F(InputInjectorTest, AMovedFromInjectorReleasesNothing) {
  ASSERT_TRUE(apply(proto::ButtonInput{proto::MouseButton::Left, true}));
  {
    InputInjector moved(std::move(*injector_));
    injector_.reset();
    EXPECT_EQ(take(), std::vector<std::string>{"button 0 down"});
  }
  EXPECT_EQ(journal_->lines, std::vector<std::string>{"button 0 up"});
}

}  // namespace
}  // namespace qerno::input
