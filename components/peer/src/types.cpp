/*
 * Turns a session's end into text, with any reason quoted and its control characters escaped, and
 * derives the default codec thread count from the machine's hardware.
 */
#include "qerno/peer/types.h"

#include <fmt/format.h>

#include <thread>

#include "qerno/codec/codec_threads.h"

namespace qerno::peer {

unsigned default_codec_threads() {
  // hardware_concurrency() may return 0 when the count is unknown; that 0 is passed on as it is.
  return codec::codec_threads_for(std::thread::hardware_concurrency());
}

namespace {

void append_escaped_control(std::string& out, std::uint32_t code) {
  switch (code) {
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case 0:
      out += "\\0";
      return;
    default:
      out += fmt::format("\\u{{{:x}}}", code);
  }
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and pass the < 0x20
    // test.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7F) {
      append_escaped_control(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the second block of control characters.
      append_escaped_control(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // Other bytes, including the rest of UTF-8, pass through unvalidated.
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

std::string SessionEnd::text() const {
  if (const auto* left = get_if<ViewerLeft>()) {
    return "ViewerLeft(" + quoted_literal(left->reason) + ")";
  }
  return "Stopped";
}

}  // namespace qerno::peer
