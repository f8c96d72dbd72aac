// Feeds arbitrary text to the account-service address rules and the URL
// parser under them. An accepted address becomes an origin that the rules
// accept again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qerno/desktop/account_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static_cast<void>(qerno::desktop::parse_url(text));
  const auto base = qerno::desktop::account_base(text);
  if (base) {
    if (!base->starts_with("https://") && !base->starts_with("http://")) {
      std::abort();
    }
    const auto again = qerno::desktop::account_base(*base);
    if (!again || *again != *base) {
      std::abort();
    }
  }
  return 0;
}
