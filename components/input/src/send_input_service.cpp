#include "qerno/input/send_input_service.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace qerno::input::windows {

namespace {

constexpr char32_t kLastBmpChar = 0xFFFF;

std::vector<KeyboardInput> released(std::vector<KeyboardInput> records) {
  for (auto& record : records) {
    record.flags |= kKeyUp;
  }
  return records;
}

class SendInputService final : public InjectionService {
 public:
  explicit SendInputService(std::unique_ptr<InputSystem> system) : system_(std::move(system)) {}

  Result move_pointer(std::int32_t x, std::int32_t y) override {
    const ScreenSize screen = system_->primary_screen();
    return system_->send(move_input(x, y, screen.width, screen.height));
  }

  Result button(proto::MouseButton button, bool down) override {
    return system_->send(button_input(button, down));
  }

  Result scroll(std::int32_t steps, ScrollAxis axis) override {
    return system_->send(scroll_input(steps, axis));
  }

  Result key(const proto::KeyValue& key, bool down) override {
    if (!down) {
      return release(key);
    }
    auto records = key_records(key, true);
    if (!records) {
      return std::unexpected(std::move(records.error()));
    }
    auto sent = system_->send(*records);
    // A key held down repeats its press: the list keeps one entry of each.
    if (sent && std::ranges::find_if(held_, [&](const Held& held) {
                  return held.key == key && held.down == *records;
                }) == held_.end()) {
      held_.push_back({key, std::move(*records)});
    }
    return sent;
  }

  Result text(std::u32string_view text) override {
    const auto records = text_inputs(text);
    return system_->send(records);
  }

 private:
  struct Held {
    proto::KeyValue key;
    std::vector<KeyboardInput> down;
  };

  // Every press of `key` still held goes up: a key pressed again under
  // another layout went down as another virtual key.
  Result release(const proto::KeyValue& key) {
    std::vector<KeyboardInput> up;
    for (const auto& held : held_) {
      if (held.key == key) {
        std::ranges::copy(released(held.down), std::back_inserter(up));
      }
    }
    if (up.empty()) {
      auto records = key_records(key, false);
      if (!records) {
        return std::unexpected(std::move(records.error()));
      }
      up = std::move(*records);
    }
    auto sent = system_->send(up);
    if (sent) {
      std::erase_if(held_, [&](const Held& held) { return held.key == key; });
    }
    return sent;
  }

  // The records of a press or release of `key` in the foreground layout.
  std::expected<std::vector<KeyboardInput>, std::string> key_records(const proto::KeyValue& key,
                                                                     bool down) {
    const KeyboardLayout layout = system_->foreground_layout();
    std::uint16_t vk = 0;
    if (const auto* named = std::get_if<proto::NamedKey>(&key)) {
      const auto named_vk = virtual_key(*named);
      if (!named_vk) {
        return std::unexpected(std::string("no virtual key for the key"));
      }
      vk = *named_vk;
    } else {
      const char32_t c = std::get<char32_t>(key);
      const auto char_vk = char_key(c, layout);
      if (!char_vk) {
        return unicode_key(c, down);
      }
      vk = *char_vk;
    }
    return std::vector<KeyboardInput>{key_input(vk, system_->extended_scan(vk, layout), down)};
  }

  // The virtual key that types `c` in `layout`, whatever shift state it
  // needs (TAB and LF have theirs: Tab, and Enter with Ctrl); none when only
  // Unicode input can type it.
  std::optional<std::uint16_t> char_key(char32_t c, KeyboardLayout layout) {
    if (c > kLastBmpChar) {
      return std::nullopt;
    }
    const std::uint16_t answer = system_->key_for_char(static_cast<char16_t>(c), layout);
    if (answer == kNoKeyForChar) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(answer & 0xff);
  }

  std::unique_ptr<InputSystem> system_;
  std::vector<Held> held_;  // pressed through key() and not released, oldest first, no repeats
};

}  // namespace

std::unique_ptr<InjectionService> make_send_input_service(std::unique_ptr<InputSystem> system) {
  return std::make_unique<SendInputService>(std::move(system));
}

}  // namespace qerno::input::windows
