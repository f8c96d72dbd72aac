#include "embedded.h"
#include "qerno/shell/icon.h"

namespace qerno::shell {

std::span<const std::uint8_t> default_icon_png() {
  return generated::kIconPng;
}

}  // namespace qerno::shell
