// The host's input sink: injects one viewer input event at a time into the
// host's desktop, mapping pointer positions into the shared monitor's
// bounds. The host session owns one sink per admitted viewer and calls it
// only from its own task; a sink is never shared. Destroying a sink releases
// what it still holds pressed.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "qerno/capture/capture_source.h"
#include "qerno/proto/peer_message.h"
#include "qerno/runtime/error.h"

namespace qerno::input {

// Why an input event was not injected. Every variant has one fixed text,
// given by message().
struct InputErrorKinds {
  // The event broke a limit and nothing was injected; `reason` is one of the
  // fixed reason texts ("scroll step too large", "text too long", "control
  // characters in text", "function key out of range").
  struct Refused {
    std::string reason;
    bool operator==(const Refused&) const = default;
  };
  // The injection service failed; `text` is its own error text.
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
};

class InputError : public InputErrorKinds,
                   public runtime::ErrorVariant<InputErrorKinds::Refused, InputErrorKinds::Failed> {
 public:
  using ErrorVariant::ErrorVariant;

  static InputError refused(std::string reason) { return Refused{std::move(reason)}; }
  static InputError failed(std::string text) { return Failed{std::move(text)}; }

  // "event refused: {reason}" or "input injection failed: {text}".
  std::string message() const;
};

// The input sink interface.
class InputSink {
 public:
  virtual ~InputSink() = default;

  // Checks `event` against the limits, then injects it; pointer positions
  // (0..65535 on each axis) are mapped into `bounds`.
  virtual std::expected<void, InputError> apply(const proto::InputEvent& event,
                                                const capture::MonitorBounds& bounds) = 0;
};

}  // namespace qerno::input
