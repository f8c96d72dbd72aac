// The two enveloped messages that open a paired connection, before the
// key-exchange handshake: SignInHello (viewer to host, always first) and
// SaltMessage (host to viewer, password mode only).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qerno::proto {

// The sign-in version this build speaks. The decoder keeps whatever version
// arrives; refusing another one is the sign-in exchange's decision.
inline constexpr std::uint8_t SIGN_IN_VERSION = 1;

inline constexpr std::size_t kSaltBytes = 16;

// How the viewer signs in: with the host's one-time pairing code or with its
// unattended password.
enum class PairingMode : std::uint8_t { Code = 0, Password = 1 };
inline constexpr std::uint8_t kPairingModeCount = 2;

struct SignInHello {
  std::uint8_t version = SIGN_IN_VERSION;
  PairingMode mode = PairingMode::Code;
  bool operator==(const SignInHello&) const = default;
};

// The salt of the host's stored password hash, so the viewer can derive the
// same key-exchange password.
struct SaltMessage {
  std::array<std::uint8_t, kSaltBytes> salt{};
  bool operator==(const SaltMessage&) const = default;
};

}  // namespace qerno::proto
