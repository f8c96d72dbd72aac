// Feeds one input as the peer's key-exchange message to a side started with
// a fixed password, identity and scalar. The finishing step must refuse
// every message that is not 0x53 followed by a valid group element, and
// for the genuine peer message it must give the peer's key.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "qerno/session/detail/spake2.h"

namespace {

using qerno::session::detail::Spake2;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

qerno::session::RandomSource fixed(std::uint8_t fill) {
  return [fill](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), fill); };
}

struct Sides {
  Sides()
      : own(*Spake2::start(as_bytes("ABCD2345"), as_bytes("qernoremote/v2|code|123456789|"),
                           fixed(0x11))),
        peer(*Spake2::start(as_bytes("ABCD2345"), as_bytes("qernoremote/v2|code|123456789|"),
                            fixed(0x22))) {}
  Spake2 own;
  Spake2 peer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(sodium_init() >= 0);
  static const Sides sides;
  const std::span<const std::uint8_t> message(data, size);
  const auto key = sides.own.finish(message);
  if (!key) {
    return 0;
  }
  check(size == qerno::session::detail::kSpakeMessageBytes);
  check(data[0] == qerno::session::detail::kSpakeSymmetricSide);
  check(crypto_core_ed25519_is_valid_point(data + 1) == 1);
  const auto& genuine = sides.peer.message();
  if (std::equal(message.begin(), message.end(), genuine.begin(), genuine.end())) {
    const auto peer_key = sides.peer.finish(sides.own.message());
    check(peer_key &&
          std::equal(key->bytes().begin(), key->bytes().end(), peer_key->bytes().begin()));
  }
  return 0;
}
