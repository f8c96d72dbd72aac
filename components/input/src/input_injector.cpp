#include "qerno/input/input_injector.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <variant>

#include "qerno/proto/utf8.h"

namespace qerno::input {

namespace {

constexpr std::uint64_t kMoveScale = 65535;

InputError refused(std::string_view reason) {
  return InputError::refused(std::string(reason));
}

std::expected<void, InputError> done(const InjectionService::Result& result) {
  if (!result) {
    return std::unexpected(InputError::failed(result.error()));
  }
  return {};
}

bool scroll_too_large(std::int32_t steps) {
  // Widened first, so -2147483648 is judged by its true magnitude.
  return std::llabs(std::int64_t{steps}) > kMaxScrollStep;
}

struct Check {
  std::expected<void, InputError> operator()(const proto::ScrollInput& s) const {
    if (scroll_too_large(s.dx) || scroll_too_large(s.dy)) {
      return std::unexpected(refused(kScrollTooLarge));
    }
    return {};
  }
  std::expected<void, InputError> operator()(const proto::TextInput& t) const {
    if (proto::count_scalars(t.text) > kMaxTextChars) {
      return std::unexpected(refused(kTextTooLong));
    }
    for (const char32_t c : proto::Utf8Scalars(t.text)) {
      if (is_refused_control(c)) {
        return std::unexpected(refused(kControlCharacters));
      }
    }
    return {};
  }
  std::expected<void, InputError> operator()(const proto::KeyInput& k) const {
    if (const auto* c = std::get_if<char32_t>(&k.key); c != nullptr && is_refused_control(*c)) {
      return std::unexpected(refused(kControlCharacters));
    }
    if (const auto* named = std::get_if<proto::NamedKey>(&k.key);
        named != nullptr && named->code == proto::NamedKeyCode::F &&
        (named->function_number < kFirstFunctionKey || named->function_number > kLastFunctionKey)) {
      return std::unexpected(refused(kFunctionKeyOutOfRange));
    }
    return {};
  }
  std::expected<void, InputError> operator()(const auto&) const { return {}; }
};

// max(size - 1, 0) * position / 65535 in 64 bits; always below size.
std::uint32_t scale(std::uint16_t position, std::uint32_t size) {
  const std::uint64_t span = size > 0 ? size - 1 : 0;
  return static_cast<std::uint32_t>(span * position / kMoveScale);
}

}  // namespace

bool is_refused_control(char32_t c) {
  return c <= 0x08 || (c >= 0x0b && c <= 0x1f) || (c >= 0x7f && c <= 0x9f);
}

std::expected<void, InputError> check_event(const proto::InputEvent& event) {
  return std::visit(Check{}, event);
}

std::pair<std::int32_t, std::int32_t> move_target(const proto::MoveInput& move,
                                                  const capture::MonitorBounds& bounds) {
  // The sums wrap like the 32-bit arithmetic they stand for.
  const std::uint32_t x = static_cast<std::uint32_t>(bounds.x) + scale(move.x, bounds.width);
  const std::uint32_t y = static_cast<std::uint32_t>(bounds.y) + scale(move.y, bounds.height);
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

InputInjector::InputInjector(std::unique_ptr<InjectionService> service)
    : service_(std::move(service)) {}

InputInjector::~InputInjector() {
  release_everything();
}

void InputInjector::release_everything() {
  if (!service_) {
    return;  // moved from
  }
  // Latest first, so modifiers go up after the keys pressed under them.
  while (!held_keys_.empty()) {
    const proto::KeyValue key = held_keys_.back();
    (void)service_->key(key, false);
    std::erase(held_keys_, key);
  }
  for (const auto button : held_buttons_) {
    (void)service_->button(button, false);
  }
  held_buttons_.clear();
}

std::expected<void, InputError> InputInjector::press(const proto::KeyInput& key) {
  if (auto result = done(service_->key(key.key, key.down)); !result) {
    return result;
  }
  if (key.down) {
    held_keys_.push_back(key.key);
  } else {
    std::erase(held_keys_, key.key);
  }
  return {};
}

std::expected<void, InputError> InputInjector::press(const proto::ButtonInput& button) {
  if (auto result = done(service_->button(button.button, button.down)); !result) {
    return result;
  }
  std::erase(held_buttons_, button.button);
  if (button.down) {
    held_buttons_.push_back(button.button);
  }
  return {};
}

std::expected<void, InputError> InputInjector::apply(const proto::InputEvent& event,
                                                     const capture::MonitorBounds& bounds) {
  if (auto checked = check_event(event); !checked) {
    return checked;
  }
  if (const auto* move = std::get_if<proto::MoveInput>(&event)) {
    const auto [x, y] = move_target(*move, bounds);
    return done(service_->move_pointer(x, y));
  }
  if (const auto* button = std::get_if<proto::ButtonInput>(&event)) {
    return press(*button);
  }
  if (const auto* scroll = std::get_if<proto::ScrollInput>(&event)) {
    if (scroll->dy != 0) {
      if (auto result = done(service_->scroll(scroll->dy, ScrollAxis::Vertical)); !result) {
        return result;
      }
    }
    if (scroll->dx != 0) {
      return done(service_->scroll(scroll->dx, ScrollAxis::Horizontal));
    }
    return {};
  }
  if (const auto* key = std::get_if<proto::KeyInput>(&event)) {
    return press(*key);
  }
  const auto& text = std::get<proto::TextInput>(event).text;
  if (text.empty()) {
    return {};
  }
  std::u32string chars;
  for (const char32_t c : proto::Utf8Scalars(text)) {
    chars.push_back(c);
  }
  return done(service_->text(chars));
}

}  // namespace qerno::input
