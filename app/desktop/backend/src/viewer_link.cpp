#include "qerno/desktop/viewer_link.h"

#include <utility>

namespace qerno::desktop {
namespace {

bool is_move(const LinkCommand& command) {
  const auto* input = std::get_if<LinkInput>(&command);
  return input != nullptr && std::holds_alternative<proto::MoveInput>(input->event);
}

}  // namespace

ViewerLink::ViewerLink(std::size_t capacity)
    : capacity_(capacity < 1 ? 1 : capacity),
      bell_([] { return runtime::Watch<std::uint64_t>::create(0); }().first),
      listener_(bell_.subscribe()) {}

std::expected<void, std::string> ViewerLink::post(LinkCommand command) {
  if (std::holds_alternative<LinkDisconnect>(command)) {
    return disconnect();
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return std::unexpected(std::string(kConnectionClosedText));
    }
    if (queue_.size() >= capacity_ && is_move(command) && !queue_.empty() &&
        is_move(queue_.back())) {
      queue_.back() = std::move(command);
    } else {
      queue_.push_back(std::move(command));
    }
  }
  bell_.mark_changed();
  return {};
}

std::expected<void, std::string> ViewerLink::disconnect() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return std::unexpected(std::string(kConnectionClosedText));
    }
    disconnect_asked_ = true;
  }
  bell_.mark_changed();
  return {};
}

boost::asio::awaitable<std::optional<LinkCommand>> ViewerLink::next() {
  for (;;) {
    listener_.get_and_mark_seen();
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        co_return std::nullopt;
      }
      if (disconnect_asked_ && !disconnect_taken_) {
        disconnect_taken_ = true;
        queue_.clear();
        co_return LinkCommand(LinkDisconnect{});
      }
      if (!disconnect_taken_ && !queue_.empty()) {
        LinkCommand command = std::move(queue_.front());
        queue_.pop_front();
        co_return command;
      }
    }
    co_await listener_.changed();
  }
}

void ViewerLink::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  bell_.mark_changed();
}

std::size_t ViewerLink::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace qerno::desktop
