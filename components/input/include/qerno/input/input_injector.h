// InputInjector: the host's InputSink over a platform InjectionService.
//
// Each event is checked against fixed limits first (a refused event injects
// nothing), then injected with one service operation (two for a Scroll with
// both steps non-zero). The injector keeps the keys and mouse buttons it has
// pressed and not released, and releases all of them when it is destroyed,
// so a viewer that leaves mid-drag or with Shift down leaves nothing pressed
// on the host.
//
// Not thread-safe: one thread at a time (the host session's task).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qerno/input/injection_service.h"
#include "qerno/input/input_sink.h"

namespace qerno::input {

inline constexpr std::int64_t kMaxScrollStep = 50;
inline constexpr std::size_t kMaxTextChars = 1024;
inline constexpr std::uint8_t kFirstFunctionKey = 1;
inline constexpr std::uint8_t kLastFunctionKey = 12;

// The fixed reasons of InputError::Refused.
inline constexpr std::string_view kScrollTooLarge = "scroll step too large";
inline constexpr std::string_view kTextTooLong = "text too long";
inline constexpr std::string_view kControlCharacters = "control characters in text";
inline constexpr std::string_view kFunctionKeyOutOfRange = "function key out of range";

// U+0000-0008, U+000B-001F and U+007F-009F: refused in text and keys (TAB
// and LF pass).
bool is_refused_control(char32_t c);

// The limits, judged before anything is injected.
std::expected<void, InputError> check_event(const proto::InputEvent& event);

// The desktop pixel that a Move lands on: x = 0 is the monitor's left
// column, 65535 its right one.
std::pair<std::int32_t, std::int32_t> move_target(const proto::MoveInput& move,
                                                  const capture::MonitorBounds& bounds);

class InputInjector final : public InputSink {
 public:
  // Over the platform's own service (XTest on Linux: the display in
  // $DISPLAY). Defined by the platform layer that is linked in
  // (qerno_input_x11 here).
  static std::expected<InputInjector, InputError> create();
  explicit InputInjector(std::unique_ptr<InjectionService> service);
  ~InputInjector() override;
  InputInjector(InputInjector&&) noexcept = default;
  InputInjector& operator=(InputInjector&&) = delete;

  std::expected<void, InputError> apply(const proto::InputEvent& event,
                                        const capture::MonitorBounds& bounds) override;

  // Keys pressed and not released since, in the order pressed; a key
  // pressed twice is listed twice.
  const std::vector<proto::KeyValue>& held_keys() const { return held_keys_; }

 private:
  std::expected<void, InputError> press(const proto::KeyInput& key);
  std::expected<void, InputError> press(const proto::ButtonInput& button);
  void release_everything();

  std::unique_ptr<InjectionService> service_;
  std::vector<proto::KeyValue> held_keys_;
  std::vector<proto::MouseButton> held_buttons_;
};

}  // namespace qerno::input
