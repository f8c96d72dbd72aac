#include "qerno/proto/unicode.h"

#include <gtest/gtest.h>

namespace qerno::proto {
namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\u2028\u00A0 a b\u3000\u0085"), "a b");
  EXPECT_EQ(trim_white_space("\u200Ba\u200B"), "\u200Ba\u200B");  // zero width space is not
  EXPECT_EQ(trim_white_space("\xA0x\xA0"), "\xA0x\xA0");          // stray bytes stay
  EXPECT_EQ(trim_white_space(" \t\n"), "");
}

}  // namespace
}  // namespace qerno::proto
