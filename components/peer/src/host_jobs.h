// The host session's blocking jobs: describing the host, selecting a
// monitor and capturing and encoding a frame. Each runs on the blocking pool
// and holds the HostState lock for its whole run; a poisoned lock makes it
// fail with PeerError::Worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "qerno/capture/capture_source.h"
#include "qerno/codec/frame_encoder.h"
#include "qerno/peer/peer_error.h"
#include "qerno/proto/peer_message.h"
#include "qerno/runtime/poison_lock.h"

namespace qerno::peer::detail {

struct HostState {
  codec::FrameEncoder encoder;
  std::unique_ptr<capture::CaptureSource> source;
  std::uint64_t selected = 0;  // index of the shared monitor
  // Captured into by every frame: the encoder keeps each image it encodes
  // and hands back the buffer of the one before, so once both have the
  // monitor's size a frame allocates no pixel buffer.
  capture::CapturedImage image;
};

using SharedHostState = std::shared_ptr<runtime::PoisonLock<HostState>>;

// The state of a session that captures from `source` and encodes on
// `encode_threads` threads.
SharedHostState make_host_state(std::unique_ptr<capture::CaptureSource> source,
                                unsigned encode_threads);

struct Description {
  proto::HostInfo info;
  capture::MonitorBounds bounds;
};

// Lists the monitors, falls back to monitor 0 when the selected one is past
// the list, and gives the HostInfo (named `name`, this platform's os) and
// the shared monitor's bounds.
std::expected<Description, PeerError> describe(runtime::PoisonLock<HostState>& state,
                                               const std::string& name);

// Selects monitor `index`, then describes.
std::expected<Description, PeerError> select_monitor(runtime::PoisonLock<HostState>& state,
                                                     std::uint64_t index, const std::string& name);

// When a capture job's steps ended, on the steady clock: for the debug
// lines that tell where a frame's time went, never for a decision.
struct JobTimes {
  std::chrono::steady_clock::time_point began;
  std::chrono::steady_clock::time_point captured;
  std::chrono::steady_clock::time_point encoded;
};

struct Captured {
  // The encoded frame; none when no tile changed.
  std::optional<proto::EncodedFrame> frame;
  // The shared monitor is gone (nothing was encoded).
  bool monitor_gone = false;
  // The image's size differs from the bounds the session knows.
  bool size_changed = false;
  JobTimes times;
};

// Captures the selected monitor and encodes it against the previous image,
// as a keyframe when `force_keyframe` is set. `known` is the size the
// session holds for the shared monitor.
std::expected<Captured, PeerError> capture_frame(runtime::PoisonLock<HostState>& state,
                                                 bool force_keyframe,
                                                 const capture::MonitorBounds& known);

}  // namespace qerno::peer::detail
