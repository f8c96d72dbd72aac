#include "qerno/desktop/app_state.h"

#include <cstdlib>

#include "qerno/proto/utf8.h"

namespace qerno::desktop {

bool is_sharing(AppState& state) {
  auto sharing = state.sharing.lock();
  return sharing && (*sharing)->has_value() && (**sharing)->running();
}

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !proto::is_valid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

std::string default_device_name(EnvironmentLookup environment) {
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    if (auto value = environment(name)) {
      return *value;
    }
  }
  return std::string(kProgramName);
}

}  // namespace qerno::desktop
