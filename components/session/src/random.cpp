#include "qerno/session/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "sodium_init.h"

namespace qerno::session {

namespace detail {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace detail

void os_random(std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace qerno::session
