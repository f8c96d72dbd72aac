// Strict UTF-8 and a walk over a text by Unicode scalar values (code points
// other than surrogates). Shared by every rule that counts or filters
// characters rather than bytes: device names, passwords, pairing codes.
//
// Pure functions and value types; safe to use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace qerno::proto {

inline constexpr std::size_t kMaxUtf8Bytes = 4;  // longest encoding of one scalar value
inline constexpr char32_t kReplacementChar = U'\uFFFD';

// True for U+0000 to U+10FFFF except the surrogates U+D800 to U+DFFF.
constexpr bool is_scalar_value(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// One scalar value read from the front of a byte string.
struct Utf8Scalar {
  char32_t value = 0;
  std::size_t length = 0;  // its bytes, 1 to 4
};

// The scalar value that `bytes` starts with, or none when they do not start
// with a well-formed sequence (overlong forms, surrogates, values above
// U+10FFFF, stray continuation bytes and cut-off sequences are all refused).
std::optional<Utf8Scalar> decode_utf8_scalar(std::string_view bytes);

// True when the whole of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of `c`; `c` must be a scalar value (is_scalar_value).
void append_utf8(std::string& out, char32_t c);

// Walks a text by scalar values:
//   for (auto it = scalars.begin(); it != scalars.end(); ++it) use(*it, it.offset());
// A byte that does not start a well-formed sequence yields U+FFFD and the
// walk moves on by that one byte, so every input is walked to its end.
class Utf8Scalars {
 public:
  class iterator {
   public:
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    char32_t operator*() const { return current_.value; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    // Byte offset of the current scalar in the text; its byte length.
    std::size_t offset() const { return offset_; }
    std::size_t length() const { return current_.length; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) {
      return it.offset_ >= it.text_.size();
    }

   private:
    friend class Utf8Scalars;
    iterator(std::string_view text, std::size_t offset);
    void load();

    std::string_view text_;
    std::size_t offset_ = 0;
    Utf8Scalar current_;
  };

  explicit Utf8Scalars(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};

// Number of scalar values in `text`, walked as Utf8Scalars does.
std::size_t count_scalars(std::string_view text);

}  // namespace qerno::proto
