#include "compact.h"

#include "qerno/proto/utf8.h"

namespace qerno::proto::compact {

namespace {
constexpr std::uint8_t kVarintMore = 0x80;
constexpr std::uint8_t kVarintPayload = 0x7F;
constexpr unsigned kVarintPayloadBits = 7;

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

void Writer::u8(std::uint8_t value) {
  if (ok()) {
    out_.push_back(value);
  }
}

void Writer::varint(std::uint64_t value) {
  if (!ok()) {
    return;
  }
  while (value > kVarintPayload) {
    out_.push_back(static_cast<std::uint8_t>((value & kVarintPayload) | kVarintMore));
    value >>= kVarintPayloadBits;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

void Writer::fixed(std::span<const std::uint8_t> bytes) {
  if (ok()) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
}

void Writer::byte_list(std::span<const std::uint8_t> bytes) {
  count(bytes.size());
  fixed(bytes);
}

void Writer::text(std::string_view text) {
  count(text.size());
  if (ok()) {
    out_.insert(out_.end(), text.begin(), text.end());
  }
}

void Writer::character(char32_t value) {
  if (!ok()) {
    return;
  }
  if (!is_scalar_value(value)) {
    // A surrogate or an out-of-range value has no UTF-8 form; writing one
    // would give the peer bytes it must refuse.
    error_ = BodyError::EncodeFailed;
    return;
  }
  std::string utf8;
  append_utf8(utf8, value);
  text(utf8);
}

std::optional<std::span<const std::uint8_t>> Reader::take(std::uint64_t n) {
  if (!ok()) {
    return std::nullopt;
  }
  if (n > rest_.size()) {
    fail(BodyError::UnexpectedEnd);
    return std::nullopt;
  }
  auto bytes = rest_.first(static_cast<std::size_t>(n));
  rest_ = rest_.subspan(static_cast<std::size_t>(n));
  return bytes;
}

std::uint8_t Reader::u8() {
  auto byte = take(1);
  return byte ? (*byte)[0] : 0;
}

bool Reader::boolean() {
  const auto byte = take(1);
  if (!byte) {
    return false;
  }
  if ((*byte)[0] > 1) {
    fail(BodyError::BadBool);
    return false;
  }
  return (*byte)[0] == 1;
}

std::uint64_t Reader::varint(std::size_t max_bytes, std::uint8_t last_byte_max) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < max_bytes; ++k) {
    const auto byte = take(1);
    if (!byte) {
      return 0;
    }
    const std::uint8_t b = (*byte)[0];
    if (k + 1 == max_bytes) {
      // The last position ends the varint in any case; its limit keeps the
      // value inside the width and rules out a continuation bit.
      if (b > last_byte_max) {
        fail(BodyError::BadVarint);
        return 0;
      }
      return value | (std::uint64_t{b} << (kVarintPayloadBits * k));
    }
    value |= std::uint64_t{static_cast<std::uint8_t>(b & kVarintPayload)}
             << (kVarintPayloadBits * k);
    if ((b & kVarintMore) == 0) {
      return value;
    }
  }
  return value;  // not reached: the last position always returns
}

std::uint16_t Reader::u16() {
  return static_cast<std::uint16_t>(varint(kU16VarintBytes, kU16LastByteMax));
}

std::uint32_t Reader::u32() {
  return static_cast<std::uint32_t>(varint(kU32VarintBytes, kU32LastByteMax));
}

std::uint64_t Reader::u64() {
  return varint(kU64VarintBytes, kU64LastByteMax);
}

std::uint32_t Reader::variant(std::uint32_t variant_count) {
  const std::uint32_t index = u32();
  if (ok() && index >= variant_count) {
    fail(BodyError::InvalidValue);
    return 0;
  }
  return index;
}

bool Reader::option() {
  const auto byte = take(1);
  if (!byte) {
    return false;
  }
  if ((*byte)[0] > 1) {
    fail(BodyError::BadOption);
    return false;
  }
  return (*byte)[0] == 1;
}

std::vector<std::uint8_t> Reader::byte_list() {
  const std::uint64_t n = count();
  // take() checks the count against the input before anything is allocated.
  const auto bytes = take(n);
  if (!bytes) {
    return {};
  }
  return {bytes->begin(), bytes->end()};
}

std::string Reader::text() {
  const std::uint64_t n = count();
  const auto bytes = take(n);
  if (!bytes) {
    return {};
  }
  const std::string_view view = as_chars(*bytes);
  if (!is_valid_utf8(view)) {
    fail(BodyError::BadUtf8);
    return {};
  }
  return std::string(view);
}

char32_t Reader::character() {
  const std::uint64_t n = count();
  if (!ok()) {
    return 0;
  }
  if (n > kMaxCharBytes) {
    fail(BodyError::BadChar);
    return 0;
  }
  const auto bytes = take(n);
  if (!bytes) {
    return 0;
  }
  const std::string_view view = as_chars(*bytes);
  if (view.empty() || !is_valid_utf8(view)) {
    fail(BodyError::BadChar);
    return 0;
  }
  // Further characters in the counted bytes are ignored.
  return decode_utf8_scalar(view)->value;
}

}  // namespace qerno::proto::compact
