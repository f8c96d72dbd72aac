/*
 * Builds the text of a relay error by visiting its variant with one overload per alternative, so
 * an alternative added without an overload does not compile; Unreachable and Refused put a prefix
 * before the inner text, while Proto passes it on unchanged.
 */
#include "qerno/relay/relay_error.h"

#include <fmt/format.h>

namespace qerno::relay {

std::string RelayError::message() const {
  struct Text {
    std::string operator()(const Unreachable& e) const {
      return fmt::format("cannot reach the relay: {}", e.error.message());
    }
    std::string operator()(const Proto& e) const { return e.error.message(); }
    std::string operator()(const Closed&) const { return "the relay closed the connection"; }
    std::string operator()(const Refused& e) const {
      return fmt::format("the relay refused: {}", proto::refusal_reason_name(e.reason));
    }
    std::string operator()(const UnexpectedAnswer&) const {
      return "unexpected answer from the relay";
    }
    std::string operator()(const Timeout&) const { return "the relay did not answer in time"; }
  };
  return std::visit(Text{}, variant());
}

}  // namespace qerno::relay
