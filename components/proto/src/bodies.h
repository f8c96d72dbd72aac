// Body encoders and decoders of every enveloped message type, over the
// compact Writer and Reader. Used by the envelope only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>

#include "compact.h"
#include "qerno/proto/peer_message.h"
#include "qerno/proto/relay_message.h"
#include "qerno/proto/signin_message.h"

namespace qerno::proto::bodies {

void write(compact::Writer& w, const PeerMessage& message);
void read(compact::Reader& r, PeerMessage& message);
void write(compact::Writer& w, const ToRelay& message);
void read(compact::Reader& r, ToRelay& message);
void write(compact::Writer& w, const FromRelay& message);
void read(compact::Reader& r, FromRelay& message);
void write(compact::Writer& w, const SignInHello& message);
void read(compact::Reader& r, SignInHello& message);
void write(compact::Writer& w, const SaltMessage& message);
void read(compact::Reader& r, SaltMessage& message);

// A std::variant whose alternative order is its wire order: the index, then
// the alternative's fields. The callers pass a generic lambda that calls their
// own write/read overloads, so those are looked up where they are declared.
template <class Variant, class WriteAlternative>
void write_variant(compact::Writer& w, const Variant& value, WriteAlternative&& write_alternative) {
  w.variant(static_cast<std::uint32_t>(value.index()));
  std::visit([&](const auto& alternative) { write_alternative(w, alternative); }, value);
}

template <class Variant, class ReadAlternative>
void read_variant(compact::Reader& r, Variant& value, ReadAlternative&& read_alternative) {
  constexpr std::size_t kCount = std::variant_size_v<Variant>;
  const std::uint32_t index = r.variant(static_cast<std::uint32_t>(kCount));
  if (!r.ok()) {
    return;
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? read_alternative(r, value.template emplace<I>()) : void()), ...);
  }
  (std::make_index_sequence<kCount>{});
}

// A field-less enum: its index alone.
template <class Enum>
void write_enum(compact::Writer& w, Enum value) {
  w.variant(static_cast<std::uint32_t>(value));
}
template <class Enum>
Enum read_enum(compact::Reader& r, std::uint8_t variant_count) {
  return static_cast<Enum>(r.variant(variant_count));
}

}  // namespace qerno::proto::bodies
