// The account assertion reader: takes apart the signed text that the account
// service issues to bind this computer's device key to an account, and checks
// its form and claims before the text is kept and handed to the relay.
//
// The reader does not verify the signature (the relay does); it only requires
// that the signature part decodes to 64 bytes. It compares no time with the
// clock: expiry is the caller's business. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qerno/proto/relay_message.h"

namespace qerno::relay {

// Longest assertion text accepted, checked before anything is decoded.
inline constexpr std::size_t kMaxAssertionBytes = 1024;
// Size of a device public key's base64url text (no padding).
inline constexpr std::size_t kDeviceKeyTextBytes = 43;
// Size of the Ed25519 signature that forms an assertion's second part.
inline constexpr std::size_t kAssertionSignatureBytes = 64;
// Deepest JSON nesting the claims reader follows; deeper input is refused.
inline constexpr std::size_t kMaxClaimsDepth = 128;

// What a valid assertion says. The signature and payload bytes are not kept.
struct AssertionClaims {
  std::string sub;                      // the account's identifier, a lower-case UUID
  std::string name;                     // the account's name, 1 to 32 bytes
  proto::DevicePublicKey device_key{};  // the bound device public key
  std::uint64_t iat = 0;                // issue time, Unix seconds
  std::uint64_t exp = 0;                // expiry time, Unix seconds, never before iat
  bool operator==(const AssertionClaims&) const = default;
};

// Why an assertion was refused. The only caller turns both variants into its
// own error, so the texts below are for logs and tests only.
class AssertionError {
 public:
  enum class Kind : std::uint8_t {
    Invalid,        // the text, its encoding, the JSON or a claim is wrong
    WrongAudience,  // all else before the audience check passed, `aud` did not
  };

  explicit AssertionError(Kind kind) : kind_(kind) {}
  static AssertionError invalid() { return AssertionError(Kind::Invalid); }
  static AssertionError wrong_audience() { return AssertionError(Kind::WrongAudience); }

  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const AssertionError&) const = default;

 private:
  Kind kind_;
};

// Reads "payload.signature" (both parts strict base64url without padding)
// and checks the claims of the payload.
std::expected<AssertionClaims, AssertionError> parse_assertion(std::string_view text);

// Checks the decoded payload: one strict JSON object holding every claim
// exactly once (other keys skipped), then the claims themselves.
std::expected<AssertionClaims, AssertionError> check_claims(std::span<const std::uint8_t> payload);

// The 43-character base64url form (no padding) of a device public key.
std::string encode_device_key(std::span<const std::uint8_t, proto::kDevicePublicKeyBytes> key);

// The key a 43-character text names, or none unless the text is the one
// canonical encoding of exactly 32 bytes.
std::optional<proto::DevicePublicKey> decode_device_key(std::string_view text);

// Strict base64url without padding: refuses padding, characters outside the
// URL-safe alphabet and a last character with non-zero unused bits. Shared
// with the local relay, which reads the same texts.
std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text);

}  // namespace qerno::relay
