#include "qerno/codec/codec_threads.h"

#include <algorithm>
#include <thread>

namespace qerno::codec {

unsigned codec_threads_for(unsigned processors) {
  return std::clamp(processors / 2, 1U, kMaxCodecThreads);
}

unsigned clamp_codec_threads(unsigned requested) {
  const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
  return std::clamp(requested, 1U, std::min(kMaxCodecThreads, processors));
}

}  // namespace qerno::codec
