#include "qerno/proto/relay_message.h"

#include <array>

namespace qerno::proto {

std::string_view refusal_reason_name(RefusalReason reason) {
  static constexpr std::array<std::string_view, kRefusalReasonCount> kNames{
      "Offline",     "BadToken",    "BadProof",        "Protocol",
      "RateLimited", "Unavailable", "AccountRejected", "AccountsDisabled"};
  const auto index = static_cast<std::size_t>(reason);
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

}  // namespace qerno::proto
