/*
 * Plays the part of a desktop: a screen held in memory that can be listed, measured and captured,
 * and a log that keeps the input applied to it. The factory hands out sources and sinks that hold
 * nothing but shared pointers, so a test changes and inspects the same FakeScreen and InputLog
 * that the session uses. Listings can be held back, which lets a test act while one is under way
 * on a pool thread. Counters of listings, captures and factory calls let a test prove that
 * something did not happen.
 */
#include "qerno/peer_testing/scripted_backends.h"

#include <random>

namespace qerno::peer_testing {

namespace {

constexpr std::uint8_t kGrey = 0x80;

// Widening `width` first makes the whole product a size_t: 1920 x 1080 gives 8,294,400 bytes. The
// alpha byte is grey too.
std::vector<std::uint8_t> grey(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, kGrey);
  return pixels;
}

// Keeps no state of its own, so sources from different factory calls show the same monitors and
// add to the same counters.
class ScriptedSource final : public capture::CaptureSource {
 public:
  explicit ScriptedSource(std::shared_ptr<FakeScreen> screen) : screen_(std::move(screen)) {}

  std::expected<std::vector<proto::MonitorInfo>, capture::CaptureError> monitors() override {
    return screen_->monitors();
  }
  std::expected<capture::MonitorBounds, capture::CaptureError> bounds(
      std::uint64_t index) override {
    return screen_->bounds(index);
  }
  std::expected<capture::CapturedImage, capture::CaptureError> capture(
      std::uint64_t index) override {
    return screen_->capture(index);
  }

 private:
  std::shared_ptr<FakeScreen> screen_;
};

// Accepts every event and reports success. Event and bounds arrive by reference and are copied
// into the log, so they outlast the call.
class RecordingSink final : public input::InputSink {
 public:
  explicit RecordingSink(std::shared_ptr<InputLog> log) : log_(std::move(log)) {}

  std::expected<void, input::InputError> apply(const proto::InputEvent& event,
                                               const capture::MonitorBounds& bounds) override {
    log_->add(AppliedInput{event, bounds});
    return {};
  }

 private:
  std::shared_ptr<InputLog> log_;
};

}  // namespace

FakeScreen::FakeScreen(std::uint32_t width, std::uint32_t height) {
  // Monitor 0 is the primary one; those added later are not.
  monitors_.push_back(
      Monitor{proto::MonitorInfo{"screen-0", width, height, true}, grey(width, height)});
}

void FakeScreen::add_monitor(std::string name, std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mutex_);
  monitors_.push_back(
      Monitor{proto::MonitorInfo{std::move(name), width, height, false}, grey(width, height)});
}

void FakeScreen::remove_monitor(std::size_t index) {
  std::lock_guard lock(mutex_);
  // `index` must exist. Monitors after it move down by one, and with them their x positions in
  // bounds(); the index that was last now yields NoMonitor.
  monitors_.erase(monitors_.begin() + static_cast<std::ptrdiff_t>(index));
}

void FakeScreen::resize(std::size_t index, std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mutex_);
  monitors_[index].info.width = width;
  monitors_[index].info.height = height;
  // Pixels are replaced together with the size, since capture() hands out both and they must
  // agree. Earlier painting is lost.
  monitors_[index].pixels = grey(width, height);
}

void FakeScreen::paint(std::size_t index, std::uint32_t x, std::uint32_t y) {
  std::lock_guard lock(mutex_);
  Monitor& monitor = monitors_[index];
  // Byte offset of the pixel's first channel, the only one changed. On a monitor 200 wide, (70,
  // 70) is (70 * 200 + 70) * 4 = 56280.
  const std::size_t at = (std::size_t{y} * monitor.info.width + x) * 4;
  monitor.pixels[at] = next_colour_;
  // Runs from 1 to 127 and then starts again at 1. It skips 128, the grey, so painting an
  // untouched pixel always changes it.
  next_colour_ = static_cast<std::uint8_t>(next_colour_ == kGrey - 1 ? 1 : next_colour_ + 1);
}

void FakeScreen::fill_noise(std::size_t index, std::uint32_t seed) {
  std::lock_guard lock(mutex_);
  // Seeded by the caller, so the same seed gives the same noise.
  std::minstd_rand noise(seed);
  for (std::uint8_t& byte : monitors_[index].pixels) {
    byte = static_cast<std::uint8_t>(noise());
  }
}

void FakeScreen::change_on_every_capture(bool on) {
  std::lock_guard lock(mutex_);
  change_every_capture_ = on;
}

std::size_t FakeScreen::captures() const {
  std::lock_guard lock(mutex_);
  return captures_;
}

std::size_t FakeScreen::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

void FakeScreen::hold_listings() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeScreen::release_listings() {
  {
    // The flag changes under the lock and the notice goes out after it, so a woken listing need
    // not wait for this thread to let go.
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  released_.notify_all();
}

std::size_t FakeScreen::held_listings() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::expected<std::vector<proto::MonitorInfo>, capture::CaptureError> FakeScreen::monitors() {
  std::unique_lock lock(mutex_);
  // Counted even when nothing is held. The mutex is given up only inside wait(), so
  // held_listings() sees just those that really wait.
  ++held_;
  // Waiting frees the mutex, so the test can still paint, count and release meanwhile.
  released_.wait(lock, [this] { return !holding_; });
  --held_;
  ++listings_;
  std::vector<proto::MonitorInfo> infos;
  for (const Monitor& monitor : monitors_) {
    infos.push_back(monitor.info);
  }
  return infos;
}

std::expected<capture::MonitorBounds, capture::CaptureError> FakeScreen::bounds(
    std::uint64_t index) {
  std::lock_guard lock(mutex_);
  if (index >= monitors_.size()) {
    return std::unexpected(capture::CaptureError::NoMonitor{index});
  }
  // Monitors stand side by side from the left: behind one 200 wide, the next starts at x = 200,
  // with y = 0.
  std::int32_t x = 0;
  for (std::uint64_t i = 0; i < index; ++i) {
    x += static_cast<std::int32_t>(monitors_[i].info.width);
  }
  return capture::MonitorBounds{x, 0, monitors_[index].info.width, monitors_[index].info.height};
}

std::expected<capture::CapturedImage, capture::CaptureError> FakeScreen::capture(
    std::uint64_t index) {
  std::unique_lock lock(mutex_);
  // Counted before the index is checked, so a capture of a monitor that has gone counts too.
  ++captures_;
  if (index >= monitors_.size()) {
    return std::unexpected(capture::CaptureError::NoMonitor{index});
  }
  if (change_every_capture_) {
    const Monitor& monitor = monitors_[index];
    // Walks the pixels row by row and starts again after the last; the counter is shared by all
    // monitors.
    const std::uint32_t spot = next_spot_++ % (monitor.info.width * monitor.info.height);
    lock.unlock();
    paint(index, spot % monitors_[index].info.width, spot / monitors_[index].info.width);
    lock.lock();
  }
  const Monitor& monitor = monitors_[index];
  return capture::CapturedImage{monitor.info.width, monitor.info.height, monitor.pixels};
}

void InputLog::add(AppliedInput applied) {
  std::lock_guard lock(mutex_);
  applied_.push_back(std::move(applied));
}

std::vector<AppliedInput> InputLog::all() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

peer::BackendFactory scripted_factory(std::shared_ptr<FakeScreen> screen,
                                      std::shared_ptr<InputLog> log,
                                      std::shared_ptr<std::size_t> calls) {
  // The captured pointers keep screen, log and counter alive as long as the factory. Each call
  // makes new backends over the same two objects.
  return [screen, log, calls]() -> std::expected<peer::Backends, peer::PeerError> {
    ++*calls;
    return peer::Backends{std::make_unique<ScriptedSource>(screen),
                          std::make_unique<RecordingSink>(log)};
  };
}

peer::BackendFactory failing_factory(peer::PeerError error) {
  // Holds its own copy of the error, so the factory can be called repeatedly with the same result.
  return [error]() {
    std::expected<peer::Backends, peer::PeerError> failed(std::unexpect, error);
    return failed;
  };
}

}  // namespace qerno::peer_testing
