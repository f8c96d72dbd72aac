// The compact body encoding: fields back to back in declared order with no
// names, tags or padding; LEB128 varints for integers wider than a byte,
// zigzag for signed ones; counts before texts, byte lists and sequences; an
// enum as its variant index followed by that variant's fields.
//
// Writer and Reader keep the first error they meet ("sticky"): once an
// operation fails, later operations do nothing and return zero values, so a
// body decoder reads straight through and checks the outcome once at the end.
// The first failing field's error is the message's error.
//
// A message struct describes its fields once, for both directions, by
// specialising Fields; Writer and Reader then walk the same list:
//
//   template <> struct Fields<Tile> {
//     static void walk(auto& f, auto& t) { f(t.x, t.y, t.width, t.height, t.data); }
//   };
//
// How each field type is written follows from its C++ type (see field()
// below): u8 as one byte, wider integers as varints, i32 zigzagged, texts
// and byte lists counted, std::array as fixed bytes, std::optional as a
// presence byte and the value, std::vector as a count and the elements, an
// enum or std::variant as its index (and the alternative's fields). A struct
// without members has no fields and needs no Fields.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qerno/proto/error.h"

namespace qerno::proto::compact {

// Longest varint of each width, and the largest value its last byte may hold
// (which also forbids a continuation bit there).
inline constexpr std::size_t kU16VarintBytes = 3;
inline constexpr std::uint8_t kU16LastByteMax = 0x03;
inline constexpr std::size_t kU32VarintBytes = 5;
inline constexpr std::uint8_t kU32LastByteMax = 0x0F;
inline constexpr std::size_t kU64VarintBytes = 10;
inline constexpr std::uint8_t kU64LastByteMax = 0x01;

// Largest advance reservation a decoder makes for a sequence, whatever its
// count claims; the rest grows as elements actually arrive.
inline constexpr std::size_t kMaxReserveBytes = 1 << 20;

// Bytes of a char's UTF-8 form that a decoder accepts at most.
inline constexpr std::uint64_t kMaxCharBytes = 4;

// The field list of a message struct; see the top of this file.
template <class T>
struct Fields;

// The number of variants of a field-less enum, which a reader checks its
// index against; every enum on the wire specialises it.
template <class Enum>
inline constexpr std::uint32_t kEnumVariants = 0;

// A struct that has fields to walk.
template <class T>
concept Described = std::is_class_v<T> && !std::is_empty_v<T>;

constexpr std::uint32_t zigzag_encode(std::int32_t n) {
  return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
constexpr std::int32_t zigzag_decode(std::uint32_t v) {
  return static_cast<std::int32_t>((v >> 1) ^ (0U - (v & 1U)));
}

// Appends encoded fields to a growing buffer. Only a char that is not a
// Unicode scalar value fails (EncodeFailed); it then writes nothing more.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t value);
  void boolean(bool value) { u8(value ? 1 : 0); }
  void varint(std::uint64_t value);
  void u16(std::uint16_t value) { varint(value); }
  void u32(std::uint32_t value) { varint(value); }
  void u64(std::uint64_t value) { varint(value); }
  void count(std::size_t value) { varint(value); }
  void i32(std::int32_t value) { varint(zigzag_encode(value)); }
  void variant(std::uint32_t index) { varint(index); }
  void option(bool present) { u8(present ? 1 : 0); }
  void fixed(std::span<const std::uint8_t> bytes);  // no count
  void byte_list(std::span<const std::uint8_t> bytes);
  void text(std::string_view text);
  void character(char32_t value);

  // Writes a counted sequence, calling write_element(*this, element) for each.
  template <class T, class WriteElement>
  void sequence(const std::vector<T>& values, WriteElement&& write_element) {
    count(values.size());
    for (const T& value : values) {
      write_element(*this, value);
    }
  }

  // Writes each value by its type; see the top of this file.
  template <class... T>
  void operator()(const T&... values) {
    (field(values), ...);
  }

  void field(std::uint8_t value) { u8(value); }
  void field(bool value) { boolean(value); }
  void field(std::uint16_t value) { u16(value); }
  void field(std::uint32_t value) { u32(value); }
  void field(std::uint64_t value) { u64(value); }
  void field(std::int32_t value) { i32(value); }
  void field(char32_t value) { character(value); }
  void field(const std::string& value) { text(value); }
  void field(const std::vector<std::uint8_t>& value) { byte_list(value); }
  template <std::size_t N>
  void field(const std::array<std::uint8_t, N>& value) {
    fixed(value);
  }
  template <class Enum>
  requires std::is_enum_v<Enum>
  void field(Enum value) { variant(static_cast<std::uint32_t>(value)); }
  template <class T>
  void field(const std::optional<T>& value) {
    option(value.has_value());
    if (value) {
      field(*value);
    }
  }
  template <class T>
  void field(const std::vector<T>& values) {
    sequence(values, [](Writer& w, const T& value) { w.field(value); });
  }
  template <class... Alternatives>
  void field(const std::variant<Alternatives...>& value) {
    variant(static_cast<std::uint32_t>(value.index()));
    std::visit([this](const auto& alternative) { field(alternative); }, value);
  }
  template <class T>
  requires std::is_empty_v<T>
  void field(const T&) {}
  template <Described T>
  void field(const T& value) {
    Fields<T>::walk(*this, value);
  }

  bool ok() const { return !error_; }
  std::optional<BodyError> error() const { return error_; }

 private:
  std::vector<std::uint8_t>& out_;
  std::optional<BodyError> error_;
};

// Reads fields from a byte slice that holds the whole body; never reads past
// it and never waits for more.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : rest_(input) {}

  std::uint8_t u8();
  bool boolean();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::uint64_t count() { return u64(); }
  std::int32_t i32() { return zigzag_decode(u32()); }
  // A variant index below `variant_count`, else InvalidValue.
  std::uint32_t variant(std::uint32_t variant_count);
  // Whether an optional value follows; BadOption for a byte other than 0 or 1.
  bool option();
  template <std::size_t N>
  void fixed(std::array<std::uint8_t, N>& out) {
    if (auto bytes = take(N)) {
      std::copy(bytes->begin(), bytes->end(), out.begin());
    }
  }
  std::vector<std::uint8_t> byte_list();
  std::string text();
  char32_t character();

  // Reads a counted sequence, calling read_element(*this, element) for each.
  // Reserves only what the remaining input could hold, up to kMaxReserveBytes.
  template <class T, class ReadElement>
  void sequence(std::vector<T>& out, ReadElement&& read_element) {
    const std::uint64_t n = count();
    if (!ok()) {
      return;
    }
    // Every element takes at least one byte on the wire, so a count above the
    // remaining bytes cannot be honest; reserve nothing for it.
    if (n <= rest_.size()) {
      out.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), kMaxReserveBytes / sizeof(T)));
    }
    for (std::uint64_t i = 0; i < n && ok(); ++i) {
      read_element(*this, out.emplace_back());
    }
    if (!ok()) {
      out.clear();
    }
  }

  // Reads each value by its type; see the top of this file.
  template <class... T>
  void operator()(T&... values) {
    (field(values), ...);
  }

  void field(std::uint8_t& value) { value = u8(); }
  void field(bool& value) { value = boolean(); }
  void field(std::uint16_t& value) { value = u16(); }
  void field(std::uint32_t& value) { value = u32(); }
  void field(std::uint64_t& value) { value = u64(); }
  void field(std::int32_t& value) { value = i32(); }
  void field(char32_t& value) { value = character(); }
  void field(std::string& value) { value = text(); }
  void field(std::vector<std::uint8_t>& value) { value = byte_list(); }
  template <std::size_t N>
  void field(std::array<std::uint8_t, N>& value) {
    fixed(value);
  }
  template <class Enum>
  requires std::is_enum_v<Enum>
  void field(Enum& value) {
    static_assert(kEnumVariants<Enum> > 0, "an enum on the wire needs kEnumVariants");
    value = static_cast<Enum>(variant(kEnumVariants<Enum>));
  }
  template <class T>
  void field(std::optional<T>& value) {
    if (option()) {
      field(value.emplace());
    }
  }
  template <class T>
  void field(std::vector<T>& values) {
    sequence(values, [](Reader& r, T& value) { r.field(value); });
  }
  template <class... Alternatives>
  void field(std::variant<Alternatives...>& value) {
    constexpr std::size_t kCount = sizeof...(Alternatives);
    const std::uint32_t index = variant(static_cast<std::uint32_t>(kCount));
    if (!ok()) {
      return;
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((index == I ? field(value.template emplace<I>()) : void()), ...);
    }
    (std::make_index_sequence<kCount>{});
  }
  template <class T>
  requires std::is_empty_v<T>
  void field(T&) {}
  template <Described T>
  void field(T& value) {
    Fields<T>::walk(*this, value);
  }

  void fail(BodyError error) {
    if (!error_) {
      error_ = error;
    }
  }
  bool ok() const { return !error_; }
  std::optional<BodyError> error() const { return error_; }
  std::size_t remaining() const { return rest_.size(); }

 private:
  std::uint64_t varint(std::size_t max_bytes, std::uint8_t last_byte_max);
  // The next n bytes, or none (UnexpectedEnd) when fewer remain.
  std::optional<std::span<const std::uint8_t>> take(std::uint64_t n);

  std::span<const std::uint8_t> rest_;
  std::optional<BodyError> error_;
};

}  // namespace qerno::proto::compact
