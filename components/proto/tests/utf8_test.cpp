#include "qerno/proto/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qerno::proto {
namespace {

TEST(Utf8, WellFormedness) {
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", "hello", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"largest scalar", "\xF4\x8F\xBF\xBF", true},
      {"empty", "", true},
      {"C3 28", "\xC3\x28", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate D800", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"stray continuation", "\x80", false},
      {"cut sequence", "\xE2\x82", false},
      {"cut at the end of text", "ab\xF0\x9F\x98", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8, AppendRoundTripsAtEveryLengthBoundary) {
  for (const char32_t c : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                           char32_t{0x800}, char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF},
                           char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    append_utf8(s, c);
    const auto decoded = decode_utf8_scalar(s);
    ASSERT_TRUE(decoded.has_value()) << std::hex << std::uint32_t{c};
    EXPECT_EQ(decoded->value, c);
    EXPECT_EQ(decoded->length, s.size());
  }
}

TEST(Utf8Scalars, WalksScalarsWithOffsets) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";
  std::vector<char32_t> values;
  std::vector<std::size_t> offsets;
  for (auto it = Utf8Scalars(text).begin(); it != std::default_sentinel; ++it) {
    values.push_back(*it);
    offsets.push_back(it.offset());
  }
  EXPECT_EQ(values, (std::vector<char32_t>{U'a', U'\u00E9', U'\U0001F600', U'z'}));
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 7}));
  EXPECT_EQ(count_scalars(text), 4u);
}

TEST(Utf8Scalars, BadBytesBecomeReplacementOneByteEach) {
  const std::string text = "a\xE2\x82z\xFF";  // a cut sequence, then a byte never valid
  std::vector<char32_t> values;
  for (auto it = Utf8Scalars(text).begin(); it != std::default_sentinel; ++it) {
    values.push_back(*it);
  }
  EXPECT_EQ(values, (std::vector<char32_t>{U'a', kReplacementChar, kReplacementChar, U'z',
                                           kReplacementChar}));
}

}  // namespace
}  // namespace qerno::proto
