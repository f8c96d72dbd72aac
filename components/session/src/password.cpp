#include "qerno/session/password.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "qerno/proto/unicode.h"
#include "qerno/proto/utf8.h"
#include "qerno/session/sodium.h"

namespace qerno::session {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint8_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<std::uint8_t>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<std::uint8_t>(c - 'A' + 10);
  }
  return std::nullopt;
}

// One byte of the text form: two hexadecimal digits, or a plus sign and one
// digit (older writers of the same store accepted that spelling).
std::optional<std::uint8_t> read_pair(char first, char second) {
  const auto low = hex_value(second);
  if (!low) {
    return std::nullopt;
  }
  if (first == '+') {
    return *low;
  }
  const auto high = hex_value(first);
  if (!high) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>((*high << 4) | *low);
}

}  // namespace

std::string PasswordError::message() const {
  switch (code_) {
    case TooShort:
      return "password is too short";
    case TooLong:
      return "password is too long";
    case ControlCharacter:
      return "password contains a control character";
    case Corrupt:
      return "stored password is corrupt";
  }
  return "unknown password error";
}

std::expected<std::string, PasswordError> check_password(std::string_view password) {
  const std::size_t chars = proto::count_scalars(password);
  if (chars < kMinPasswordChars) {
    return std::unexpected(PasswordError::too_short());
  }
  if (chars > kMaxPasswordChars) {
    return std::unexpected(PasswordError::too_long());
  }
  for (const char32_t c : proto::Utf8Scalars(password)) {
    if (proto::is_control(c)) {
      return std::unexpected(PasswordError::control_character());
    }
  }
  return std::string(password);
}

PasswordHash::PasswordHash(PasswordHash&& other) noexcept : hash(other.hash), salt(other.salt) {
  other.wipe();
}

PasswordHash& PasswordHash::operator=(PasswordHash&& other) noexcept {
  if (this != &other) {
    hash = other.hash;
    salt = other.salt;
    other.wipe();
  }
  return *this;
}

void PasswordHash::wipe() {
  sodium_memzero(hash.data(), hash.size());
  sodium_memzero(salt.data(), salt.size());
}

bool PasswordHash::operator==(const PasswordHash& other) const {
  // Both comparisons always run, so the time says nothing about where the
  // bytes differ.
  const bool same_hash = sodium_memcmp(hash.data(), other.hash.data(), hash.size()) == 0;
  const bool same_salt = sodium_memcmp(salt.data(), other.salt.data(), salt.size()) == 0;
  return same_hash & same_salt;
}

PasswordHash hash_password(std::string_view password, const RandomSource& random) {
  std::array<std::uint8_t, kPasswordSaltBytes> salt{};
  random(salt);
  return hash_with_salt(password, salt);
}

PasswordHash hash_with_salt(std::string_view password,
                            std::span<const std::uint8_t, kPasswordSaltBytes> salt) {
  ensure_sodium();
  PasswordHash result;
  std::copy(salt.begin(), salt.end(), result.salt.begin());
  // The parameters are spelled out rather than taken from libsodium's presets
  // so that a library update can never change the digest of a stored password.
  if (crypto_pwhash(result.hash.data(), result.hash.size(), password.data(), password.size(),
                    result.salt.data(), kArgon2Passes, kArgon2MemoryBytes,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    // Only running out of memory gets here; there is no way to sign in
    // without the digest.
    std::fputs("salt and output lengths are fixed and valid\n", stderr);
    std::abort();
  }
  return result;
}

std::string encode_password_hash(const PasswordHash& hash) {
  std::string text;
  text.reserve(kPasswordHashTextBytes);
  const auto append = [&text](std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
      text.push_back(kHexDigits[byte >> 4]);
      text.push_back(kHexDigits[byte & 0x0F]);
    }
  };
  append(hash.salt);
  append(hash.hash);
  return text;
}

std::expected<PasswordHash, PasswordError> decode_password_hash(std::string_view text) {
  const std::string_view trimmed = proto::trim_white_space(text);
  if (trimmed.size() != kPasswordHashTextBytes) {
    return std::unexpected(PasswordError::corrupt());
  }
  std::array<std::uint8_t, kPasswordSaltBytes + kPasswordHashBytes> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = read_pair(trimmed[2 * i], trimmed[2 * i + 1]);
    if (!byte) {
      sodium_memzero(bytes.data(), bytes.size());
      return std::unexpected(PasswordError::corrupt());  // also every non-ASCII byte
    }
    bytes[i] = *byte;
  }
  PasswordHash result;
  std::copy_n(bytes.begin(), kPasswordSaltBytes, result.salt.begin());
  std::copy_n(bytes.begin() + kPasswordSaltBytes, kPasswordHashBytes, result.hash.begin());
  sodium_memzero(bytes.data(), bytes.size());
  return result;
}

}  // namespace qerno::session
