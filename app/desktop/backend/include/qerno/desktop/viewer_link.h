// ViewerLink: the way from the viewer commands to the live viewer session of
// one connection. The `viewer` slot of AppState holds it while the
// connection lives.
//
//   commands (main thread or tasks)          session side (one task)
//   link.post(input) / post(select...)  -->  co_await link.next()
//   link.disconnect()                   -->  next() yields Disconnect first
//                                            link.close() when the session ends
//
// Posting never waits: commands are kept in the order they were posted, up
// to kViewerCommandCapacity of them. While that many wait, a pointer move
// replaces a move at the end of the queue (only the newest position
// matters), and if the queue does not end with a move the move is kept
// anyway; button, key, monitor and permission commands are never dropped.
// So a slow session never parks tasks and never reorders the page's input.
// disconnect() overtakes every waiting command: next() yields Disconnect at
// its next call, and the waiting commands are dropped.
//
// Safe from several threads; next() is called by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "qerno/desktop/user_texts.h"
#include "qerno/proto/peer_message.h"
#include "qerno/runtime/watch.h"

namespace qerno::desktop {

inline constexpr std::size_t kViewerCommandCapacity = 256;

// What the backend asks of the live viewer session.
struct LinkInput {
  proto::InputEvent event;
  bool operator==(const LinkInput&) const = default;
};
struct LinkSelectMonitor {
  std::uint32_t index = 0;
  bool operator==(const LinkSelectMonitor&) const = default;
};
struct LinkRequestPermission {
  bool elevated = false;  // false: the control right
  bool operator==(const LinkRequestPermission&) const = default;
};
struct LinkDisconnect {
  bool operator==(const LinkDisconnect&) const = default;
};
using LinkCommand =
    std::variant<LinkInput, LinkSelectMonitor, LinkRequestPermission, LinkDisconnect>;

class ViewerLink {
 public:
  explicit ViewerLink(std::size_t capacity = kViewerCommandCapacity);
  ViewerLink(const ViewerLink&) = delete;
  ViewerLink& operator=(const ViewerLink&) = delete;

  // Queues a command (a LinkDisconnect is the same as disconnect()). Fails
  // with kConnectionClosedText once the session side has closed the link.
  std::expected<void, std::string> post(LinkCommand command);

  // Asks the session to close, ahead of every waiting command.
  std::expected<void, std::string> disconnect();

  // The next command, waiting while none is queued; Disconnect as soon as
  // one was asked for; none once the link is closed.
  boost::asio::awaitable<std::optional<LinkCommand>> next();

  // The session has ended: later posts fail, waiting commands are dropped.
  void close();

  // Commands queued and not yet taken.
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::deque<LinkCommand> queue_;
  bool disconnect_asked_ = false;
  bool disconnect_taken_ = false;
  bool closed_ = false;
  runtime::WatchSender<std::uint64_t> bell_;
  runtime::WatchReceiver<std::uint64_t> listener_;
};

}  // namespace qerno::desktop
