// Decoding what the page sends the shell: the text of a command call posted
// to the script message handler, and the path of a request to the ipc
// scheme. Both are outside input: every malformed input is refused with a
// text, never trusted.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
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

// The channel id of an ipc request path "/channel/<id>", if it is one.
std::optional<std::uint64_t> parse_channel_path(std::string_view path);

}  // namespace qerno::shell
