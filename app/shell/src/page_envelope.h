// What the shell writes into the page: a call's answer as the envelope that
// the global script interface reads ({"ok": value} or {"err": "text"}), and
// data handed to a script (an event's payload, the page defaults) in a form
// that arrives there as exactly that data. Pure functions.
#pragma once

#include "qerno/shell/invocation.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qerno::shell {

// `value` as a script expression that yields exactly that data: the JSON
// text goes in as an ASCII string literal read back by JSON.parse. JSON
// written straight into a script is not plain data there: a "__proto__" key
// of an object literal sets the object's prototype instead of a property.
std::string script_data(const nlohmann::json& value);

// The JSON text of `answer`'s envelope; a rejection is always one text.
std::string answer_envelope(const Answer& answer);

// The script that hands the event `name` with `payload` to the page's listeners.
std::string event_script(std::string_view name, const nlohmann::json& payload);

// The script that gives the page `defaults` as the frozen global `__qernoDefaults`.
std::string page_defaults_script(const nlohmann::json& defaults);

}  // namespace qerno::shell
