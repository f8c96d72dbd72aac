#include "page_envelope.h"

#include <fmt/format.h>

namespace qerno::shell {

std::string script_data(const nlohmann::json& value) {
  auto text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format("JSON.parse({})",
                     nlohmann::json(std::move(text))
                         .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

std::string answer_envelope(const Answer& answer) {
  nlohmann::json reply;
  if (answer.ok) {
    reply["ok"] = answer.value;
  } else {
    reply["err"] = answer.value.is_string() ? answer.value : nlohmann::json(answer.value.dump());
  }
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_script(std::string_view name, const nlohmann::json& payload) {
  return fmt::format(
      "window.__qernoIpc && window.__qernoIpc.dispatch({}, {});",
      nlohmann::json(name).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace),
      script_data(payload));
}

std::string page_defaults_script(const nlohmann::json& defaults) {
  return fmt::format(
      "Object.defineProperty(window, '__qernoDefaults', {{value: Object.freeze({})}});",
      script_data(defaults));
}

}  // namespace qerno::shell
