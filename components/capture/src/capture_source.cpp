#include "qerno/capture/capture_source.h"

#include <utility>

namespace qerno::capture {

std::expected<void, CaptureError> CaptureSource::capture_into(std::uint64_t index,
                                                              CapturedImage& image) {
  auto captured = capture(index);
  if (!captured) {
    return std::unexpected(std::move(captured.error()));
  }
  image = std::move(*captured);
  return {};
}

}  // namespace qerno::capture
