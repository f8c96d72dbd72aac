// Feeds arbitrary bytes to the account assertion reader, both as a whole
// assertion text and as an already decoded claims payload.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "qerno/relay/assertion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qerno::relay::parse_assertion(text);
  (void)qerno::relay::check_claims(std::span<const std::uint8_t>(data, size));
  (void)qerno::relay::decode_device_key(text);
  return 0;
}
