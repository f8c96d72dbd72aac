// A window-less stand-in for the shell, for backend tests.
//
//   FakeApp app(temp_dir);
//   auto [call, answer] = make_call(app, "password_status");
//   handler(call);
//   std::optional<Answer> got = answer->wait(std::chrono::seconds(5));
//   app.run_main_thread_steps();              // the test is the main thread
//   auto events = app.events();                // what was emitted, in order
//
// Every member is safe from several threads. Waits block on a condition
// variable up to the given limit; nothing sleeps.
#pragma once

#include "qerno/shell/app.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qerno::shell_testing {

class FakeFrameChannel : public shell::FrameChannel {
 public:
  std::expected<void, shell::ChannelError> send(std::vector<std::uint8_t> message) override;
  // Messages sent while the page was not reading, not yet taken.
  std::size_t unread() const override;
  // Called by `close` (at once when already closed).
  void on_close(std::function<void()> closed) override;

  // The page stops taking messages (they stay unread) until `read_all`.
  void pause_reading();
  // The page takes every message sent so far, and every later one at once.
  void read_all();

  // Every later send fails, as when the page has gone; the sender's
  // `on_close` callback runs on this thread.
  void close();
  // A send while `messages` are unread fails with Full, as the shell's
  // channel does at its own bound.
  void limit_unread(std::size_t messages);
  std::vector<std::vector<std::uint8_t>> messages() const;
  // Waits until at least `count` messages arrived; false at the limit.
  bool wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool closed_ = false;
  bool paused_ = false;
  std::size_t read_ = 0;
  std::size_t max_unread_ = SIZE_MAX;
  std::function<void()> on_close_;
  std::vector<std::vector<std::uint8_t>> messages_;
};

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
};

class FakeApp : public shell::App {
 public:
  explicit FakeApp(std::filesystem::path data_dir = {});

  std::expected<void, std::string> emit(std::string_view name, nlohmann::json payload) override;
  void run_on_main_thread(std::function<void()> step) override;
  std::shared_ptr<shell::FrameChannel> frame_channel(std::uint64_t id) override;
  std::expected<std::filesystem::path, std::string> data_dir() const override;
  shell::ManagedValues& managed() override { return managed_; }

  // A channel as the page creates one; pass `channel_arg(id)` as the argument.
  std::pair<std::uint64_t, std::shared_ptr<FakeFrameChannel>> open_channel();
  static nlohmann::json channel_arg(std::uint64_t id);

  // Emission fails from now on, as when the window is gone.
  void close_window();
  std::vector<EmittedEvent> events() const;
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit) const;

  // Runs the steps queued by run_on_main_thread so far (and those they queue);
  // returns how many ran.
  std::size_t run_main_thread_steps();

 private:
  std::filesystem::path data_dir_;
  shell::ManagedValues managed_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool window_closed_ = false;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> main_thread_steps_;
  std::uint64_t next_channel_ = 1;
  std::map<std::uint64_t, std::shared_ptr<FakeFrameChannel>> channels_;
};

// The answer of one call, filled in by its responder from any thread.
class AnswerBox {
 public:
  void put(shell::Answer answer);
  // The answer once it came; nullopt at the limit.
  std::optional<shell::Answer> wait(std::chrono::milliseconds limit) const;
  // How many answers arrived (a correct responder gives at most one).
  int count() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<shell::Answer> answer_;
  int count_ = 0;
};

// An invocation of `command` with `args` on `app`, and the box its answer goes to.
std::pair<shell::Invocation, std::shared_ptr<AnswerBox>> make_call(
    shell::App& app, std::string command, nlohmann::json args = nlohmann::json::object());

}  // namespace qerno::shell_testing
