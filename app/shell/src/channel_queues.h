// The frame channels of one page, apart from the web view: the messages the
// backend sent, the page's requests for them, and the pairs of the two in
// order. The shell keeps one and answers each pair (or each request of a
// channel that is over) with WebKit; `Request` is its handle of a request.
//
// Everything held is bounded, whatever the page does or fails to do:
//   - a channel holds at most kMaxUnreadMessages messages the page has not
//     taken; a send beyond that fails with ChannelError::Full, the message
//     left with the sender (which keeps fewer unread: FrameMailbox merges);
//   - a channel holds at most kMaxWaitingRequests requests; one more is
//     answered at once as the end of the channel;
//   - at most kMaxChannels channels are known; past that, the one with the
//     lowest id that no sender holds is dropped, its requests answered as
//     ended (the page asks for ids it made, which grow by one);
//   - a channel that its sender let go of (`close`) is dropped with its
//     messages, its requests answered as ended, and its id remembered (the
//     last kMaxClosedIds of them) so that a request that comes later ends
//     too instead of waiting for ever.
//
// `send`, `unread`, `open`, `close` and `generation` are safe from any
// thread; the page's side (`wait`, `take`, `reset`) runs on one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qerno/shell/frame_channel.h"

namespace qerno::shell {

inline constexpr std::size_t kMaxUnreadMessages = 8;
inline constexpr std::size_t kMaxWaitingRequests = 8;
inline constexpr std::size_t kMaxChannels = 64;
inline constexpr std::size_t kMaxClosedIds = 64;

template <class Request>
class ChannelQueues {
 public:
  // What a request is answered with: a message, or none for the end of
  // its channel.
  struct Answer {
    Request request;
    std::optional<std::vector<std::uint8_t>> message;
  };

  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  // A sender holds channel `id` from now on.
  void open(std::uint64_t id, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
      return;
    }
    std::erase(closed_, id);
    channels_[id].held = true;
  }

  std::expected<void, ChannelError> send(std::uint64_t id, std::uint64_t generation,
                                         std::vector<std::uint8_t> message) {
    std::lock_guard lock(mutex_);
    auto found = channels_.find(id);
    if (generation != generation_ || found == channels_.end() || !found->second.held) {
      return std::unexpected(ChannelError::Closed);  // the page it belonged to is gone
    }
    if (found->second.messages.size() >= kMaxUnreadMessages) {
      return std::unexpected(ChannelError::Full);
    }
    found->second.messages.push_back(std::move(message));
    return {};
  }

  // Messages of `id` that the page has not taken yet.
  std::size_t unread(std::uint64_t id, std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    auto found = channels_.find(id);
    if (generation != generation_ || found == channels_.end()) {
      return 0;
    }
    return found->second.messages.size();
  }

  // The sender let go of `id`: its unread messages go, and its requests are
  // answered as ended (by the next `take` of it).
  void close(std::uint64_t id, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
      return;
    }
    auto found = channels_.find(id);
    if (found != channels_.end()) {
      for (auto& request : found->second.waiting) {
        ended_.push_back({std::move(request), std::nullopt});
      }
      channels_.erase(found);
    }
    if (std::find(closed_.begin(), closed_.end(), id) == closed_.end()) {
      closed_.push_back(id);
      if (closed_.size() > kMaxClosedIds) {
        closed_.pop_front();
      }
    }
  }

  // The page asks for the next message of `id`.
  void wait(std::uint64_t id, Request request) {
    std::lock_guard lock(mutex_);
    if (std::find(closed_.begin(), closed_.end(), id) != closed_.end()) {
      ended_.push_back({std::move(request), std::nullopt});
      return;
    }
    auto& channel = channels_[id];
    if (channel.waiting.size() >= kMaxWaitingRequests) {
      ended_.push_back({std::move(request), std::nullopt});
      return;
    }
    channel.waiting.push_back(std::move(request));
    if (channels_.size() > kMaxChannels) {
      drop_one_unheld();
    }
  }

  // The answers due now: requests of ended channels, then requests of `id`
  // paired with its messages, oldest with oldest.
  std::vector<Answer> take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::vector<Answer> answers;
    answers.swap(ended_);
    auto found = channels_.find(id);
    if (found == channels_.end()) {
      return answers;
    }
    auto& channel = found->second;
    while (!channel.waiting.empty() && !channel.messages.empty()) {
      answers.push_back({std::move(channel.waiting.front()), std::move(channel.messages.front())});
      channel.waiting.pop_front();
      channel.messages.pop_front();
    }
    return answers;
  }

  // The page went away: every channel of it ends; the requests it left are
  // handed back to be answered as ended.
  std::vector<Request> reset() {
    std::map<std::uint64_t, Channel> old;
    std::vector<Answer> ended;
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      old.swap(channels_);
      ended.swap(ended_);
      closed_.clear();
    }
    std::vector<Request> requests;
    for (auto& answer : ended) {
      requests.push_back(std::move(answer.request));
    }
    for (auto& [id, channel] : old) {
      for (auto& request : channel.waiting) {
        requests.push_back(std::move(request));
      }
    }
    return requests;
  }

  // Channels known now (for tests of the bounds).
  std::size_t channel_count() const {
    std::lock_guard lock(mutex_);
    return channels_.size();
  }

 private:
  struct Channel {
    bool held = false;
    std::deque<std::vector<std::uint8_t>> messages;
    std::deque<Request> waiting;
  };

  void drop_one_unheld() {
    auto victim = std::find_if(channels_.begin(), channels_.end(),
                               [](const auto& entry) { return !entry.second.held; });
    if (victim == channels_.end()) {
      return;  // every one is held by a sender, which bounds them itself
    }
    for (auto& request : victim->second.waiting) {
      ended_.push_back({std::move(request), std::nullopt});
    }
    channels_.erase(victim);
  }

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::map<std::uint64_t, Channel> channels_;
  std::deque<std::uint64_t> closed_;
  std::vector<Answer> ended_;
};

}  // namespace qerno::shell
