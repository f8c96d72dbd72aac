// ScreenCapture: the host's CaptureSource over a platform CaptureService.
//
// Monitors are listed primary first (a stable sort, so the others keep the
// system's order). Behind each index of the last monitors() listing the
// source keeps that monitor's identifier; bounds() and capture() list the
// monitors afresh and fail with NoMonitor when that identifier is gone, so
// an index never silently names another monitor.
//
// Not thread-safe: one thread at a time (the host session's jobs on the
// blocking pool, one after another); it may move between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "qerno/capture/capture_service.h"
#include "qerno/capture/capture_source.h"

namespace qerno::capture {

// The name of a monitor that reports no product name of its own.
std::string unknown_monitor_name(std::uint32_t identifier);

class ScreenCapture final : public CaptureSource {
 public:
  // Over the platform's own service (X11 on Linux: the display in
  // $DISPLAY). Defined by the platform layer that is linked in
  // (qerno_capture_x11 here).
  static std::expected<ScreenCapture, CaptureError> create();
  // Over `service`: lists the monitors once and keeps their identifiers. A
  // listing failure is the only error; no monitors gives an empty list.
  static std::expected<ScreenCapture, CaptureError> create(std::unique_ptr<CaptureService> service);

  std::expected<std::vector<proto::MonitorInfo>, CaptureError> monitors() override;
  std::expected<MonitorBounds, CaptureError> bounds(std::uint64_t index) override;
  std::expected<CapturedImage, CaptureError> capture(std::uint64_t index) override;
  std::expected<void, CaptureError> capture_into(std::uint64_t index,
                                                 CapturedImage& image) override;

 private:
  explicit ScreenCapture(std::unique_ptr<CaptureService> service);

  std::expected<std::vector<CaptureService::Monitor>, CaptureError> list_monitors();
  std::expected<std::vector<CaptureService::Monitor>, CaptureError> refresh_ids();
  std::expected<CaptureService::Monitor, CaptureError> look_up(std::uint64_t index);
  std::string display_name(CaptureService::Monitor monitor);

  std::unique_ptr<CaptureService> service_;
  std::vector<std::uint32_t> ids_;
};

}  // namespace qerno::capture
