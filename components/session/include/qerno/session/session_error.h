// The failure of a sign-in exchange or of an encrypted record channel. A
// plain value with one fixed English text per variant; a Proto error shows
// the text of the ProtoError inside it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "qerno/proto/error.h"

namespace qerno::session {

// `kind` holds exactly one variant; the variant order is fixed.
struct SessionError {
  struct Proto {  // a frame or envelope failure, including a broken connection
    proto::ProtoError error;
    bool operator==(const Proto&) const = default;
  };
  struct Closed {  // "the other side closed the connection"
    bool operator==(const Closed&) const = default;
  };
  struct KeyExchange {  // "key exchange failed"
    bool operator==(const KeyExchange&) const = default;
  };
  struct WrongSecret {  // "wrong code or password"
    bool operator==(const WrongSecret&) const = default;
  };
  struct NotAccepted {  // "the other side did not accept this sign-in"
    bool operator==(const NotAccepted&) const = default;
  };
  struct UnsupportedVersion {  // "sign-in version V is not supported"
    std::uint8_t version = 0;  // the version the peer sent
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct Decrypt {  // "a record failed to decrypt"
    bool operator==(const Decrypt&) const = default;
  };
  struct UnexpectedMessage {  // "unexpected message during the handshake"
    bool operator==(const UnexpectedMessage&) const = default;
  };
  struct TooManyRecords {  // "too many records on one key"
    bool operator==(const TooManyRecords&) const = default;
  };

  std::variant<Proto, Closed, KeyExchange, WrongSecret, NotAccepted, UnsupportedVersion, Decrypt,
               UnexpectedMessage, TooManyRecords>
      kind;

  template <class Kind>
  bool is() const {
    return std::holds_alternative<Kind>(kind);
  }
  template <class Kind>
  const Kind* get_if() const {
    return std::get_if<Kind>(&kind);
  }

  std::string message() const;

  bool operator==(const SessionError&) const = default;
};

}  // namespace qerno::session
