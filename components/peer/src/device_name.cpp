#include "qerno/peer/device_name.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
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

std::string default_device_name() {
  auto environment = [](const char* name) -> std::optional<std::string> {
    // Read once at the call; the program does not change its environment.
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
  auto host_name = []() -> std::optional<std::string> {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) {
      return std::nullopt;
    }
    return std::string(buffer.data());
  };
  return default_device_name(environment, host_name);
}

}  // namespace qerno::peer
