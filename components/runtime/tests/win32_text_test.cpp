// Text conversions and error texts against the real Win32 calls.
#include "qerno/runtime/win32_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qerno::runtime::win32 {
namespace {

using namespace std::string_literals;

TEST(Win32TextTest, WellFormedTextBothWays) {
  const struct {
    const char* name;
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"empty", "", L""},
      {"ASCII", "qerno", L"qerno"},
      {"Turkish letters", "Çalışma Şube", L"Çalışma Şube"},
      // Four bytes in UTF-8, a surrogate pair in UTF-16.
      {"outside the basic plane", "a😀b", L"a\U0001F600b"},
      // Counted, not cut at the first zero.
      {"embedded zero", "a\0b"s, L"a\0b"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_utf16(c.utf8), c.utf16);
    EXPECT_EQ(to_utf8(c.utf16), c.utf8);
    // Well-formed text has nothing to replace, so the strict and the replacing conversion must
    // agree.
    EXPECT_EQ(to_utf8_replacing(c.utf16), c.utf8);
  }
}

TEST(Win32TextTest, UnpairedSurrogatesHaveNoUtf8) {
  // Built from numbers because a universal character name may not denote a surrogate.
  const wchar_t high = static_cast<wchar_t>(0xD800);
  const wchar_t low = static_cast<wchar_t>(0xDC00);
  const struct {
    const char* name;
    std::wstring utf16;
    std::string replaced;
  } cases[] = {
      {"high alone",
       {L'a', high, L'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {"low alone", {L'a', low}, "a\xEF\xBF\xBD"},
      {"pair reversed", {low, high}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_utf8(c.utf16), std::nullopt);
    // Each unpaired unit becomes one U+FFFD, which is EF BF BD in UTF-8, so the reversed pair
    // gives six bytes.
    EXPECT_EQ(to_utf8_replacing(c.utf16), c.replaced);
  }
}

TEST(Win32TextTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The literal is split because a hex escape takes in all hex digits that follow, and 'b' is one.
  EXPECT_EQ(to_utf16("a\xFF"
                     "b"),
            L"a\uFFFDb");
  EXPECT_EQ(to_utf16("\xC3"), L"\uFFFD");  // cut in the middle of a character
}

TEST(Win32TextTest, TheSystemsMessageWithoutItsLineBreak) {
  const std::string message = system_message(ERROR_FILE_NOT_FOUND);
  // Must stop the test here, since back() on an empty string is undefined.
  ASSERT_FALSE(message.empty());
  EXPECT_NE(message.back(), '\n');
  EXPECT_NE(message.back(), '\r');
  EXPECT_NE(message.back(), ' ');
  // Two codes must give two texts, which a fixed message would not.
  EXPECT_NE(message, system_message(ERROR_ACCESS_DENIED));
  // A code the system has no message for.
  EXPECT_EQ(system_message(0x3FFFFFFF), "");
}

TEST(Win32TextTest, ErrorTextsInBothForms) {
  const std::string message = system_message(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(error_text(ERROR_ACCESS_DENIED), message);
  // ERROR_ACCESS_DENIED is 5; this form appends the number to the message, while error_text()
  // returns the message alone.
  EXPECT_EQ(system_error_text(ERROR_ACCESS_DENIED), message + " (error 5)");
  // Without a system message both forms fall back to the same text, with the code in decimal:
  // 0x3FFFFFFF is 1073741823. The number is not added a second time.
  EXPECT_EQ(error_text(0x3FFFFFFF), "error 1073741823");
  EXPECT_EQ(system_error_text(0x3FFFFFFF), "error 1073741823");
}

}  // namespace
}  // namespace qerno::runtime::win32
