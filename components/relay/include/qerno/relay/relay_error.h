// RelayError: the failure of a relay operation, with one fixed English text
// per variant. An outer error shows the inner one's text: a Proto failure
// reads exactly as its ProtoError.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "qerno/proto/error.h"
#include "qerno/proto/relay_message.h"
#include "qerno/runtime/dial.h"
#include "qerno/runtime/error.h"

namespace qerno::relay {

// The kinds of RelayError; the variant order is fixed.
struct RelayErrorKinds {
  // No connection could be made: "cannot reach the relay: <error text>".
  struct Unreachable {
    runtime::DialError error;
    bool operator==(const Unreachable& other) const {
      return error.code == other.error.code && error.text == other.error.text;
    }
  };
  // A frame or decoding failure: the ProtoError's own text.
  struct Proto {
    proto::ProtoError error;
    bool operator==(const Proto&) const = default;
  };
  // The stream ended between frames: "the relay closed the connection".
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  // The relay sent Refused: "the relay refused: <reason name>".
  struct Refused {
    proto::RefusalReason reason = proto::RefusalReason::Offline;
    bool operator==(const Refused&) const = default;
  };
  // Another message than the exchange expects: "unexpected answer from the relay".
  struct UnexpectedAnswer {
    bool operator==(const UnexpectedAnswer&) const = default;
  };
  // The time limit passed first: "the relay did not answer in time".
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
};

class RelayError
    : public RelayErrorKinds,
      public runtime::ErrorVariant<RelayErrorKinds::Unreachable, RelayErrorKinds::Proto,
                                   RelayErrorKinds::Closed, RelayErrorKinds::Refused,
                                   RelayErrorKinds::UnexpectedAnswer, RelayErrorKinds::Timeout> {
 public:
  using ErrorVariant::ErrorVariant;

  static RelayError unreachable(runtime::DialError error) { return Unreachable{std::move(error)}; }
  static RelayError proto(proto::ProtoError error) { return Proto{std::move(error)}; }
  static RelayError closed() { return Closed{}; }
  static RelayError refused(proto::RefusalReason reason) { return Refused{reason}; }
  static RelayError unexpected_answer() { return UnexpectedAnswer{}; }
  static RelayError timeout() { return Timeout{}; }

  std::string message() const;
};

}  // namespace qerno::relay
