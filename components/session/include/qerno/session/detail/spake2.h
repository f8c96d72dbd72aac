// SPAKE2 in its symmetric mode over the prime-order subgroup of
// edwards25519: the published construction of the widely used Python
// `spake2` package (side byte 'S', element S from the seed "symmetric"),
// not RFC 9382. Both ends of a sign-in must use exactly this.
//
// Built on libsodium's point and scalar operations, which refuse
// non-canonical encodings, points off the curve or the main subgroup,
// small-order points and an identity result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "qerno/session/random.h"
#include "qerno/session/secret_key.h"

namespace qerno::session::detail {

inline constexpr std::size_t kSpakeElementBytes = 32;
inline constexpr std::size_t kSpakeMessageBytes = 1 + kSpakeElementBytes;
inline constexpr std::uint8_t kSpakeSymmetricSide = 0x53;  // 'S'
// Random bytes drawn for the secret scalar before reduction modulo the
// group order, so the scalar is uniform to within 2^-259.
inline constexpr std::size_t kSpakeScalarDrawBytes = 64;

// The symmetric-mode element S (compressed edwards25519).
inline constexpr std::array<std::uint8_t, kSpakeElementBytes> kSymmetricElement = {
    0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22, 0xef, 0x43, 0x1c, 0xd8, 0xf5,
    0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d, 0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};

using SpakeMessage = std::array<std::uint8_t, kSpakeMessageBytes>;

// The password scalar: HKDF-SHA-256 (empty salt, info "SPAKE2 pw") to 48
// bytes, read big-endian and reduced modulo the group order. Little-endian.
SecretKey password_scalar(std::span<const std::uint8_t> password);

// The shared key: SHA-256 of SHA-256(password), SHA-256(identity), the two
// bare elements (smaller first, as bytes) and K.
SecretKey transcript_key(std::span<const std::uint8_t> password,
                         std::span<const std::uint8_t> identity,
                         std::span<const std::uint8_t, kSpakeElementBytes> own,
                         std::span<const std::uint8_t, kSpakeElementBytes> peer,
                         std::span<const std::uint8_t, kSpakeElementBytes> k);

// One side of an exchange: holds the secret scalar until finish(). Its
// secret state is wiped when it dies. Move-only.
class Spake2 {
 public:
  // Draws the secret scalar from `random` and makes the outbound message.
  // None only when a drawn or derived scalar is zero (a chance of about
  // 2^-252 each).
  static std::optional<Spake2> start(std::span<const std::uint8_t> password,
                                     std::span<const std::uint8_t> identity,
                                     const RandomSource& random);

  // 0x53 followed by the element x*B + pw*S.
  const SpakeMessage& message() const { return message_; }

  // The shared key from the peer's message, or none when that message is
  // not kSpakeMessageBytes long, does not start with the side byte, does not
  // carry a valid element, or leads to the identity.
  std::optional<SecretKey> finish(std::span<const std::uint8_t> peer_message) const;

 private:
  Spake2() = default;

  SecretKey x_;              // own secret scalar
  SecretKey pw_blind_;       // pw*S
  SecretKey password_hash_;  // SHA-256 of the password
  SecretKey identity_hash_;  // SHA-256 of the identity (not secret; kept with the rest)
  SpakeMessage message_{};
};

}  // namespace qerno::session::detail
