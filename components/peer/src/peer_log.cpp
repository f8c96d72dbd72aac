#include "peer_log.h"

#ifndef QERNO_FUZZ_BUILD
#include "qerno/runtime/log.h"
#endif

namespace qerno::peer::detail {

#ifdef QERNO_FUZZ_BUILD
void log_warning(std::string_view, std::string_view) {}
void log_info(std::string_view, std::string_view) {}
bool debug_enabled(std::string_view) {
  return false;
}
void log_debug(std::string_view, std::string_view) {}
#else
void log_warning(std::string_view target, std::string_view line) {
  runtime::logger(target)->warn("{}", line);
}
void log_info(std::string_view target, std::string_view line) {
  runtime::logger(target)->info("{}", line);
}
bool debug_enabled(std::string_view target) {
  return runtime::logger(target)->should_log(spdlog::level::debug);
}
void log_debug(std::string_view target, std::string_view line) {
  runtime::logger(target)->debug("{}", line);
}
#endif

}  // namespace qerno::peer::detail
