// libsodium must be initialised once before use: it picks the fastest
// implementation of each primitive and opens the system random source.
#pragma once

namespace qerno::session::detail {

// Initialises libsodium on first call; later calls cost one atomic load.
// Aborts when libsodium cannot start, which leaves no safe way to go on.
void ensure_sodium();

}  // namespace qerno::session::detail
