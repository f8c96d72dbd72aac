/*
 * Pins down how typed host ids are parsed and how ids, names and codes are shown. Most checks are
 * tables of input and expected output, and where rows have a name it goes into a trace, so a
 * failure tells which row broke. Parsing and display of ids are tested apart, since
 * display_host_id also takes numbers the parser refuses, such as 12345678.
 */
#include "qerno/proto/names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qerno::proto {
namespace {

// An id is nine ASCII digits that do not start with 0, hence the range 100000000 to 999999999.
// ASCII spaces and hyphens are skipped, but a tab, no-break space or en dash makes the whole input
// fail.
TEST(ParseHostId, TypedForms) {
  const struct {
    const char* name;
    std::string input;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {"plain digits", "123456789", 123456789},
      {"groups with spaces", "123 456 789", 123456789},
      {"groups with hyphens", "123-456-789", 123456789},
      {"space around every digit", " 1 2 3 4 5 6 7 8 9 ", 123456789},
      {"smallest", "100000000", 100000000},
      {"largest", "999999999", 999999999},
      {"first digit 0", "012345678", std::nullopt},
      {"eight digits", "12345678", std::nullopt},
      {"ten digits", "1234567890", std::nullopt},
      {"letter", "123 456 78a", std::nullopt},
      {"tabs between groups", "123\t456\t789", std::nullopt},
      {"no-break space", "123\u00A0456\u00A0789", std::nullopt},
      {"en dash", "123\u2013456\u2013789", std::nullopt},
      {"fullwidth digits", "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19", std::nullopt},
      {"empty", "", std::nullopt},
      {"only separators", " - - ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_host_id(c.input), c.id);
  }
}

// The short group comes last, so 1000 is "100 0" and not "1 000" as a thousands separator would
// give.
TEST(DisplayHostId, GroupsOfThreeFromTheLeft) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {123456789, "123 456 789"},
      {100000000, "100 000 000"},
      {12345678, "123 456 78"},
      {4294967295u, "429 496 729 5"},
      {0, "0"},
      {1000, "100 0"},
  };
  for (const auto& [id, shown] : cases) {
    EXPECT_EQ(display_host_id(id), shown);
  }
}

TEST(CleanName, Cases) {
  const struct {
    const char* name;
    std::string input;
    std::string cleaned;
  } cases[] = {
      {"runs of spaces", "  Office   PC  ", "Office PC"},
      {"tab and line feed", "Office\tPC\n", "Office PC"},
      {"soft hyphen inside a word", "Off\u00ADice", "Office"},
      {"zero-width space next to a space", "a\u200B b", "a b"},
      {"only separators and invisibles", " \t\x01\u200B\u00A0\u202E\x7F ", ""},
      {"invisible, space, invisible", "\u200B \u200B", ""},
      {"bidi override removed", "\u202Egnp.exe", "gnp.exe"},
      {"other whitespace splits", "a\u3000b\u2028c\u0085d", "a b c d"},
      {"C1 control splits", "a\u0090b", "a b"},
      {"non-ASCII kept", "Çalışma Odası", "Çalışma Odası"},
      {"empty", "", ""},
      {"seventy letters", std::string(70, 'x'), std::string(64, 'x')},
      {"cut right after the joining space", std::string(63, 'a') + " bbb", std::string(63, 'a')},
      {"cut inside the second word", std::string(62, 'a') + " bbb", std::string(62, 'a') + " b"},
      {"astral characters count once",
       [] {
         // Each of these characters takes four UTF-8 bytes, so 280 bytes become 256: the limit of
         // 64 counts code points, not bytes.
         std::string s;
         for (int i = 0; i < 70; ++i) {
           s += "\U0001F600";
         }
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) {
           s += "\U0001F600";
         }
         return s;
       }()},
      {"invalid byte shown as replacement", "a\xFFz", "a\uFFFDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_name(c.input), c.cleaned);
  }
}

// The second name is cut after 63 letters; a joining space left at the end would be stripped by
// the next pass and the results would differ.
TEST(CleanName, IsIdempotent) {
  for (const std::string& name : std::vector<std::string>{"  a  b ", std::string(63, 'a') + "  bb",
                                                          std::string("x\u00ADy z")}) {
    const auto once = clean_name(name);
    EXPECT_EQ(clean_name(once), once);
  }
}

TEST(DisplayCode, FourThenRest) {
  EXPECT_EQ(display_code("2345ABCD"), "2345-ABCD");
  EXPECT_EQ(display_code("ZZZZ9999"), "ZZZZ-9999");
}

}  // namespace
}  // namespace qerno::proto
