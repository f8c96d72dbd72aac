// The unattended password: its rules, its one-way form (an Argon2id digest
// with a random salt) and the text form the host keeps in the credential
// store. The host never keeps the password itself; in a password-mode
// sign-in the 32-byte digest is the key-exchange password, and the viewer
// derives the same digest from the host's salt.
//
// Pure functions (hashing draws a salt from the given random source); safe
// to call from several threads. Each hash costs kArgon2MemoryBytes of memory
// and a noticeable fraction of a second: call it off the network threads'
// hot paths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qerno/proto/signin_message.h"
#include "qerno/session/random.h"

namespace qerno::session {

inline constexpr std::size_t kPasswordHashBytes = 32;
inline constexpr std::size_t kPasswordSaltBytes = proto::kSaltBytes;  // 16
inline constexpr std::size_t kMinPasswordChars = 8;
inline constexpr std::size_t kMaxPasswordChars = 128;
// Salt then hash, two lower-case hexadecimal digits per byte.
inline constexpr std::size_t kPasswordHashTextBytes = 2 * (kPasswordSaltBytes + kPasswordHashBytes);

// Argon2id v1.3 parameters, fixed for the life of stored hashes (the stored
// form carries none): 2 passes over 19456 KiB in one lane.
inline constexpr unsigned long long kArgon2Passes = 2;
inline constexpr std::size_t kArgon2MemoryBytes = 19456 * 1024;

// The stored form of the unattended password. In password mode the digest
// is the key-exchange password, so it is kept like a key: wiped when it dies
// or is moved from, compared in constant time, and copied only when asked
// for by name (the copy constructor is explicit).
struct PasswordHash {
  std::array<std::uint8_t, kPasswordHashBytes> hash{};  // Argon2id output
  std::array<std::uint8_t, kPasswordSaltBytes> salt{};  // the salt that produced it

  PasswordHash() = default;
  explicit PasswordHash(const PasswordHash& other) = default;
  PasswordHash& operator=(const PasswordHash& other) = delete;
  PasswordHash(PasswordHash&& other) noexcept;
  PasswordHash& operator=(PasswordHash&& other) noexcept;
  ~PasswordHash() { wipe(); }

  // Overwrites digest and salt with zeros now.
  void wipe();

  // Constant time in the bytes compared.
  bool operator==(const PasswordHash& other) const;
};

// Why a password or a stored text was not accepted. The user-facing words
// belong to the application; message() is a fixed English description for
// diagnostics.
class PasswordError {
 public:
  enum Code : std::uint8_t {
    TooShort = 0,          // fewer than kMinPasswordChars characters
    TooLong = 1,           // more than kMaxPasswordChars characters
    ControlCharacter = 2,  // a character below U+0020 or from U+007F to U+009F
    Corrupt = 3,           // a stored text form could not be read back
  };

  constexpr PasswordError(Code code) : code_(code) {}  // NOLINT: implicit by design
  static constexpr PasswordError too_short() { return TooShort; }
  static constexpr PasswordError too_long() { return TooLong; }
  static constexpr PasswordError control_character() { return ControlCharacter; }
  static constexpr PasswordError corrupt() { return Corrupt; }

  constexpr Code code() const { return code_; }
  std::string message() const;

  friend constexpr bool operator==(PasswordError, PasswordError) = default;

 private:
  Code code_;
};

// The password, unchanged (no trimming, no normalisation), when it has
// kMinPasswordChars to kMaxPasswordChars Unicode scalar values and no control
// character; otherwise the first rule it breaks, length before content.
std::expected<std::string, PasswordError> check_password(std::string_view password);

// The digest of a password under a fresh salt drawn from `random`.
PasswordHash hash_password(std::string_view password, const RandomSource& random = os_random);

// The digest of a password under the given salt (the viewer's side, with
// the salt the host sent).
PasswordHash hash_with_salt(std::string_view password,
                            std::span<const std::uint8_t, kPasswordSaltBytes> salt);

// kPasswordHashTextBytes lower-case hexadecimal characters: salt, then hash.
std::string encode_password_hash(const PasswordHash& hash);

// Reads the text form back. White space around it is ignored; upper-case
// digits are accepted. Anything else that is not exactly the 48 bytes gives
// Corrupt.
std::expected<PasswordHash, PasswordError> decode_password_hash(std::string_view text);

}  // namespace qerno::session
