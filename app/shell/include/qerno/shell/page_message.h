// Decoding what the page sends the shell: the text of a command call posted
// to the script message handler. It is outside input: every malformed input
// is refused with a text, never trusted.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace qerno::shell {

struct PageCall {
  std::string command;
  nlohmann::json args;  // an object, or whatever non-object the page sent
};

// Deepest nesting accepted in a call's JSON text.
inline constexpr int kMaxCallDepth = 64;

// Reads {"cmd": <string>, "args": <any>}; a missing "args" is an empty object.
std::expected<PageCall, std::string> parse_page_call(std::string_view text);

}  // namespace qerno::shell
