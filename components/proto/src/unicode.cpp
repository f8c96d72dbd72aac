#include "qerno/proto/unicode.h"

#include <algorithm>

#include "qerno/proto/utf8.h"

namespace qerno::proto {

std::string_view trim_white_space(std::string_view text) {
  // Walked from the front, so a stray byte reads as U+FFFD and ends the trim
  // on either side the same way.
  std::size_t begin = text.size();
  std::size_t end = 0;
  const Utf8Scalars scalars(text);
  for (auto it = scalars.begin(); it != scalars.end(); ++it) {
    if (!is_white_space(*it)) {
      begin = std::min(begin, it.offset());
      end = it.offset() + it.length();
    }
  }
  return begin < end ? text.substr(begin, end - begin) : text.substr(text.size());
}

}  // namespace qerno::proto
