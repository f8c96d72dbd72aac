#include "qerno/desktop/account_error.h"

#include "qerno/desktop/account_reply.h"
#include "qerno/desktop/account_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qerno::desktop {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string code_body(std::string_view code) {
  return R"({"error":")" + std::string(code) + R"("})";
}

TEST(AccountErrorText, EveryStatusAndCode) {
  const struct {
    std::uint16_t status;
    std::string code;
    std::string text;
  } cases[] = {
      {400, "invalid_username", std::string(kUsernameRuleText)},
      {400, "invalid_password", std::string(kAccountPasswordRuleText)},
      {400, "pending_acknowledgement_required", "Devam etmek için bilgilendirmeyi onaylayın."},
      {400, "Invalid_Username", "Hesap sunucusu isteği kabul etmedi."},
      {400, "", "Hesap sunucusu isteği kabul etmedi."},
      {401, "invalid_credentials", "Kullanıcı adı ya da parola yanlış."},
      {401, "", "Oturumunuzun süresi doldu. Yeniden giriş yapın."},
      {401, "token_expired", "Oturumunuzun süresi doldu. Yeniden giriş yapın."},
      {403, "", "Hesap sunucusu bu uygulamanın isteğini kabul etmedi."},
      {403, "invalid_credentials", "Hesap sunucusu bu uygulamanın isteğini kabul etmedi."},
      {409, "request_conflict", "Bu kayıt isteği başka bilgilerle kullanılmış. Yeniden deneyin."},
      {409, "address_unavailable",
       "Bu adres alınmış ya da kullanılamıyor. Başka bir kullanıcı adı deneyin."},
      {409, "other", "Hesap sunucusu isteği kabul etmedi."},
      {429, "slow_down", "Çok fazla deneme yapıldı. Biraz bekleyip yeniden deneyin."},
      {503, "remote_assertion_disabled", "Bu hesap sunucusunda “Bilgisayarlarım” özelliği kapalı."},
      {503, "registration_closed", "Yeni hesap açılışı şu an kapalı. Daha sonra yeniden deneyin."},
      {503, "", "Hesap sunucusu şu an yanıt veremiyor. Biraz sonra yeniden deneyin."},
      {500, "registration_closed",
       "Hesap sunucusu şu an yanıt veremiyor. Biraz sonra yeniden deneyin."},
      {502, "", "Hesap sunucusu şu an yanıt veremiyor. Biraz sonra yeniden deneyin."},
      {599, "", "Hesap sunucusu şu an yanıt veremiyor. Biraz sonra yeniden deneyin."},
      {404, "invalid_credentials", "Hesap sunucusu isteği kabul etmedi."},
      {302, "", "Hesap sunucusu isteği kabul etmedi."},
      {101, "", "Hesap sunucusu isteği kabul etmedi."},
      {499, "", "Hesap sunucusu isteği kabul etmedi."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
    const auto error = AccountError::from_reply(c.status, bytes(code_body(c.code)), std::nullopt);
    EXPECT_EQ(error.kind(), AccountError::Kind::Status);
    EXPECT_EQ(error.status_code(), c.status);
    EXPECT_EQ(account_error_text(error), c.text);
  }
  EXPECT_EQ(account_error_text(AccountError::unreachable()),
            "Hesap sunucusuna ulaşılamadı. İnternet bağlantınızı ve Ayarlar'daki hesap sunucusu "
            "adresini kontrol edin.");
  EXPECT_EQ(account_error_text(AccountError::bad_reply()),
            "Hesap sunucusundan beklenmeyen bir yanıt geldi.");
}

TEST(AccountErrorFromReply, ErrorCode) {
  const std::string code64(64, 'c');
  const std::string code65(65, 'c');
  const struct {
    std::string body;
    std::string code;
  } cases[] = {
      {code_body("invalid_credentials"), "invalid_credentials"},
      {code_body(code64), code64},
      {code_body(code65), ""},  // dropped, never cut
      {R"({"error":""})", ""},
      {R"({"error":7})", ""},
      {R"({"error":null})", ""},
      {R"(["error","x"])", ""},
      {R"("invalid_credentials")", ""},
      {R"({"Error":"x"})", ""},
      {R"({"error":"first","error":"second"})", "second"},
      {R"({"error":"x",)", ""},
      {"", ""},
      {"<html>busy</html>", ""},
      {R"({"detail":{"error":"nested"},"error":"top"})", "top"},
      {std::string(200, '[') + std::string(200, ']'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto error = AccountError::from_reply(401, bytes(c.body), std::nullopt);
    EXPECT_EQ(error.error_code(), c.code);
  }
  // 65 bytes under 401 read as no code: the expired-session text.
  EXPECT_EQ(account_error_text(AccountError::from_reply(401, bytes(code_body(code65)), {})),
            "Oturumunuzun süresi doldu. Yeniden giriş yapın.");
}

TEST(AccountErrorFromReply, RetryAfterAndTheWaitShown) {
  const std::string prefix = "Çok fazla deneme yapıldı. ";
  const std::string suffix = " sonra yeniden deneyin.";
  const std::string plain = "Çok fazla deneme yapıldı. Biraz bekleyip yeniden deneyin.";
  const struct {
    std::optional<std::string> header;
    std::optional<std::uint64_t> seconds;
    std::string text;
  } cases[] = {
      {"0", 0, prefix + "1 saniye" + suffix},
      {"1", 1, prefix + "1 saniye" + suffix},
      {"59", 59, prefix + "59 saniye" + suffix},
      {"60", 60, prefix + "1 dakika" + suffix},
      {"61", 61, prefix + "2 dakika" + suffix},
      {"3599", 3599, prefix + "60 dakika" + suffix},
      {"3600", 3600, prefix + "1 saat" + suffix},
      {"3601", 3601, prefix + "2 saat" + suffix},
      {"86400", 86400, prefix + "24 saat" + suffix},
      {"999999", 86400, prefix + "24 saat" + suffix},
      {"18446744073709551615", 86400, prefix + "24 saat" + suffix},
      {" \t+30 ", 30, prefix + "30 saniye" + suffix},
      {"0060", 60, prefix + "1 dakika" + suffix},
      {std::nullopt, std::nullopt, plain},
      {"", std::nullopt, plain},
      {"   ", std::nullopt, plain},
      {"-5", std::nullopt, plain},
      {"+", std::nullopt, plain},
      {"-", std::nullopt, plain},
      {"++5", std::nullopt, plain},
      {"+-5", std::nullopt, plain},
      {"30s", std::nullopt, plain},
      {"1.5", std::nullopt, plain},
      {"3 0", std::nullopt, plain},
      {"18446744073709551616", std::nullopt, plain},
      {"123456789012345678901", std::nullopt, plain},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    const auto error = AccountError::from_reply(429, {}, c.header);
    EXPECT_EQ(error.retry_after(), c.seconds);
    EXPECT_EQ(account_error_text(error), c.text);
  }
}

TEST(KeepRetryAfter, OnlyVisibleAsciiAndTabs) {
  EXPECT_EQ(keep_retry_after(" 30\t"), " 30\t");
  EXPECT_EQ(keep_retry_after(""), "");
  EXPECT_EQ(keep_retry_after(std::nullopt), std::nullopt);
  EXPECT_EQ(keep_retry_after("30\x01"), std::nullopt);
  EXPECT_EQ(keep_retry_after("30\x7F"), std::nullopt);
  EXPECT_EQ(keep_retry_after("3\xC2\xA0"), std::nullopt);
  EXPECT_EQ(keep_retry_after(std::string_view("3\0", 2)), std::nullopt);
}

}  // namespace
}  // namespace qerno::desktop
