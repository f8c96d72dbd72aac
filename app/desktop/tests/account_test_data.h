// Replies and assertions shared by the account tests.
#pragma once

#include "qerno/relay/assertion.h"

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qerno::desktop_testing {

inline std::string base64url(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

inline proto::DevicePublicKey device_key(std::uint8_t fill) {
  proto::DevicePublicKey key{};
  key.fill(fill);
  key[0] = 0x42;
  return key;
}

// A well-formed assertion (the signature is not checked by the client).
inline std::string make_assertion(const proto::DevicePublicKey& key, std::uint64_t exp) {
  const std::string claims = R"({"v":1,"aud":"qernoremote","sub":"0123abcd-4567-89ef-0123-)"
                             R"(456789abcdef","name":"ada","dk":")" +
                             relay::encode_device_key(key) + R"(","iat":1700000000,"exp":)" +
                             std::to_string(exp) + "}";
  return base64url(claims) + "." + base64url(std::string(64, '\x5a'));
}

// A token of the right form.
inline const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234";

}  // namespace qerno::desktop_testing
