#include "qerno/shell/context.h"

#include "embedded.h"

#include <pthread.h>

#include <string>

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

std::expected<AppContext, std::string> build_app_context_on_startup_thread(
    AssetTable assets, std::size_t stack_bytes) {
  struct Job {
    AssetTable assets;
    std::optional<AppContext> context;
  } job{std::move(assets), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  const bool sized = pthread_attr_setstacksize(&attributes, stack_bytes) == 0;
  pthread_t thread;
  const bool started = sized && pthread_create(
                                    &thread, &attributes,
                                    [](void* data) -> void* {
                                      auto* own = static_cast<Job*>(data);
                                      own->context = build_app_context(std::move(own->assets));
                                      return nullptr;
                                    },
                                    &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    return std::unexpected(std::string(kStartupThreadFailure));
  }
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace qerno::shell
