// Where a channel's messages lie in its shared region: one after the other,
// wrapping round to the start, each on a 64-byte boundary. The page lets go
// of messages in any order; their space comes back oldest first, so a
// message the page keeps holds back the space of those after it.
//
//   MessageRing ring(32 << 20);
//   auto offset = ring.place(seq, message.size());   // nothing: no room now
//   ...
//   ring.release(seq);                               // the page let go of it
//
// Not thread-safe: its owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace qerno::shell {

class MessageRing {
 public:
  static constexpr std::size_t kAlignment = 64;

  explicit MessageRing(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }

  // Where `length` bytes of message `seq` go, or nothing when they do not
  // fit beside the messages held now. `seq` grows with every call.
  std::optional<std::size_t> place(std::uint64_t seq, std::size_t length);

  // The page let go of `seq`; false when no such message is held.
  bool release(std::uint64_t seq);

  // Messages placed and not let go of.
  std::size_t held() const { return held_; }

  // Whether any message still takes space (let go of or not).
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::uint64_t seq = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
    bool released = false;
  };

  std::size_t capacity_;
  std::size_t held_ = 0;
  std::deque<Entry> entries_;
};

}  // namespace qerno::shell
