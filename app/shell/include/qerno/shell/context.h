// What the shell needs to start: the configuration, the default window
// icon, the packaged page, the page permissions and the shell's scripts.
// Built once on the start-up thread, then only read.
#pragma once

#include "qerno/shell/assets.h"
#include "qerno/shell/config.h"
#include "qerno/shell/icon.h"
#include "qerno/shell/permissions.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qerno::shell {

struct AppContext {
  ShellConfig config;
  std::optional<std::span<const std::uint8_t>> default_icon_png;
  AssetTable assets;
  PagePermissions permissions;
  // The scripts run at the start of every page, in order: the bridge, the
  // global script interface (present when config.global_script_api is on)
  // and the drag-region script.
  std::vector<std::string_view> injected_scripts;
  // Build settings handed to the page as the frozen global `__qernoDefaults`
  // (for example the default relay); an empty object gives none.
  nlohmann::json page_defaults = nlohmann::json::object();
};

AppContext build_app_context(AssetTable assets);

// The stack of the start-up thread that builds the context, and the text the
// program ends with when that thread cannot be created.
inline constexpr std::size_t kStartupStackBytes = std::size_t{8} << 20;
inline constexpr std::string_view kStartupThreadFailure = "unable to create thread with 8MiB stack";

// Builds the context on a thread of its own with a stack of `stack_bytes`
// and waits for it. Fails with `kStartupThreadFailure` when the thread
// cannot be created.
std::expected<AppContext, std::string> build_app_context_on_startup_thread(
    AssetTable assets, std::size_t stack_bytes = kStartupStackBytes);

}  // namespace qerno::shell
