#include "qerno/shell/context.h"

#include "embedded.h"

namespace qerno::shell {

AppContext build_app_context(AssetTable assets) {
  AppContext context{
      shell_config(),          default_icon_png(), std::move(assets), page_permissions(), {},
      nlohmann::json::object()};
  context.injected_scripts.push_back(generated::kIpcScript);
  if (context.config.global_script_api) {
    context.injected_scripts.push_back(generated::kApiScript);
  }
  context.injected_scripts.push_back(generated::kDragScript);
  return context;
}

}  // namespace qerno::shell
