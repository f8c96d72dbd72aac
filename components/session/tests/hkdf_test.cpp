/*
 * Checks hkdf_sha256 against known outputs and at its length limit. A table of cases runs through
 * one parameterised test that compares the result as hex text. A separate test asks for the
 * longest output allowed, then for one byte more, which must be refused.
 */
#include "qerno/session/detail/hkdf.h"

#include <gtest/gtest.h>

#include <vector>

#include "session_test_support.h"

namespace qerno::session::detail {
namespace {

using session_testing::from_hex;
using session_testing::to_hex;

// Both ends are included. The loop counts in int because last may be 0xff, and a byte counter
// would wrap to 0 there and never stop.
std::vector<std::uint8_t> range(int first, int last) {
  std::vector<std::uint8_t> bytes;
  for (int b = first; b <= last; ++b) {
    bytes.push_back(static_cast<std::uint8_t>(b));
  }
  return bytes;
}

// The expected hex text also sets how many bytes are asked for, so a case has no length field.
struct HkdfCase {
  const char* name;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> input_key;
  std::vector<std::uint8_t> info;
  std::string expected;
};

class HkdfTest : public testing::TestWithParam<HkdfCase> {};

TEST_P(HkdfTest, MatchesTheKnownOutput) {
  const auto& param = GetParam();
  // Two hex digits make one byte: the 84 digits of the first case ask for 42 bytes, one full
  // 32-byte block and 10 bytes of the next.
  std::vector<std::uint8_t> out(param.expected.size() / 2);
  ASSERT_TRUE(hkdf_sha256(param.salt, param.input_key, param.info, out));
  EXPECT_EQ(to_hex(out), param.expected);
}

const std::vector<std::uint8_t> kInputKey(22, 0x0b);

INSTANTIATE_TEST_SUITE_P(
    Vectors, HkdfTest,
    testing::Values(
        // RFC 5869 A.1 to A.3 (A.2 has an 80-byte salt, A.3 an empty one).
        HkdfCase{"Rfc5869Basic", range(0x00, 0x0c), kInputKey, range(0xf0, 0xf9),
                 "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b8"
                 "87185865"},
        HkdfCase{"Rfc5869LongInputs", range(0x60, 0xaf), range(0x00, 0x4f), range(0xb0, 0xff),
                 "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7"
                 "827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5"
                 "c1f3434f1d87"},
        HkdfCase{"Rfc5869EmptySaltAndInfo",
                 {},
                 kInputKey,
                 {},
                 "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4"
                 "b61a96c8"},
        // Python's hmac/hashlib: a salt longer than HMAC's 64-byte block must
        // be hashed into the key, not cut or refused.
        HkdfCase{"SaltOverOneBlock", range(0x00, 0x4f), kInputKey,
                 session_testing::bytes_of("qerno long salt"),
                 "3772ae1e1864367065cefef9efc4f3e42449fc5a361afd265ad04a44eea8fd58c490039083cd"
                 "a3f0dd98"},
        // Vector D of the key exchange: the 46-byte code-mode identity as salt.
        HkdfCase{"SignInHostToViewer",
                 [] {
                   // The text is 30 bytes long and the 16 ticket bytes bring it to 46.
                   auto identity = session_testing::bytes_of("qernoremote/v2|code|123456789|");
                   const auto ticket = range(0x00, 0x0f);
                   identity.insert(identity.end(), ticket.begin(), ticket.end());
                   return identity;
                 }(),
                 from_hex("2063b78e2b11a33bf093bcdf040d96cd71e0efe1c796403cb5ed567a0d964c6f"),
                 session_testing::bytes_of("h2v"),
                 "75ecf0e02a15e1b513de8281ce8ae6e1aff9b53f8c0c66ebe6c5bebe128f7b88"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(HkdfLimitsTest, FillsTheLongestOutputAndRefusesLonger) {
  const std::vector<std::uint8_t> salt(200, 'x');
  std::vector<std::uint8_t> out(kHkdfMaxOutput);
  // HKDF numbers its blocks with a single byte, so the most it can give is 255 blocks of 32 bytes,
  // 8160 in all.
  ASSERT_TRUE(hkdf_sha256(salt, kInputKey, session_testing::bytes_of("qerno"), out));
  // Last block from Python's hmac: the 255th counter byte is used.
  EXPECT_EQ(to_hex(std::span(out).last(32)),
            "abf827dd9a6824ec814c4740cb636fa45b2c983ca1d561ffd1c86bdbc33428dd");

  // Filled with 0xAA beforehand, so the last check can show that a refused call leaves the output
  // as it was.
  std::vector<std::uint8_t> too_long(kHkdfMaxOutput + 1, 0xAA);
  EXPECT_FALSE(hkdf_sha256(salt, kInputKey, {}, too_long));
  EXPECT_EQ(too_long, std::vector<std::uint8_t>(kHkdfMaxOutput + 1, 0xAA));
}

}  // namespace
}  // namespace qerno::session::detail
