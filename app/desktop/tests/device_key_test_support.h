// What the tests of "device.key" share: a seed with its known public key,
// and a random source that hands the seed out.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "qerno/proto/relay_message.h"

namespace qerno::desktop_testing {

// RFC 8032, section 7.1, test 1.
inline constexpr std::array<std::uint8_t, 32> kRfcSeed = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
inline constexpr proto::DevicePublicKey kRfcPublic = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

inline std::string as_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A random source that hands out kRfcSeed and counts its calls.
struct FixedRandom {
  int* calls;
  void operator()(std::span<std::uint8_t> out) const {
    ++*calls;
    std::copy_n(kRfcSeed.begin(), out.size(), out.begin());
  }
};

}  // namespace qerno::desktop_testing
