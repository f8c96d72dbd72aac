// The host's screen source: lists the monitors, tells where one lies on the
// desktop and captures it as an RGBA image. The host session owns one source
// per admitted viewer and calls it only from jobs on the blocking pool, one
// call at a time; a source is moved between threads, never shared.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qerno/proto/peer_message.h"
#include "qerno/runtime/error.h"

namespace qerno::capture {

// A monitor's place on the desktop. The primary monitor's top-left corner is
// 0,0; monitors left of or above it have negative coordinates.
struct MonitorBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MonitorBounds&) const = default;
};

// One captured monitor: width x height pixels of 4 bytes (red, green, blue,
// alpha 255), rows top to bottom without padding.
struct CapturedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Why the screen source failed. Every variant has one fixed text, given by
// message().
struct CaptureErrorKinds {
  // The capture service failed; `text` is its own error text.
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  // No monitor at this index of the last listing (past its end, or the
  // monitor has gone since).
  struct NoMonitor {
    std::uint64_t index = 0;
    bool operator==(const NoMonitor&) const = default;
  };
};

class CaptureError
    : public CaptureErrorKinds,
      public runtime::ErrorVariant<CaptureErrorKinds::Failed, CaptureErrorKinds::NoMonitor> {
 public:
  using ErrorVariant::ErrorVariant;

  static CaptureError failed(std::string text) { return Failed{std::move(text)}; }
  static CaptureError no_monitor(std::uint64_t index) { return NoMonitor{index}; }

  // "screen capture failed: {text}" or "no monitor {index}".
  std::string message() const;
};

// The screen source interface. Monitors are addressed by their index in the
// list that monitors() last returned; behind each index the source keeps the
// monitor's identifier, so an index whose monitor has gone fails with
// NoMonitor instead of naming another monitor.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  // Lists the monitors, primary first, and refreshes the index table.
  virtual std::expected<std::vector<proto::MonitorInfo>, CaptureError> monitors() = 0;
  // Where the monitor at `index` lies on the desktop.
  virtual std::expected<MonitorBounds, CaptureError> bounds(std::uint64_t index) = 0;
  // Captures the whole monitor at `index`.
  virtual std::expected<CapturedImage, CaptureError> capture(std::uint64_t index) = 0;
  // As capture(), into `image`, whose storage is reused: a caller that
  // captures every frame and hands its buffers back allocates nothing once
  // they have the monitor's size. Whatever `image` held before (another
  // size, old pixels) the picture is the one capture() gives; after a
  // failure its content is unspecified. This default captures afresh and
  // moves the result in.
  virtual std::expected<void, CaptureError> capture_into(std::uint64_t index, CapturedImage& image);
};

}  // namespace qerno::capture
