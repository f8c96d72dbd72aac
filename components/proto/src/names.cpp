#include "qerno/proto/names.h"

#include <string>

#include "qerno/proto/unicode.h"
#include "qerno/proto/utf8.h"

namespace qerno::proto {

namespace {

constexpr std::size_t kDigitGroup = 3;
constexpr std::size_t kCodeDisplayHalf = 4;

// Where a device name is split into words.
constexpr bool is_name_separator(char32_t c) {
  return is_white_space(c) || is_control(c);
}

// Characters that show nothing but could make two names look alike or turn
// the text around: soft hyphen, bidi marks and overrides, zero-width ones.
constexpr bool is_invisible(char32_t c) {
  return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::optional<std::uint32_t> parse_host_id(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    // Space and hyphen-minus are single bytes that never occur inside a
    // multi-byte UTF-8 sequence, so dropping them byte-wise is exact.
    if (c == ' ' || c == '-') {
      continue;
    }
    if (c < '0' || c > '9' || digits.size() == kHostIdDigits) {
      return std::nullopt;
    }
    digits.push_back(c);
  }
  if (digits.size() != kHostIdDigits || digits.front() == '0') {
    return std::nullopt;
  }
  std::uint32_t id = 0;
  for (const char c : digits) {
    id = id * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return id;
}

std::string display_host_id(std::uint32_t id) {
  const std::string digits = std::to_string(id);
  std::string shown;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && i % kDigitGroup == 0) {
      shown.push_back(' ');
    }
    shown.push_back(digits[i]);
  }
  return shown;
}

std::string clean_name(std::string_view name) {
  return clean_one_line(name, kMaxDeviceNameChars);
}

std::string clean_one_line(std::string_view name, std::size_t max_chars) {
  std::string cleaned;
  std::size_t chars = 0;
  bool space_pending = false;  // a separator followed a word already kept
  for (auto it = Utf8Scalars(name).begin(); it != std::default_sentinel; ++it) {
    const char32_t c = *it;
    if (is_name_separator(c)) {
      space_pending = !cleaned.empty();
      continue;
    }
    if (is_invisible(c)) {
      continue;
    }
    if (space_pending) {
      if (chars == max_chars) {
        break;
      }
      cleaned.push_back(' ');
      ++chars;
      space_pending = false;
    }
    if (chars == max_chars) {
      break;
    }
    append_utf8(cleaned, c);
    ++chars;
  }
  // The cut may fall right after a joining space.
  while (!cleaned.empty() && cleaned.back() == ' ') {
    cleaned.pop_back();
  }
  return cleaned;
}

std::string display_code(std::string_view code) {
  std::size_t split = code.size();
  std::size_t chars = 0;
  for (auto it = Utf8Scalars(code).begin(); it != std::default_sentinel; ++it) {
    if (chars == kCodeDisplayHalf) {
      split = it.offset();
      break;
    }
    ++chars;
  }
  std::string shown(code.substr(0, split));
  shown.push_back('-');
  shown.append(code.substr(split));
  return shown;
}

}  // namespace qerno::proto
