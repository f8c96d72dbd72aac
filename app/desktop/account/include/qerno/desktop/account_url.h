// The account service's base address: a small URL parser that follows the
// WHATWG URL Standard for what a base address can hold (tab and newline
// removal, backslashes and extra slashes after special schemes, user info,
// percent-decoded and IDNA-encoded hosts, IPv4 number forms, IPv6 with
// compression, ports with their defaults, dot segments, query and fragment),
// and the rules that turn a typed address into the origin every request is
// sent to. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qerno/desktop/user_texts.h"

namespace qerno::desktop {

// The parts of an absolute URL as the parser leaves them.
struct ParsedUrl {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded as written
  std::string password;               // empty when there is none
  std::optional<std::string> host;    // serialised: domain, dotted IPv4 or "[...]" IPv6
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::vector<std::string> path;      // segments after dot-segment removal
  bool opaque_path = false;           // a non-special URL without "/" after the scheme
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses an absolute URL (no base URL). None when the standard's parser would
// fail. Special schemes other than "file" are parsed fully; other schemes only
// as far as deciding success.
std::optional<ParsedUrl> parse_url(std::string_view input);

// The ASCII serialisation of a URL's origin: scheme, "://", host and ":port"
// when a port is set. Only for URLs with a host.
std::string serialize_origin(const ParsedUrl& url);

// The origin every request goes to, from the address the page passed: blank
// gives the default address; "https" is required except "http" to
// "localhost", "127.0.0.1" or "[::1]"; the URL must have a host, no user name
// or password, a path of nothing or "/", no query and no fragment. Otherwise
// the Turkish text for the user.
std::expected<std::string, std::string> account_base(std::string_view input);

}  // namespace qerno::desktop
