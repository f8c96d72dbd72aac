#include "qerno/peer/device_name.h"

#include <optional>
#include <string>

#include "qerno/proto/utf8.h"

namespace qerno::peer {

namespace {

std::optional<std::string> valid_text(std::optional<std::string> value) {
  if (value && proto::is_valid_utf8(*value)) {
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string default_device_name(const EnvironmentLookup& environment,
                                const HostNameLookup& host_name) {
  if (auto name = valid_text(environment("HOSTNAME"))) {
    return *name;
  }
  if (auto name = valid_text(environment("COMPUTERNAME"))) {
    return *name;
  }
  if (auto name = valid_text(host_name()); name && !name->empty()) {
    return *name;
  }
  return std::string(kDisplayName);
}

}  // namespace qerno::peer
