#include "qerno/peer/device_name.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

// The device's name from the environment and the POSIX host name.
namespace qerno::peer {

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
