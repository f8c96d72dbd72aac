// The Unicode character classes that the text rules share: White_Space and
// the control characters, and trimming white space off a text. Every rule
// that splits, trims or filters a text by these classes (device names,
// passwords, saved computers, account fields, shown key texts) uses these, so
// all of them agree on what a space is.
//
// Pure functions; safe to use from several threads.
#pragma once

#include <string_view>

namespace qerno::proto {

// The Unicode White_Space property: the ASCII spaces U+0009..U+000D and
// U+0020, NEL U+0085, the no-break spaces, the Ogham space mark, the
// typographic spaces, the line and paragraph separators and the ideographic
// space. Zero-width characters (U+200B, U+FEFF) are not white space.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x0009 && c <= 0x000D) || c == 0x0020 || c == 0x0085 || c == 0x00A0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The C0 controls U+0000..U+001F, DEL U+007F and the C1 controls
// U+0080..U+009F (general category Cc).
constexpr bool is_control(char32_t c) {
  return c <= 0x001F || (c >= 0x007F && c <= 0x009F);
}

// `text` without the White_Space characters at either end, as a view into
// it. Bytes that are not well-formed UTF-8 are not white space and stay.
std::string_view trim_white_space(std::string_view text);

}  // namespace qerno::proto
