#include "qerno/shell_testing/fake_app.h"

namespace qerno::shell_testing {

std::expected<void, shell::ChannelError> FakeFrameChannel::send(std::vector<std::uint8_t> message) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return std::unexpected(shell::ChannelError::Closed);
  }
  if (messages_.size() - read_ >= max_unread_) {
    return std::unexpected(shell::ChannelError::Full);
  }
  messages_.push_back(std::move(message));
  if (!paused_) {
    read_ = messages_.size();
  }
  changed_.notify_all();
  return {};
}

std::size_t FakeFrameChannel::unread() const {
  std::lock_guard lock(mutex_);
  return messages_.size() - read_;
}

void FakeFrameChannel::pause_reading() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void FakeFrameChannel::read_all() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  read_ = messages_.size();
}

void FakeFrameChannel::limit_unread(std::size_t messages) {
  std::lock_guard lock(mutex_);
  max_unread_ = messages;
}

void FakeFrameChannel::on_close(std::function<void()> closed) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      on_close_ = std::move(closed);
      return;
    }
  }
  if (closed) {
    closed();
  }
}

void FakeFrameChannel::close() {
  std::function<void()> closed;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    closed_ = true;
    closed = std::move(on_close_);
  }
  if (closed) {
    closed();
  }
}

std::vector<std::vector<std::uint8_t>> FakeFrameChannel::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

bool FakeFrameChannel::wait_for_messages(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
}

FakeApp::FakeApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

std::expected<void, std::string> FakeApp::emit(std::string_view name, nlohmann::json payload) {
  std::lock_guard lock(mutex_);
  if (window_closed_) {
    return std::unexpected("the window is closed");
  }
  events_.push_back({std::string(name), std::move(payload)});
  changed_.notify_all();
  return {};
}

void FakeApp::run_on_main_thread(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  main_thread_steps_.push_back(std::move(step));
}

std::shared_ptr<shell::FrameChannel> FakeApp::frame_channel(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = channels_.find(id);
  if (found != channels_.end()) {
    return found->second;
  }
  auto unknown = std::make_shared<FakeFrameChannel>();
  unknown->close();
  return unknown;
}

std::expected<std::filesystem::path, std::string> FakeApp::data_dir() const {
  if (data_dir_.empty()) {
    return std::unexpected("no data folder");
  }
  return data_dir_;
}

std::pair<std::uint64_t, std::shared_ptr<FakeFrameChannel>> FakeApp::open_channel() {
  std::lock_guard lock(mutex_);
  auto id = next_channel_++;
  auto channel = std::make_shared<FakeFrameChannel>();
  channels_.emplace(id, channel);
  return {id, channel};
}

nlohmann::json FakeApp::channel_arg(std::uint64_t id) {
  return nlohmann::json{{std::string(shell::kChannelKey), id}};
}

void FakeApp::close_window() {
  std::lock_guard lock(mutex_);
  window_closed_ = true;
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool FakeApp::wait_for_events(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

std::size_t FakeApp::run_main_thread_steps() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> step;
    {
      std::lock_guard lock(mutex_);
      if (main_thread_steps_.empty()) {
        return ran;
      }
      step = std::move(main_thread_steps_.front());
      main_thread_steps_.pop_front();
    }
    step();
    ++ran;
  }
}

void AnswerBox::put(shell::Answer answer) {
  std::lock_guard lock(mutex_);
  ++count_;
  if (!answer_) {
    answer_ = std::move(answer);
  }
  changed_.notify_all();
}

std::optional<shell::Answer> AnswerBox::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return answer_.has_value(); });
  return answer_;
}

int AnswerBox::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::pair<shell::Invocation, std::shared_ptr<AnswerBox>> make_call(shell::App& app,
                                                                   std::string command,
                                                                   nlohmann::json args) {
  auto box = std::make_shared<AnswerBox>();
  shell::Invocation call;
  call.command = std::move(command);
  call.args = std::move(args);
  call.responder = shell::Responder([box](shell::Answer answer) { box->put(std::move(answer)); });
  call.app = &app;
  return {std::move(call), box};
}

}  // namespace qerno::shell_testing
