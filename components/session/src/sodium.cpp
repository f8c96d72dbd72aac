/*
 * Runs sodium_init once through a function-local static, so threads that race here wait for one
 * result.
 */
#include "qerno/session/sodium.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace qerno::session {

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

}  // namespace qerno::session
