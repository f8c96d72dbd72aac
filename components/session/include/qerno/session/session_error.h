// The failure of a sign-in exchange or of an encrypted record channel. A
// plain value with one fixed English text per variant; a Proto error shows
// the text of the ProtoError inside it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "qerno/proto/error.h"
#include "qerno/runtime/error.h"

namespace qerno::session {

// The kinds of SessionError; the variant order is fixed.
struct SessionErrorKinds {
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
  struct Timeout {  // "the time limit passed"
    bool operator==(const Timeout&) const = default;
  };
};

class SessionError
    : public SessionErrorKinds,
      public runtime::ErrorVariant<SessionErrorKinds::Proto, SessionErrorKinds::Closed,
                                   SessionErrorKinds::KeyExchange, SessionErrorKinds::WrongSecret,
                                   SessionErrorKinds::NotAccepted,
                                   SessionErrorKinds::UnsupportedVersion,
                                   SessionErrorKinds::Decrypt, SessionErrorKinds::UnexpectedMessage,
                                   SessionErrorKinds::TooManyRecords, SessionErrorKinds::Timeout> {
 public:
  using ErrorVariant::ErrorVariant;

  static SessionError proto(proto::ProtoError error) { return Proto{std::move(error)}; }
  static SessionError closed() { return Closed{}; }
  static SessionError key_exchange() { return KeyExchange{}; }
  static SessionError wrong_secret() { return WrongSecret{}; }
  static SessionError not_accepted() { return NotAccepted{}; }
  static SessionError unsupported_version(std::uint8_t version) {
    return UnsupportedVersion{version};
  }
  static SessionError decrypt() { return Decrypt{}; }
  static SessionError unexpected_message() { return UnexpectedMessage{}; }
  static SessionError too_many_records() { return TooManyRecords{}; }
  static SessionError timeout() { return Timeout{}; }

  std::string message() const;
};

}  // namespace qerno::session
