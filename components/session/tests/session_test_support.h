// Small helpers shared by the session tests: hexadecimal literals and fixed
// random sources.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qerno/session/random.h"
#include "qerno/session/session_error.h"

namespace qerno::session {
// Lets GoogleTest show an error by its text.
inline void PrintTo(const SessionError& error, std::ostream* out) {
  *out << error.message();
}
}  // namespace qerno::session

namespace qerno::session_testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  const auto digit = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9')
      return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
      return static_cast<std::uint8_t>(c - 'a' + 10);
    throw std::invalid_argument("not a hex digit");
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return bytes;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// A source whose every draw is the given little-endian scalar padded with
// zeros: reducing it gives the scalar back, so a key exchange uses exactly it.
inline session::RandomSource fixed_scalar(std::string_view scalar_hex) {
  return [scalar = from_hex(scalar_hex)](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    std::copy_n(scalar.begin(), std::min(scalar.size(), out.size()), out.begin());
  };
}

// A record body (ciphertext and tag) made with libsodium directly, so the
// channel is checked against the wire format rather than against itself.
inline std::array<std::uint8_t, 12> nonce_of(std::uint64_t number) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) {
    nonce[11 - i] = static_cast<std::uint8_t>(number >> (8 * i));
  }
  return nonce;
}

inline const unsigned char* record_ad() {
  return reinterpret_cast<const unsigned char*>("qernoremote/v1");
}
inline constexpr std::size_t kRecordAdBytes = 14;

inline std::vector<std::uint8_t> seal_body(std::span<const std::uint8_t> key, std::uint64_t number,
                                           std::span<const std::uint8_t> plain) {
  const auto nonce = nonce_of(number);
  std::vector<std::uint8_t> body(plain.size() + 16);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(body.data(), &written, plain.data(), plain.size(),
                                            record_ad(), kRecordAdBytes, nullptr, nonce.data(),
                                            key.data());
  return body;
}

inline std::optional<std::vector<std::uint8_t>> open_body(std::span<const std::uint8_t> key,
                                                          std::uint64_t number,
                                                          std::span<const std::uint8_t> body) {
  if (body.size() < 16) {
    return std::nullopt;
  }
  const auto nonce = nonce_of(number);
  std::vector<std::uint8_t> plain(body.size() - 16);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, body.data(),
                                                body.size(), record_ad(), kRecordAdBytes,
                                                nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace qerno::session_testing
