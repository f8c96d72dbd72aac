// What the shell needs to start: the configuration, the default window
// icon, the packaged page, the page permissions and the shell's scripts.
// Built once on the start-up thread, then only read.
#pragma once

#include "qerno/shell/assets.h"
#include "qerno/shell/config.h"
#include "qerno/shell/icon.h"
#include "qerno/shell/permissions.h"

#include <nlohmann/json.hpp>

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

}  // namespace qerno::shell
