#include "qerno/session/random.h"

#include <sodium.h>

#include "qerno/session/sodium.h"

namespace qerno::session {

void os_random(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace qerno::session
