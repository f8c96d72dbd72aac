#include "qerno/session/pairing_code.h"

#include <array>
#include <cstdint>

namespace qerno::session {

namespace {

// A draw is read as a 64-bit number r; the high 64 bits of r * 31 pick the
// character. Every character has exactly 2^59 accepting values of r once the
// draws whose low 64 bits reach 31 * 2^59 are thrown back, so no character is
// more likely than another.
constexpr std::uint64_t kRejectFrom = 0xF800000000000000ULL;
constexpr std::size_t kDrawBytes = 8;

__extension__ using Uint128 = unsigned __int128;

std::uint64_t read_le64(const std::array<std::uint8_t, kDrawBytes>& bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = kDrawBytes; i-- > 0;) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

bool in_alphabet(char c) {
  return CODE_ALPHABET.find(c) != std::string_view::npos;
}

}  // namespace

std::string generate_code(const RandomSource& random) {
  std::string code;
  code.reserve(kCodeChars);
  std::array<std::uint8_t, kDrawBytes> draw{};
  while (code.size() < kCodeChars) {
    random(draw);
    const Uint128 product = static_cast<Uint128>(read_le64(draw)) * CODE_ALPHABET.size();
    const auto low = static_cast<std::uint64_t>(product);
    const auto high = static_cast<std::size_t>(product >> 64);
    if (low >= kRejectFrom) {
      continue;  // drawn again, never skipped
    }
    code.push_back(CODE_ALPHABET[high]);
  }
  return code;
}

std::optional<std::string> normalize_code(std::string_view input) {
  // Working on bytes is the same as working on scalar values here: the bytes
  // of a multi-byte UTF-8 sequence are all 0x80 or above, so they are never
  // taken for a space, a hyphen or a letter, and any of them makes the result
  // fail the alphabet check below just as its character would.
  std::string code;
  for (const char c : input) {
    if (c == ' ' || c == '-') {
      continue;
    }
    if (code.size() == kCodeChars) {
      return std::nullopt;
    }
    code.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (code.size() != kCodeChars) {
    return std::nullopt;
  }
  for (const char c : code) {
    if (!in_alphabet(c)) {
      return std::nullopt;
    }
  }
  return code;
}

}  // namespace qerno::session
