// Feeds arbitrary bytes to the "computers.json" reader and checks that what
// it accepts is a clean list (IDs in range and unique, at most 50, newest
// first, texts within their limits, a password only for a favourite) that
// the writer writes and the reader reads back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "qerno/desktop/computers_file.h"
#include "qerno/proto/utf8.h"

namespace {

using qerno::desktop::Computer;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

void check_clean(const std::vector<Computer>& list) {
  check(list.size() <= qerno::desktop::kMaxComputers);
  std::set<std::uint32_t> ids;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Computer& c = list[i];
    check(qerno::desktop::is_saved_computer_id(c.id));
    check(ids.insert(c.id).second);
    check(i == 0 || list[i - 1].last_connected >= c.last_connected);
    check(!c.saved_password || c.favorite);
    check(qerno::proto::is_valid_utf8(c.name) && qerno::proto::is_valid_utf8(c.os));
    check(qerno::proto::count_scalars(c.name) <= qerno::desktop::kMaxComputerTextChars);
    check(qerno::proto::count_scalars(c.os) <= qerno::desktop::kMaxComputerTextChars);
    check(c.name == qerno::desktop::cut_and_trim(c.name, qerno::desktop::kMaxComputerTextChars));
    if (c.nickname) {
      check(!c.nickname->empty());
      check(*c.nickname ==
            qerno::desktop::cut_and_trim(*c.nickname, qerno::desktop::kMaxNicknameChars));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = qerno::desktop::decode_computers_file(text);
  if (!list) {
    return 0;
  }
  check_clean(*list);
  const std::string written = qerno::desktop::encode_computers_file(*list);
  auto again = qerno::desktop::decode_computers_file(written);
  check(again.has_value() && *again == *list);
  check(qerno::desktop::encode_computers_file(*again) == written);
  return 0;
}
