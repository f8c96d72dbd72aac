#include "qerno/session/session_error.h"

#include <type_traits>

namespace qerno::session {

std::string SessionError::message() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using Kind = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<Kind, Proto>) {
          return error.error.message();
        } else if constexpr (std::is_same_v<Kind, Closed>) {
          return "the other side closed the connection";
        } else if constexpr (std::is_same_v<Kind, KeyExchange>) {
          return "key exchange failed";
        } else if constexpr (std::is_same_v<Kind, WrongSecret>) {
          return "wrong code or password";
        } else if constexpr (std::is_same_v<Kind, NotAccepted>) {
          return "the other side did not accept this sign-in";
        } else if constexpr (std::is_same_v<Kind, UnsupportedVersion>) {
          return "sign-in version " + std::to_string(error.version) + " is not supported";
        } else if constexpr (std::is_same_v<Kind, Decrypt>) {
          return "a record failed to decrypt";
        } else if constexpr (std::is_same_v<Kind, UnexpectedMessage>) {
          return "unexpected message during the handshake";
        } else if constexpr (std::is_same_v<Kind, TooManyRecords>) {
          return "too many records on one key";
        } else {
          static_assert(std::is_same_v<Kind, Timeout>);
          return "the time limit passed";
        }
      },
      variant());
}

}  // namespace qerno::session
