/*
 * Turns error values into the Turkish texts shown to the user. Cases with a wording of their own
 * are picked out by type or code; for session and relay errors the rest fall back to the error's
 * own message.
 */
#include "qerno/desktop/texts.h"

#include <fmt/format.h>

namespace qerno::desktop {

std::string password_error_text(session::PasswordError error) {
  switch (error.code()) {
    case session::PasswordError::TooShort:
      return fmt::format("Parola en az {} karakter olmalı.", session::kMinPasswordChars);
    case session::PasswordError::TooLong:
      return fmt::format("Parola en fazla {} karakter olabilir.", session::kMaxPasswordChars);
    case session::PasswordError::ControlCharacter:
      return "Parolada kontrol karakteri olamaz.";
    // Shares the final return, so a code outside the enum also gets a text.
    case session::PasswordError::Corrupt:
      break;
  }
  return "Kayıtlı parola bozuk.";
}

std::string session_error_text(const session::SessionError& error) {
  if (error.is<session::SessionError::Closed>()) {
    return "Karşı taraf bağlantıyı kapattı.";
  }
  if (error.is<session::SessionError::WrongSecret>()) {
    return std::string(kWrongCodeText);
  }
  // One text covers both causes, because this error does not tell them apart here.
  if (error.is<session::SessionError::NotAccepted>()) {
    return "Bu bilgisayar parolayla bağlantı kabul etmiyor: parola ayarlı değil ya da çok "
           "fazla yanlış deneme yapıldı.";
  }
  return error.message();
}

std::string connect_relay_error_text(const relay::RelayError& error) {
  if (error.is<relay::RelayError::Unreachable>()) {
    return std::string(kRelayUnreachableText);
  }
  // Only two refusal reasons have their own text; a refusal for another reason drops through to
  // the general message below.
  if (const auto* refused = error.get_if<relay::RelayError::Refused>()) {
    if (refused->reason == proto::RefusalReason::Offline) {
      return "Bu ID'ye sahip cihaz şu an çevrim dışı.";
    }
    if (refused->reason == proto::RefusalReason::RateLimited) {
      return std::string(kTooManyText);
    }
  }
  return error.message();
}

std::string capture_error_text(const capture::CaptureError& error) {
  return fmt::format("Ekran paylaşılamıyor: {}", error.message());
}

}  // namespace qerno::desktop
