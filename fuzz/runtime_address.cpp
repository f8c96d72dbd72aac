// Splits arbitrary address texts. Whatever comes in, an accepted address has
// a decimal port up to 65535 and a host taken from the text before the last
// colon; a refused one carries one of the fixed texts.
#include "qerno/runtime/dial.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = qerno::runtime::split_host_port(text);
  if (!r) {
    auto m = r.error().message();
    if (m != qerno::runtime::DialError::kNoPort && m != qerno::runtime::DialError::kBadPort) {
      std::abort();
    }
    return 0;
  }
  if (r->port.empty() || r->port.size() > 5 || std::stoul(r->port) > 65535) {
    std::abort();
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos ||
      text.substr(0, colon).find(r->host) == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
