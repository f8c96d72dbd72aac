// The bounds that frames and envelopes share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qerno::proto {

// Largest frame body, and so the largest enveloped message (version byte
// included). A body of exactly this size is allowed. Bounds what one peer can
// make a receiver hold per frame in flight.
inline constexpr std::size_t MAX_FRAME_LEN = 16777216;  // 16 MiB

// The envelope version byte this build writes and accepts.
inline constexpr std::uint8_t PROTOCOL_VERSION = 1;

}  // namespace qerno::proto
