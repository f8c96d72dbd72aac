#include "qerno/peer/peer_error.h"

namespace qerno::peer {

std::string PeerError::message() const {
  struct Text {
    std::string operator()(const Session& e) const { return e.error.message(); }
    std::string operator()(const Capture& e) const { return e.error.message(); }
    std::string operator()(const Codec& e) const { return e.error.message(); }
    std::string operator()(const Relay& e) const { return e.error.message(); }
    std::string operator()(const Worker&) const { return "a worker thread failed"; }
  };
  return std::visit(Text{}, variant());
}

}  // namespace qerno::peer
