// How many threads the codec's helpers take: the encoder's on the host, the
// decoder's on the viewer.
#pragma once

namespace qerno::codec {

// Most threads one encoder or decoder ever uses, whatever it is asked for:
// both run on a computer that someone is working at.
inline constexpr unsigned kMaxCodecThreads = 4;

// Threads for an encoder or a decoder on a computer of `processors`
// processors (0 when unknown): half of them, so that the user's own work
// keeps the other half, and 1 to kMaxCodecThreads.
unsigned codec_threads_for(unsigned processors);

// Clamps a number of threads asked for to 1 to kMaxCodecThreads and to the
// processors present.
unsigned clamp_codec_threads(unsigned requested);

}  // namespace qerno::codec
