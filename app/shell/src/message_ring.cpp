#include "message_ring.h"

#include <algorithm>

namespace qerno::shell {

std::optional<std::size_t> MessageRing::place(std::uint64_t seq, std::size_t length) {
  // Every message takes at least one aligned block, so that an empty one
  // still has a place of its own and the used span is never ambiguous.
  const std::size_t size =
      std::max<std::size_t>(kAlignment, (length + kAlignment - 1) / kAlignment * kAlignment);
  if (length > capacity_ || size > capacity_) {
    return std::nullopt;
  }
  std::optional<std::size_t> offset;
  if (entries_.empty()) {
    offset = 0;
  } else {
    const std::size_t oldest = entries_.front().offset;
    const std::size_t end = entries_.back().offset + entries_.back().size;
    if (entries_.back().offset >= oldest) {
      // Used: [oldest, end). Free: after end, then before oldest.
      if (size <= capacity_ - end) {
        offset = end;
      } else if (size <= oldest) {
        offset = 0;
      }
    } else if (size <= oldest - end) {
      // Wrapped; used: [oldest, capacity) and [0, end).
      offset = end;
    }
  }
  if (offset) {
    entries_.push_back({seq, *offset, size, false});
    ++held_;
  }
  return offset;
}

bool MessageRing::release(std::uint64_t seq) {
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.seq == seq; });
  if (found == entries_.end() || found->released) {
    return false;
  }
  found->released = true;
  --held_;
  while (!entries_.empty() && entries_.front().released) {
    entries_.pop_front();
  }
  return true;
}

}  // namespace qerno::shell
