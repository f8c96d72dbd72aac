// The X11 screen-capture service: monitors from RandR 1.5 (with the EDID
// product name where an output reports one), pixels through MIT-SHM or,
// where the server cannot share memory with us, plain XGetImage. Only 24-
// and 32-bit TrueColor roots are captured. Monitor positions are made
// relative to the primary monitor, so a monitor left of it has negative x.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "qerno/capture/capture_service.h"

namespace qerno::capture::x11 {

struct CaptureOptions {
  std::string display;        // as in $DISPLAY; empty means $DISPLAY itself
  bool shared_memory = true;  // false: always XGetImage
};

std::expected<std::unique_ptr<CaptureService>, std::string> open_capture_service(
    const CaptureOptions& options);

}  // namespace qerno::capture::x11
