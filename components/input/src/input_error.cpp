#include <string>
#include <variant>

#include "qerno/input/input_sink.h"

namespace qerno::input {

namespace {

struct Texts {
  std::string operator()(const InputError::Refused& e) const {
    return "event refused: " + e.reason;
  }
  std::string operator()(const InputError::Failed& e) const {
    return "input injection failed: " + e.text;
  }
};

}  // namespace

std::string InputError::message() const {
  return std::visit(Texts{}, variant());
}

}  // namespace qerno::input
