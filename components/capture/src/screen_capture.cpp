#include "qerno/capture/screen_capture.h"

#include <algorithm>
#include <utility>

namespace qerno::capture {

std::string unknown_monitor_name(std::uint32_t identifier) {
  return "Unknown Monitor " + std::to_string(identifier);
}

ScreenCapture::ScreenCapture(std::unique_ptr<CaptureService> service)
    : service_(std::move(service)) {}

std::expected<ScreenCapture, CaptureError> ScreenCapture::create(
    std::unique_ptr<CaptureService> service) {
  ScreenCapture source(std::move(service));
  if (auto listed = source.refresh_ids(); !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return source;
}

std::expected<std::vector<CaptureService::Monitor>, CaptureError> ScreenCapture::list_monitors() {
  auto listed = service_->list_monitors();
  if (!listed) {
    return std::unexpected(CaptureError::failed(std::move(listed.error())));
  }
  // Primary first; a failed primary query sorts with the others.
  std::ranges::stable_sort(*listed, {}, [this](CaptureService::Monitor m) {
    const auto primary = service_->is_primary(m);
    return primary && *primary ? 0 : 1;
  });
  return std::move(*listed);
}

std::expected<std::vector<CaptureService::Monitor>, CaptureError> ScreenCapture::refresh_ids() {
  auto listed = list_monitors();
  if (!listed) {
    return listed;
  }
  ids_.clear();
  for (const auto monitor : *listed) {
    ids_.push_back(service_->identifier(monitor));
  }
  return listed;
}

std::string ScreenCapture::display_name(CaptureService::Monitor monitor) {
  if (auto friendly = service_->friendly_name(monitor)) {
    if (friendly->has_value() && !(*friendly)->empty()) {
      return std::move(**friendly);
    }
    return unknown_monitor_name(service_->identifier(monitor));
  }
  if (auto device = service_->device_name(monitor)) {
    return std::move(*device);
  }
  return {};
}

std::expected<std::vector<proto::MonitorInfo>, CaptureError> ScreenCapture::monitors() {
  const auto listed = refresh_ids();
  if (!listed) {
    return std::unexpected(listed.error());
  }
  std::vector<proto::MonitorInfo> infos;
  infos.reserve(listed->size());
  for (const auto monitor : *listed) {
    proto::MonitorInfo info;
    info.name = display_name(monitor);
    const auto place = service_->position_and_size(monitor);
    if (!place) {
      return std::unexpected(CaptureError::failed(place.error()));
    }
    info.width = place->width;
    info.height = place->height;
    const auto primary = service_->is_primary(monitor);
    info.primary = primary && *primary;
    infos.push_back(std::move(info));
  }
  return infos;
}

std::expected<CaptureService::Monitor, CaptureError> ScreenCapture::look_up(std::uint64_t index) {
  if (index >= ids_.size()) {
    return std::unexpected(CaptureError::no_monitor(index));
  }
  const std::uint32_t id = ids_[index];
  const auto listed = list_monitors();
  if (!listed) {
    return std::unexpected(listed.error());
  }
  const auto found = std::ranges::find_if(
      *listed, [&](CaptureService::Monitor m) { return service_->identifier(m) == id; });
  if (found == listed->end()) {
    return std::unexpected(CaptureError::no_monitor(index));
  }
  return *found;
}

std::expected<MonitorBounds, CaptureError> ScreenCapture::bounds(std::uint64_t index) {
  const auto monitor = look_up(index);
  if (!monitor) {
    return std::unexpected(monitor.error());
  }
  auto place = service_->position_and_size(*monitor);
  if (!place) {
    return std::unexpected(CaptureError::failed(std::move(place.error())));
  }
  return *place;
}

std::expected<CapturedImage, CaptureError> ScreenCapture::capture(std::uint64_t index) {
  CapturedImage image;
  if (auto captured = capture_into(index, image); !captured) {
    return std::unexpected(std::move(captured.error()));
  }
  return image;
}

std::expected<void, CaptureError> ScreenCapture::capture_into(std::uint64_t index,
                                                              CapturedImage& image) {
  const auto monitor = look_up(index);
  if (!monitor) {
    return std::unexpected(monitor.error());
  }
  const auto platform_image = service_->capture(*monitor);
  if (!platform_image) {
    return std::unexpected(CaptureError::failed(platform_image.error()));
  }
  if (auto packed = to_rgba(*platform_image, image); !packed) {
    return std::unexpected(CaptureError::failed(std::move(packed.error())));
  }
  return {};
}

}  // namespace qerno::capture
