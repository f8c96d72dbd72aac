// A scripted screen and a recording input sink behind a backend factory, for
// the host session's tests, the backend's tests and the host fuzz target.
// Needs nothing of the relay.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qerno/capture/capture_source.h"
#include "qerno/input/input_sink.h"
#include "qerno/peer/attempt_guard.h"
#include "qerno/peer/host_session.h"
#include "qerno/peer/types.h"
#include "qerno/runtime/blocking_pool.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/signal.h"
#include "qerno/runtime/watch.h"

namespace qerno::peer_testing {

// The host's desktop as the scripted capture source sees it: monitors whose
// images the test paints, shared with every source the factory makes. Safe
// from several threads (captures run on the blocking pool).
class FakeScreen {
 public:
  struct Monitor {
    proto::MonitorInfo info;
    std::vector<std::uint8_t> pixels;  // info.width x info.height RGBA
  };

  // One primary monitor of `width` x `height`, filled with grey.
  FakeScreen(std::uint32_t width, std::uint32_t height);

  void add_monitor(std::string name, std::uint32_t width, std::uint32_t height);
  void remove_monitor(std::size_t index);
  void resize(std::size_t index, std::uint32_t width, std::uint32_t height);
  // Paints one pixel of monitor `index` with a value never used before.
  void paint(std::size_t index, std::uint32_t x, std::uint32_t y);
  // Fills monitor `index` with noise, which does not compress.
  void fill_noise(std::size_t index, std::uint32_t seed);
  // When set, every capture first paints one new pixel, so each capture
  // yields a frame.
  void change_on_every_capture(bool on);

  std::size_t captures() const;
  std::size_t listings() const;

  // While held, every listing of the monitors waits (on its blocking-pool
  // thread) until release_listings().
  void hold_listings();
  void release_listings();
  // Listings waiting now.
  std::size_t held_listings() const;

  // The CaptureSource calls.
  std::expected<std::vector<proto::MonitorInfo>, capture::CaptureError> monitors();
  std::expected<capture::MonitorBounds, capture::CaptureError> bounds(std::uint64_t index);
  std::expected<capture::CapturedImage, capture::CaptureError> capture(std::uint64_t index);

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool holding_ = false;
  std::size_t held_ = 0;
  std::vector<Monitor> monitors_;
  bool change_every_capture_ = false;
  std::uint8_t next_colour_ = 1;
  std::uint32_t next_spot_ = 0;
  std::size_t captures_ = 0;
  std::size_t listings_ = 0;
};

// What the recording sink was given.
struct AppliedInput {
  proto::InputEvent event;
  capture::MonitorBounds bounds;
};

class InputLog {
 public:
  void add(AppliedInput applied);
  std::vector<AppliedInput> all() const;

 private:
  mutable std::mutex mutex_;
  std::vector<AppliedInput> applied_;
};

// A factory over `screen` and `log` that counts its calls in `calls`.
peer::BackendFactory scripted_factory(std::shared_ptr<FakeScreen> screen,
                                      std::shared_ptr<InputLog> log,
                                      std::shared_ptr<std::size_t> calls);

// A factory that always fails with `error`.
peer::BackendFactory failing_factory(peer::PeerError error);

}  // namespace qerno::peer_testing
