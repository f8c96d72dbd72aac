// The backend's Turkish texts for the errors of the lower layers: the
// password rules, and the failures of a viewer connection (the relay, the
// sign-in, the screen source). A failure that has no Turkish text mapped
// passes its own English text on unchanged. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "qerno/capture/capture_source.h"
#include "qerno/desktop/user_texts.h"
#include "qerno/relay/relay_error.h"
#include "qerno/session/password.h"
#include "qerno/session/session_error.h"

namespace qerno::desktop {

// "Parola en az 8 karakter olmalı.", "Parola en fazla 128 karakter
// olabilir.", "Parolada kontrol karakteri olamaz.", "Kayıtlı parola bozuk.".
std::string password_error_text(session::PasswordError error);

// A failed sign-in or session: the other side closed, a wrong code, a host
// that takes no password; otherwise the error's own text.
std::string session_error_text(const session::SessionError& error);

// A relay failure while reaching a host (`connect`, and the peer sessions):
// the relay could not be reached, the host is offline, too many attempts;
// otherwise the error's own text ("the relay refused: Unavailable", ...).
// The account's devices list maps the relay's failures its own way
// (devices_relay_error_text, account_commands.h).
std::string connect_relay_error_text(const relay::RelayError& error);

// "Ekran paylaşılamıyor: " and the capture error's own text.
std::string capture_error_text(const capture::CaptureError& error);

// The text the page shows for an error of the peer sessions: the Turkish
// text of its session, screen or relay failure where one is mapped, else
// its own text. A template over the error's shape (its Session, Capture and
// Relay kinds, each with `error`, read with get_if<>).
template <class PeerError>
std::string peer_error_text(const PeerError& error) {
  if (const auto* inner = error.template get_if<typename PeerError::Session>()) {
    return session_error_text(inner->error);
  }
  if (const auto* inner = error.template get_if<typename PeerError::Capture>()) {
    return capture_error_text(inner->error);
  }
  if (const auto* inner = error.template get_if<typename PeerError::Relay>()) {
    return connect_relay_error_text(inner->error);
  }
  return error.message();
}

}  // namespace qerno::desktop
