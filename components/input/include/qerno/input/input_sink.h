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

namespace qerno::input {

// Why an input event was not injected. Every variant has one fixed text,
// given by message().
class InputError {
 public:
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

  using Variant = std::variant<Refused, Failed>;

  template <typename V>
  requires std::is_constructible_v<Variant, V> InputError(V variant)
      : variant_(std::move(variant)) {}  // NOLINT: implicit on purpose, reads as the variant

  const Variant& variant() const { return variant_; }
  // "event refused: {reason}" or "input injection failed: {text}".
  std::string message() const;
  bool operator==(const InputError&) const = default;

 private:
  Variant variant_;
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
