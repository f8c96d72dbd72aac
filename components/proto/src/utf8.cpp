#include "qerno/proto/utf8.h"

namespace qerno::proto {

namespace {
constexpr unsigned char kContinuationLow = 0x80;
constexpr unsigned char kContinuationHigh = 0xBF;
constexpr unsigned kContinuationBits = 6;
constexpr char32_t kContinuationPayload = 0x3F;
}  // namespace

std::optional<Utf8Scalar> decode_utf8_scalar(std::string_view bytes) {
  if (bytes.empty()) {
    return std::nullopt;
  }
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) {
    return Utf8Scalar{lead, 1};
  }

  // Well-formed sequences (Unicode table 3-7): the lead byte fixes the length
  // and the allowed range of the second byte, which is what excludes overlong
  // forms, surrogates and values above U+10FFFF. Later bytes are plain
  // continuation bytes.
  std::size_t length = 0;
  unsigned char second_low = kContinuationLow;
  unsigned char second_high = kContinuationHigh;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) {
      second_low = 0xA0;
    } else if (lead == 0xED) {
      second_high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) {
      second_low = 0x90;
    } else if (lead == 0xF4) {
      second_high = 0x8F;
    }
  } else {
    return std::nullopt;
  }
  if (bytes.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = at(i);
    const unsigned char low = i == 1 ? second_low : kContinuationLow;
    const unsigned char high = i == 1 ? second_high : kContinuationHigh;
    if (b < low || b > high) {
      return std::nullopt;
    }
    value = (value << kContinuationBits) | (b & kContinuationPayload);
  }
  return Utf8Scalar{value, length};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // ASCII runs are the common case in names and texts.
    if (static_cast<unsigned char>(bytes.front()) < 0x80) {
      bytes.remove_prefix(1);
      continue;
    }
    const auto scalar = decode_utf8_scalar(bytes);
    if (!scalar) {
      return false;
    }
    bytes.remove_prefix(scalar->length);
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  const auto put = [&](char32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & kContinuationPayload));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & kContinuationPayload));
    put(0x80 | (c & kContinuationPayload));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & kContinuationPayload));
    put(0x80 | ((c >> 6) & kContinuationPayload));
    put(0x80 | (c & kContinuationPayload));
  }
}

Utf8Scalars::iterator::iterator(std::string_view text, std::size_t offset)
    : text_(text), offset_(offset) {
  load();
}

void Utf8Scalars::iterator::load() {
  if (offset_ >= text_.size()) {
    current_ = {};
    return;
  }
  const auto scalar = decode_utf8_scalar(text_.substr(offset_));
  current_ = scalar ? *scalar : Utf8Scalar{kReplacementChar, 1};
}

Utf8Scalars::iterator& Utf8Scalars::iterator::operator++() {
  offset_ += current_.length;
  load();
  return *this;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (auto it = Utf8Scalars(text).begin(); it != std::default_sentinel; ++it) {
    ++count;
  }
  return count;
}

}  // namespace qerno::proto
