// Looks for a secret in the heap blocks that the program gives back. While a
// watch lives, every block freed through the global operator delete is
// searched for the watched text before it goes; a block that still holds it
// was freed without being wiped.
//
//   FreedMemoryWatch watch("a password longer than fifteen bytes");
//   ... code under test ...
//   EXPECT_EQ(watch.blocks_with_secret(), 0u);
//
// Use a text of more than 15 bytes: shorter texts live inside the string
// object, not on the heap. The text must not contain NUL bytes.
//
// Linking this file replaces the global operator delete of the whole test
// program (it forwards to the one it replaces), so it goes into a test
// program of its own. One watch at a time; safe from several threads.
#pragma once

#include <cstddef>
#include <string_view>

namespace qerno::desktop_testing {

class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::string_view secret);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Freed blocks that held the text since the watch began.
  std::size_t blocks_with_secret() const;
};

}  // namespace qerno::desktop_testing
