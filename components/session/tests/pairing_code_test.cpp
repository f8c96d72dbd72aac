#include "qerno/session/pairing_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace qerno::session {
namespace {

struct NormalizeCase {
  const char* input;
  std::optional<std::string> expected;
};

class NormalizeCodeTest : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeCodeTest, GivesTheCanonicalCodeOrNone) {
  EXPECT_EQ(normalize_code(GetParam().input), GetParam().expected) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, NormalizeCodeTest,
    testing::Values(
        // Spaces and hyphen-minus anywhere are dropped; lower case is raised.
        NormalizeCase{"abcd-efgh", "ABCDEFGH"}, NormalizeCase{"ABCD EFGH", "ABCDEFGH"},
        NormalizeCase{" abcdefgh ", "ABCDEFGH"}, NormalizeCase{"a-b-c-d-e-f-g-h", "ABCDEFGH"},
        NormalizeCase{"abcdefgh", "ABCDEFGH"}, NormalizeCase{"2345-ABCD", "2345ABCD"},
        // Other separators stay and spoil the code.
        NormalizeCase{"ABCD_EFGH", std::nullopt}, NormalizeCase{"ABCD\tEFGH", std::nullopt},
        NormalizeCase{"ABCD\u2013EFGH", std::nullopt},  // en dash
        NormalizeCase{"ABCD\u00A0EFGH", std::nullopt},  // no-break space
        // Wrong length, letters outside the alphabet, 0 and 1.
        NormalizeCase{"ABCDEFG", std::nullopt}, NormalizeCase{"ABCDEFGHI", std::nullopt},
        NormalizeCase{"ABCDEFGI", std::nullopt}, NormalizeCase{"ABCDEFGL", std::nullopt},
        NormalizeCase{"ABCDEFGO", std::nullopt}, NormalizeCase{"0BCDEFGH", std::nullopt},
        NormalizeCase{"1BCDEFGH", std::nullopt}, NormalizeCase{"", std::nullopt},
        NormalizeCase{"--------", std::nullopt},
        // A non-ASCII letter is not upper-cased into the alphabet.
        NormalizeCase{"\u00C0bcdefgh", std::nullopt}));

// A random source that hands out the given 64-bit draws, least significant
// byte first, and counts how many it was asked for.
struct ScriptedDraws {
  std::deque<std::uint64_t> draws;
  int asked = 0;

  RandomSource source() {
    return [this](std::span<std::uint8_t> out) {
      ASSERT_EQ(out.size(), 8u);
      ASSERT_FALSE(draws.empty());
      std::uint64_t value = draws.front();
      draws.pop_front();
      ++asked;
      for (auto& byte : out) {
        byte = static_cast<std::uint8_t>(value);
        value >>= 8;
      }
    };
  }
};

TEST(GenerateCodeTest, RedrawsAValueInTheBiasedTailInsteadOfSkippingIt) {
  ScriptedDraws script;
  script.draws = {
      0x0800000000000000,  // 2^59: r*31 has low bits 0xF800000000000000, thrown back ('2')
      0xFFFFFFFFFFFFFFFF,  // low bits 0xFFFF...FFE1, thrown back ('Z')
      0x1884210842108421,  // low bits 0xF7FFFFFFFFFFFFFF, still accepted: high 2 -> '4'
      0,
      0,
      0,
      0,
      0,
      0,
      0,  // '2' each
  };
  EXPECT_EQ(generate_code(script.source()), "42222222");
  EXPECT_EQ(script.asked, 10);
}

TEST(GenerateCodeTest, HighPartOfTheProductPicksTheCharacter) {
  ScriptedDraws script;
  // r = ceil(k * 2^64 / 31) gives high = k for each k; the last is the top
  // accepted value.
  for (std::uint64_t k = 1; k < 8; ++k) {
    __extension__ using Uint128 = unsigned __int128;
    const Uint128 numerator = static_cast<Uint128>(k) << 64;
    script.draws.push_back(static_cast<std::uint64_t>((numerator + 30) / 31));
  }
  script.draws.push_back(0xF7FFFFFFFFFFFFFF);  // high 30 -> 'Z'
  EXPECT_EQ(generate_code(script.source()), "3456789Z");
}

TEST(GenerateCodeTest, MadeCodesAreCanonicalAndVary) {
  std::vector<std::string> codes;
  for (int i = 0; i < 200; ++i) {
    const std::string code = generate_code();
    ASSERT_EQ(code.size(), kCodeChars);
    EXPECT_EQ(normalize_code(code), code);
    EXPECT_EQ(normalize_code(display_code(code)), code);
    codes.push_back(code);
  }
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(std::unique(codes.begin(), codes.end()), codes.end());
}

TEST(DisplayCodeTest, SplitsIntoTwoGroupsOfFour) {
  EXPECT_EQ(display_code("2345ABCD"), "2345-ABCD");
}

}  // namespace
}  // namespace qerno::session
