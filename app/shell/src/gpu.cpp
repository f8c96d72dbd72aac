#include "gpu.h"

#include <unistd.h>

#include <string_view>
#include <system_error>

namespace qerno::shell {

bool has_gpu_render_node(const std::filesystem::path& devices) {
  constexpr std::string_view kRenderNode = "renderD";
  std::error_code error;
  for (std::filesystem::directory_iterator it(devices, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kRenderNode) && ::access(it->path().c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace qerno::shell
