// libsodium must be initialised once before use: it picks the fastest
// implementation of each primitive and opens the system random source. Every
// component that calls libsodium starts it through here.
#pragma once

namespace qerno::session {

// Initialises libsodium on first call; later calls cost one atomic load.
// Safe from several threads. Aborts when libsodium cannot start, which
// leaves no safe way to go on (no random source for keys or challenges).
void ensure_sodium();

}  // namespace qerno::session
