// Where the session code draws its random bytes: pairing codes, password
// salts and key-exchange scalars. Production code uses the operating
// system's source; tests hand in a fixed source to reproduce known answers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace qerno::session {

// Fills `out` completely with random bytes. Has no failure result: a source
// that cannot deliver must not return.
using RandomSource = std::function<void(std::span<std::uint8_t> out)>;

// The operating system's random source (libsodium's randombytes_buf, which
// aborts the process if the system source fails: there is no recovery path
// for that). Safe to call from several threads.
void os_random(std::span<std::uint8_t> out);

}  // namespace qerno::session
