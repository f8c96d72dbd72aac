// The shell operations that need no window: application information,
// paths, event subscription, and the answer for groups this shell does not
// offer. The window group is answered by the window itself.
#pragma once

#include "qerno/shell/config.h"
#include "qerno/shell/invocation.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qerno::shell {

// The text of an allowed operation this shell does not carry out.
std::string unsupported_message(std::string_view operation);

// The answer to `operation` (a full "shell:group|name") with `args`, or
// nothing when the operation belongs to the window group.
std::optional<Answer> run_windowless_operation(
    std::string_view operation, const nlohmann::json& args, const ShellConfig& config,
    const std::optional<std::filesystem::path>& data_dir);

}  // namespace qerno::shell
