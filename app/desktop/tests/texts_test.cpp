#include "qerno/desktop/texts.h"

#include <gtest/gtest.h>

#include <variant>

namespace qerno::desktop {
namespace {

TEST(TextsTest, PasswordRules) {
  EXPECT_EQ(password_error_text(session::PasswordError::too_short()),
            "Parola en az 8 karakter olmalı.");
  EXPECT_EQ(password_error_text(session::PasswordError::too_long()),
            "Parola en fazla 128 karakter olabilir.");
  EXPECT_EQ(password_error_text(session::PasswordError::control_character()),
            "Parolada kontrol karakteri olamaz.");
  EXPECT_EQ(password_error_text(session::PasswordError::corrupt()), "Kayıtlı parola bozuk.");
}

TEST(TextsTest, RelayFailures) {
  using proto::RefusalReason;
  EXPECT_EQ(connect_relay_error_text(relay::RelayError::unreachable({{}, "connection refused"})),
            "Sunucuya ulaşılamadı.");
  EXPECT_EQ(connect_relay_error_text(relay::RelayError::refused(RefusalReason::Offline)),
            "Bu ID'ye sahip cihaz şu an çevrim dışı.");
  EXPECT_EQ(connect_relay_error_text(relay::RelayError::refused(RefusalReason::RateLimited)),
            "Çok fazla deneme yapıldı. Biraz bekleyip yeniden deneyin.");
  const std::pair<RefusalReason, const char*> others[] = {
      {RefusalReason::BadToken, "the relay refused: BadToken"},
      {RefusalReason::BadProof, "the relay refused: BadProof"},
      {RefusalReason::Protocol, "the relay refused: Protocol"},
      {RefusalReason::Unavailable, "the relay refused: Unavailable"},
      {RefusalReason::AccountRejected, "the relay refused: AccountRejected"},
      {RefusalReason::AccountsDisabled, "the relay refused: AccountsDisabled"},
  };
  for (const auto& [reason, text] : others) {
    EXPECT_EQ(connect_relay_error_text(relay::RelayError::refused(reason)), text);
  }
  EXPECT_EQ(connect_relay_error_text(relay::RelayError::unexpected_answer()),
            "unexpected answer from the relay");
}

TEST(TextsTest, SessionAndCaptureFailures) {
  EXPECT_EQ(session_error_text(session::SessionError::closed()), "Karşı taraf bağlantıyı kapattı.");
  EXPECT_EQ(session_error_text(session::SessionError::wrong_secret()), "Kod yanlış.");
  EXPECT_EQ(session_error_text(session::SessionError::decrypt()), "a record failed to decrypt");
  EXPECT_EQ(capture_error_text(capture::CaptureError::failed("no display")),
            "Ekran paylaşılamıyor: screen capture failed: no display");
  EXPECT_EQ(capture_error_text(capture::CaptureError::no_monitor(2)),
            "Ekran paylaşılamıyor: no monitor 2");
}

// The peer sessions' error, as far as its texts go.
struct PeerError {
  struct Session {
    session::SessionError error;
  };
  struct Capture {
    capture::CaptureError error;
  };
  struct Relay {
    relay::RelayError error;
  };
  struct Worker {};
  std::variant<Session, Capture, Relay, Worker> kind;
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&kind);
  }
  std::string message() const { return "a worker thread failed"; }
};

TEST(TextsTest, PeerErrorsTakeTheTextOfTheirInnerError) {
  EXPECT_EQ(peer_error_text(PeerError{PeerError::Session{session::SessionError::not_accepted()}}),
            "Bu bilgisayar parolayla bağlantı kabul etmiyor: parola ayarlı değil ya da çok fazla "
            "yanlış deneme yapıldı.");
  EXPECT_EQ(peer_error_text(PeerError{PeerError::Capture{
                capture::CaptureError::failed("input injection failed: no XTest")}}),
            "Ekran paylaşılamıyor: screen capture failed: input injection failed: no XTest");
  EXPECT_EQ(peer_error_text(PeerError{
                PeerError::Relay{relay::RelayError::refused(proto::RefusalReason::Offline)}}),
            "Bu ID'ye sahip cihaz şu an çevrim dışı.");
  EXPECT_EQ(peer_error_text(PeerError{PeerError::Worker{}}), "a worker thread failed");
}

}  // namespace
}  // namespace qerno::desktop
