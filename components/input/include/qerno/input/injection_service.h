// The platform operations that InputInjector works over: one implementation
// per windowing system (XTest here, SendInput on Windows) and a fake in the
// tests. Validation, pointer mapping and the held-key list live in
// InputInjector, not here.
//
// A service is used by one thread at a time, like the injector that owns it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qerno/proto/peer_message.h"

namespace qerno::input {

enum class ScrollAxis : std::uint8_t { Vertical, Horizontal };

class InjectionService {
 public:
  // Failures carry the service's own text.
  using Result = std::expected<void, std::string>;

  virtual ~InjectionService() = default;

  // Moves the pointer to a desktop pixel (the primary monitor's top-left is
  // 0,0).
  virtual Result move_pointer(std::int32_t x, std::int32_t y) = 0;
  virtual Result button(proto::MouseButton button, bool down) = 0;
  // Positive steps scroll down (vertical) or right (horizontal).
  virtual Result scroll(std::int32_t steps, ScrollAxis axis) = 0;
  // A character key (never a control character other than TAB and LF) or a
  // named key (F only with 1..12), pressed as it is without adding
  // modifiers. A character the keyboard has no key for is still typed.
  virtual Result key(const proto::KeyValue& key, bool down) = 0;
  // Types the whole text: TAB as the Tab key, LF as the Enter key, every
  // other character as itself. Never holds a control character otherwise.
  virtual Result text(std::u32string_view text) = 0;
};

}  // namespace qerno::input
