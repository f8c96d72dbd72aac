#include "host_jobs.h"

#include <utility>

#include "qerno/peer/host_session.h"

namespace qerno::peer::detail {

SharedHostState make_host_state(std::unique_ptr<capture::CaptureSource> source,
                                unsigned encode_threads) {
  return std::make_shared<runtime::PoisonLock<HostState>>(HostState{
      codec::FrameEncoder(codec::EncoderOptions{encode_threads}), std::move(source), 0, {}});
}

namespace {

std::expected<Description, PeerError> describe_locked(HostState& state, const std::string& name) {
  auto monitors = state.source->monitors();
  if (!monitors) {
    return std::unexpected(PeerError::capture(std::move(monitors.error())));
  }
  if (state.selected >= monitors->size()) {
    state.selected = 0;
  }
  auto bounds = state.source->bounds(state.selected);
  if (!bounds) {
    return std::unexpected(PeerError::capture(std::move(bounds.error())));
  }
  return Description{proto::HostInfo{name, std::string(kHostOs), std::move(*monitors),
                                     static_cast<std::uint32_t>(state.selected)},
                     *bounds};
}

}  // namespace

std::expected<Description, PeerError> describe(runtime::PoisonLock<HostState>& state,
                                               const std::string& name) {
  auto held = state.lock();
  if (!held) {
    return std::unexpected(PeerError::worker());
  }
  return describe_locked(**held, name);
}

std::expected<Description, PeerError> select_monitor(runtime::PoisonLock<HostState>& state,
                                                     std::uint64_t index, const std::string& name) {
  auto held = state.lock();
  if (!held) {
    return std::unexpected(PeerError::worker());
  }
  (*held)->selected = index;
  return describe_locked(**held, name);
}

std::expected<Captured, PeerError> capture_frame(runtime::PoisonLock<HostState>& state,
                                                 bool force_keyframe,
                                                 const capture::MonitorBounds& known) {
  auto held = state.lock();
  if (!held) {
    return std::unexpected(PeerError::worker());
  }
  HostState& host = **held;
  JobTimes times;
  times.began = std::chrono::steady_clock::now();
  capture::CapturedImage& image = host.image;
  auto captured = host.source->capture_into(host.selected, image);
  if (!captured) {
    if (std::holds_alternative<capture::CaptureError::NoMonitor>(captured.error().variant())) {
      return Captured{std::nullopt, true, false, times};
    }
    return std::unexpected(PeerError::capture(std::move(captured.error())));
  }
  times.captured = std::chrono::steady_clock::now();
  const bool size_changed = image.width != known.width || image.height != known.height;
  // Leaves in image.pixels a buffer to capture into next: the encoder's
  // previous image when it keeps this one, else this one.
  auto frame = codec::compress_frame(host.encoder, image.width, image.height,
                                     std::move(image.pixels), force_keyframe);
  if (!frame) {
    return std::unexpected(PeerError::codec(std::move(frame.error())));
  }
  times.encoded = std::chrono::steady_clock::now();
  return Captured{std::move(*frame), false, size_changed, times};
}

}  // namespace qerno::peer::detail
