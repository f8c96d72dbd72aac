#include "qerno/proto/relay_message.h"

#include <algorithm>
#include <array>

namespace qerno::proto {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> labelled(std::string_view label, const Nonce& challenge) {
  std::array<std::uint8_t, N> payload{};
  const auto end = std::copy(label.begin(), label.end(), payload.begin());
  std::copy(challenge.begin(), challenge.end(), end);
  return payload;
}

}  // namespace

std::string_view refusal_reason_name(RefusalReason reason) {
  static constexpr std::array<std::string_view, kRefusalReasonCount> kNames{
      "Offline",     "BadToken",    "BadProof",        "Protocol",
      "RateLimited", "Unavailable", "AccountRejected", "AccountsDisabled"};
  const auto index = static_cast<std::size_t>(reason);
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

std::array<std::uint8_t, kRegisterPayloadBytes> register_payload(const Nonce& challenge) {
  return labelled<kRegisterPayloadBytes>(kRegisterLabel, challenge);
}

std::array<std::uint8_t, kListDevicesPayloadBytes> list_devices_payload(const Nonce& challenge) {
  return labelled<kListDevicesPayloadBytes>(kListDevicesLabel, challenge);
}

}  // namespace qerno::proto
