#include "qerno/desktop/account_rules.h"

#include "qerno/desktop/account_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace qerno::desktop {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

TEST(NormalizeUsername, AcceptsAndNormalises) {
  const std::string suffix = std::string("@").append(account_mail_domain);
  const struct {
    std::string input;
    std::string name;
  } cases[] = {
      {" \tUser_01\u00A0 ", "user_01"},
      {"team7" + suffix, "team7"},
      {"  Team7" + suffix + "\u2003", "team7"},
      {"abc", "abc"},
      {"a" + repeat("b", 31), "a" + repeat("b", 31)},
      {"z_9", "z_9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto name = normalize_username(c.input);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, c.name);
  }
}

TEST(NormalizeUsername, RefusesWithTheRuleText) {
  std::string upper_domain(account_mail_domain);
  for (char& c : upper_domain) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const std::string suffix = std::string("@").append(account_mail_domain);
  const std::string inputs[] = {
      "",
      "ab",
      "1abc",
      "_abc",
      "user-1",
      "a" + repeat("b", 32),  // 33 bytes
      "team7@" + upper_domain,
      "team7" + suffix + suffix,  // the suffix is removed once only
      "\u0130STANBUL",            // the dotted capital I is not ASCII
      "us er",
      "user\xff",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    const auto name = normalize_username(input);
    ASSERT_FALSE(name.has_value()) << *name;
    EXPECT_EQ(name.error(),
              "Kullanıcı adı 3–32 karakter olmalı, harfle başlamalı; yalnızca küçük harf (a–z), "
              "rakam ve _ içerebilir.");
  }
}

TEST(CheckAccountPassword, CountsScalarValues) {
  const struct {
    std::string password;
    bool ok;
  } cases[] = {
      {repeat("a", 14), false},
      {repeat("a", 15), true},
      {repeat("a", 128), true},
      {repeat("a", 129), false},
      {repeat(" ", 20), true},
      {repeat("\U0001F600", 128), true},  // 512 bytes
      {repeat("\U0001F600", 129), false},
      {repeat("\u00E7", 14), false},  // 28 bytes but 14 characters
      {repeat("\u00E7", 15), true},
      {repeat("a", 20) + "\xC3", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const auto result = check_account_password(c.password);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!result) {
      EXPECT_EQ(result.error(), "Hesap parolası 15–128 karakter olmalı.");
    }
  }
}

}  // namespace
}  // namespace qerno::desktop
