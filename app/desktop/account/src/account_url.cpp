/*
 * Parses URLs along the lines of the URL Standard and uses the result to reduce an account server
 * setting to a plain origin. parse_url cleans the input, reads the scheme, then hands the
 * authority to parse_authority and the remainder to parse_path_query_fragment, both of which fill
 * one ParsedUrl. Hosts are brought to a single spelling on the way, whether names, IPv4 or IPv6.
 * account_base depends on that: it compares hosts as plain text and returns a rebuilt origin, not
 * the text it was given.
 */
#include "qerno/desktop/account_url.h"

#include "qerno/desktop/account_settings.h"
#include "qerno/proto/unicode.h"
#include "qerno/proto/utf8.h"

#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

namespace qerno::desktop {
namespace {

constexpr std::size_t kIpv6Pieces = 8;
constexpr std::size_t kIpv4Parts = 4;
constexpr std::uint32_t kMaxPort = 65535;
// IPv4 numbers are only compared with limits below 2^32; anything larger is
// kept as this value so that long digit strings cannot overflow.
constexpr std::uint64_t kNumberCeiling = std::uint64_t{1} << 40;

using Ipv6Address = std::array<std::uint16_t, kIpv6Pieces>;

// An empty default_port means the scheme has no port to leave out.
struct SchemeInfo {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};
constexpr std::array<SchemeInfo, 6> kSpecialSchemes = {{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// Points into the static table, so the result stays valid. Null marks a non-special scheme, for
// which backslashes are ordinary characters and hosts are opaque. The name must already be in
// lower case.
const SchemeInfo* special_scheme(std::string_view scheme) {
  for (const auto& info : kSpecialSchemes) {
    if (info.name == scheme) {
      return &info;
    }
  }
  return nullptr;
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
// Gives -1 for anything but a hex digit. Callers with a smaller radix compare the value
// themselves.
int hex_value(char c) {
  if (is_ascii_digit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool is_forbidden_host_char(char c) {
  // The length is given because the list starts with a NUL, at which a view built from the bare
  // literal would end.
  constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(c) != std::string_view::npos;
}
// Stricter than the host list: a "%" that survived decoding fails here, as do the remaining
// control characters.
bool is_forbidden_domain_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part and
// "a..b" gives three. The parts are views into text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go
// everywhere.
std::string preprocess(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present. "%41" becomes "A", while "%4" or "%zz" is copied through
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// --- IPv4 ---------------------------------------------------------------

// One part of an IPv4 address: decimal, octal with a leading 0, hexadecimal
// with 0x. An empty part fails; "0x" alone is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = hex_value(c);
    // hex_value also accepts letters and 8 or 9, so the radix is what refuses "08" and "1a".
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) {
      return std::nullopt;
    }
    // Capping at each step keeps the sum in range: even 2^40 * 16 + 15 is far below 2^64. The cap
    // itself is above each limit tested later, so a capped number still fails.
    value = std::min(value * radix + static_cast<unsigned>(digit), kNumberCeiling);
  }
  return value;
}

// Decides whether a host has to be an IPv4 address, looking only at the last part and passing over
// one trailing dot. "a.0x1f" counts as a number.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Tested apart from the parser because "09" is all digits yet not valid octal. Such a host must
  // go on to parse_ipv4 and fail there, not pass as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Takes one to four numbers, the last of which fills all bytes that are left.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > kIpv4Parts) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) {
      return std::nullopt;
    }
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return std::nullopt;
    }
  }
  // With two numbers the last may use 24 bits, with four only 8. So "127.1" allows a last number
  // below 2^24.
  const std::size_t rest_bits = 8 * (kIpv4Parts + 1 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << rest_bits)) {
    return std::nullopt;
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // The first number goes to the top byte: "127.1" becomes 1 + (127 << 24), which is 127.0.0.1.
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// --- IPv6 ---------------------------------------------------------------

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives a NUL, so lookahead needs no bounds test of its own.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto end = [&](std::size_t i) { return i >= input.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') {
      return std::nullopt;
    }
    p += 2;
    // The "::" takes up one piece, and compress remembers the index just after it, where the
    // pieces following the gap begin.
    compress = ++piece;
  }
  while (!end(p)) {
    if (piece == kIpv6Pieces) {
      return std::nullopt;
    }
    if (at(p) == ':') {
      // Only one "::" is possible, as two would leave the length of each gap open.
      if (compress) {
        return std::nullopt;
      }
      // The first colon of the pair was consumed after the previous piece, so one step is enough
      // here.
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits; a fifth is then neither a colon nor a dot and fails below.
    while (length < 4 && !end(p) && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !end(p)) {
      // An IPv4 address in the last two pieces.
      if (length == 0 || piece > kIpv6Pieces - 2) {
        return std::nullopt;
      }
      // The digits were read as hex, so the position goes back to read them again as decimal.
      p -= length;
      std::size_t numbers_seen = 0;
      while (!end(p)) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (end(p) || !is_ascii_digit(at(p))) {
          return std::nullopt;
        }
        while (!end(p) && is_ascii_digit(at(p))) {
          const auto digit = static_cast<unsigned>(at(p) - '0');
          // A part may be 0 but may not start with 0: after a first 0 a second digit fails, which
          // refuses "01".
          if (!ipv4_piece) {
            ipv4_piece = digit;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + digit;
          }
          if (*ipv4_piece > 255) {
            return std::nullopt;
          }
          ++p;
        }
        // Two decimal parts make one piece: 192 and 168 give 192 * 256 + 168, or 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        // Moves to the next piece after each second part.
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece;
        }
      }
      // Catches an address that stopped early, such as "::1.2.3".
      if (numbers_seen != 4) {
        return std::nullopt;
      }
      break;
    }
    if (at(p) == ':' && !end(p)) {
      ++p;
      // A single colon may not end the address. In "1::" the second colon is still ahead at this
      // point, so it passes.
      if (end(p)) {
        return std::nullopt;
      }
    } else if (!end(p)) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after the gap to the end, last one first, leaving zeros in between. For
    // "1::2" compress is 2 and piece is 3, so one swap exchanges index 7 with index 2 and gives
    // 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    piece = kIpv6Pieces - 1;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != kIpv6Pieces) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece written out, and the strict comparison below lets the
  // first of equal runs win.
  std::size_t best = 1;
  for (std::size_t i = 0; i < kIpv6Pieces;) {
    std::size_t run = 0;
    while (i + run < kIpv6Pieces && address[i + run] == 0) {
      ++run;
    }
    if (run > best) {
      best = run;
      compress = i;
    }
    // Jumps over a whole run, so no part of it is measured again.
    i += run == 0 ? 1 : run;
  }
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < kIpv6Pieces; ++i) {
    if (ignore_zero && address[i] == 0) {
      continue;
    }
    ignore_zero = false;
    // The piece before has already written its colon, so one more completes the "::"; only at
    // index 0 are both needed. 1:0:0:0:0:0:0:2 comes out as "1::2".
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != kIpv6Pieces - 1) {
      out += ':';
    }
  }
  return out;
}

// --- hosts --------------------------------------------------------------

// UTS #46 ToASCII as the URL Standard asks for it. ASCII names without an
// "xn--" label only need lower-casing; the rest goes through libidn2
// (non-transitional processing).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Lowered before the label search, so "XN--" is found as well. The library call below still gets
  // the domain as it came.
  std::string lowered = ascii_lowercase(domain);
  bool punycode_label = false;
  for (const auto label : split(lowered, '.')) {
    punycode_label = punycode_label || label.starts_with("xn--");
  }
  if (ascii && !punycode_label) {
    return lowered;
  }
  char* output = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                                reinterpret_cast<std::uint8_t**>(&output),
                                IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // Takes ownership right after the call so that each return below frees the text libidn2
  // allocated.
  const std::unique_ptr<char, decltype(&idn2_free)> owned(output, &idn2_free);
  if (rc != IDN2_OK || output == nullptr || *output == '\0') {
    return std::nullopt;
  }
  return std::string(output);
}

// Returns the host in its normal spelling. Brackets mean IPv6 for any scheme; percent-decoding,
// name conversion and the IPv4 check apply to special schemes only.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) {
      return std::nullopt;
    }
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) {
      return std::nullopt;
    }
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (!special) {
    // An opaque host: only the forbidden characters fail.
    if (std::any_of(input.begin(), input.end(), is_forbidden_host_char)) {
      return std::nullopt;
    }
    return std::string(input);
  }
  const std::string domain = percent_decode(input);
  // An embedded NUL has to be refused here, since domain_to_ascii passes c_str() on and the name
  // would end at that byte.
  if (!proto::is_valid_utf8(domain) || domain.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const auto ascii = domain_to_ascii(domain);
  // Runs on the converted name because decoding or conversion can bring in characters the raw text
  // did not show, such as "/" from "%2F".
  if (!ascii || std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_char)) {
    return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) {
      return std::nullopt;
    }
    return serialize_ipv4(*address);
  }
  return *ascii;
}

// --- the URL ------------------------------------------------------------

bool is_single_dot(std::string_view segment) {
  // A percent-encoded dot counts as a dot, so "%2E" cannot stay in the path as a segment of its
  // own.
  return segment == "." || ascii_lowercase(segment) == "%2e";
}
bool is_double_dot(std::string_view segment) {
  const std::string lower = ascii_lowercase(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Takes the fragment (from the first "#") and the query (from the first "?"
// before it) off the end of `rest` into `url`; returns what is left.
std::string_view take_query_and_fragment(std::string_view rest, ParsedUrl& url) {
  // The fragment must come off first: in "/a#b?c" the "?" belongs to the fragment, and there is no
  // query.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  return rest;
}

// The path, query and fragment after the host (or after the scheme of a URL
// without one), for a URL with a hierarchical path.
void parse_path_query_fragment(std::string_view rest, bool special, ParsedUrl& url) {
  rest = take_query_and_fragment(rest, url);
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  // Drops just one slash, the one that opens the path. What follows is split even when empty, so a
  // special URL without a path ends up with one empty segment, the same as for "/".
  if (!rest.empty() && is_slash(rest.front())) {
    rest.remove_prefix(1);
  } else if (!special && rest.empty()) {
    return;  // a non-special URL may have an empty path
  }
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Runs one step past the last character so that the final segment is stored too.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_slash(rest[i])) {
      segments.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (is_double_dot(segments[i])) {
      // At the root there is nothing to remove, so extra ".." segments have no effect.
      if (!url.path.empty()) {
        url.path.pop_back();
      }
      // A final dot segment names a directory, which an empty last segment stands for: "/a/b/.."
      // gives "a" and "".
      if (last) {
        url.path.emplace_back();
      }
    } else if (is_single_dot(segments[i])) {
      if (last) {
        url.path.emplace_back();
      }
    } else {
      url.path.emplace_back(segments[i]);
    }
  }
}

// User info, host and port of `authority` (the text between the slashes after
// the scheme and the path). False when the standard's parser fails.
bool parse_authority(std::string_view authority, bool special, const SchemeInfo* info,
                     ParsedUrl& url) {
  // The last "@" is the divider, so in "a@b@host" the user info is "a@b" and the host is "host".
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // The first colon divides name and password; later ones belong to the password, as in "u:p:q"
    // with password "p:q".
    const auto colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      url.password = std::string(userinfo.substr(colon + 1));
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) {
      return false;  // credentials without a host
    }
  }
  // The port starts at the first ":" outside brackets.
  std::optional<std::size_t> port_colon;
  // Keeps the colons of an IPv6 address from being taken for the port: in "[::1]:8080" only the
  // last one counts.
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') {
      in_brackets = true;
    } else if (authority[i] == ']') {
      in_brackets = false;
    } else if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_colon.value_or(authority.size()));
  // A non-special URL may have an empty host, but not together with a port.
  if (host_text.empty() && (special || port_colon)) {
    return false;
  }
  auto host = parse_host(host_text, special);
  if (!host) {
    return false;
  }
  url.host = std::move(*host);
  if (port_colon) {
    const std::string_view port_text = authority.substr(*port_colon + 1);
    if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) {
      return false;
    }
    // A colon with nothing after it is accepted and leaves the port unset.
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (const char c : port_text) {
        // Holds the value at 65536 at most, so a long digit string cannot wrap round to a valid
        // port, and leading zeros do no harm.
        port =
            std::min<std::uint32_t>(port * 10 + static_cast<std::uint32_t>(c - '0'), kMaxPort + 1);
      }
      if (port > kMaxPort) {
        return false;
      }
      if (info == nullptr || info->default_port != port) {
        url.port = static_cast<std::uint16_t>(port);
      }
    }
  }
  return true;
}

// Where the authority that starts `text` ends.
std::size_t authority_end(std::string_view text, bool special) {
  // For special schemes a backslash ends the authority like a slash; otherwise it stays in the
  // host text, where it is a forbidden character.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
      return i;
    }
  }
  return text.size();
}

// Also accepts "|" in place of the colon, as in "C|".
bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

}  // namespace

// Handles absolute URLs only: there is no base to resolve against, so text without a scheme gives
// no result.
std::optional<ParsedUrl> parse_url(std::string_view raw_input) {
  // rest is a view into this string, which therefore has to stay alive and unchanged until the
  // end.
  const std::string input = preprocess(raw_input);
  std::string_view rest = input;

  // Scheme: a letter, then letters, digits, "+", "-" and "."; then ":".
  if (rest.empty() || !is_ascii_alpha(rest.front())) {
    return std::nullopt;
  }
  std::size_t colon = 1;
  while (colon < rest.size() && (is_ascii_alpha(rest[colon]) || is_ascii_digit(rest[colon]) ||
                                 rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')) {
    ++colon;
  }
  if (colon == rest.size() || rest[colon] != ':') {
    return std::nullopt;
  }
  ParsedUrl url;
  // Lowered before the table lookup and the comparison with "file", both of which match exact
  // text.
  url.scheme = ascii_lowercase(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const SchemeInfo* info = special_scheme(url.scheme);
  const bool special = info != nullptr;
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  if (url.scheme == "file") {
    // Only as far as success goes: a host, when there is one, must parse.
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      const std::size_t end = authority_end(rest, true);
      const std::string_view host_text = rest.substr(0, end);
      if (!host_text.empty() && !is_windows_drive_letter(host_text)) {
        auto host = parse_host(host_text, true);
        if (!host) {
          return std::nullopt;
        }
        // For file URLs "localhost" means the same as no host, so both are stored as an empty one.
        url.host = *host == "localhost" ? std::string() : std::move(*host);
        rest.remove_prefix(end);
      } else {
        url.host = std::string();
      }
    }
    parse_path_query_fragment(rest, true, url);
    return url;
  }

  if (special) {
    // Any number of slashes and backslashes may come before the authority.
    while (!rest.empty() && is_slash(rest.front())) {
      rest.remove_prefix(1);
    }
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    if (!rest.starts_with('/')) {
      // With no slash after the scheme, as in "mailto:x", the text up to the query or fragment is
      // kept as a single element and dot segments are not resolved.
      url.opaque_path = true;
      url.path.emplace_back(take_query_and_fragment(rest, url));
      return url;
    }
    parse_path_query_fragment(rest, false, url);
    return url;
  }

  // Cut off before parsing, so an "@" or ":" in the path or query is not taken for user info or a
  // port.
  const std::size_t end = authority_end(rest, special);
  if (!parse_authority(rest.substr(0, end), special, info, url)) {
    return std::nullopt;
  }
  rest.remove_prefix(end);
  parse_path_query_fragment(rest, special, url);
  return url;
}

// Leaves out user info, path, query and fragment. A default port does not appear because
// parse_authority did not store it.
std::string serialize_origin(const ParsedUrl& url) {
  std::string out = url.scheme + "://" + url.host.value_or("");
  if (url.port) {
    out += ':' + std::to_string(*url.port);
  }
  return out;
}

// Blank input selects the default base. Anything else must be a bare origin, over https or, for
// this machine only, over http.
std::expected<std::string, std::string> account_base(std::string_view input) {
  const std::string_view trimmed = proto::trim_white_space(input);
  if (trimmed.empty()) {
    return default_account_base();
  }
  const std::string invalid = std::string(kInvalidBaseTextPrefix) + default_account_base();
  const auto url = parse_url(trimmed);
  if (!url) {
    return std::unexpected(invalid);
  }
  // Plain comparison is enough because parse_host has settled the spelling: "LOCALHOST", "127.1"
  // and "[0:0:0:0:0:0:0:1]" all match.
  const bool local_host =
      url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  // Checked before the other rules, so a wrong scheme gets its own message even when more is
  // amiss.
  if (url->scheme != "https" && !(url->scheme == "http" && local_host)) {
    return std::unexpected(std::string(kBaseSchemeText));
  }
  const bool root_path = url->path.empty() || (url->path.size() == 1 && url->path.front().empty());
  if (!url->host || url->host->empty() || !url->username.empty() || !url->password.empty() ||
      !root_path || url->query || url->fragment) {
    return std::unexpected(invalid);
  }
  return serialize_origin(*url);
}

}  // namespace qerno::desktop
