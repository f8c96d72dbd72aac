#include <string>
#include <variant>

#include "qerno/capture/capture_source.h"

namespace qerno::capture {

namespace {

struct Texts {
  std::string operator()(const CaptureError::Failed& e) const {
    return "screen capture failed: " + e.text;
  }
  std::string operator()(const CaptureError::NoMonitor& e) const {
    return "no monitor " + std::to_string(e.index);
  }
};

}  // namespace

std::string CaptureError::message() const {
  return std::visit(Texts{}, variant());
}

}  // namespace qerno::capture
