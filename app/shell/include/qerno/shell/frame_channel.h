// A per-call binary channel from the backend to the page. The page creates
// one, passes it as a command argument, and receives every message sent on
// it as an ArrayBuffer, in order.
//
//   auto frames = qerno::shell::read_frame_channel(call, "frames");
//   if (!frames) return call.responder.reject(frames.error());
//   (*frames)->send(std::move(message));
//
// `send_filled` builds a message in place: where the page reads the
// channel's own memory, straight into it, with no copy of its own.
//
// `send`, `send_filled` and `unread` are safe from any thread; messages keep
// the order of the sends. `send` fails with Closed once the page can no longer be reached
// (the page went away or the channel was closed), and every later send fails
// too; it fails with Full while the page has the most unread messages a
// channel keeps, or while those leave no room for this one (the message is
// not sent; later sends may succeed). `unread`
// lets a sender hold back while the page is behind, well before that.
// `on_close` tells the sender as soon as the page has gone, without waiting
// for a send to fail. Dropping the channel ends it: what the page has not
// taken is dropped.
#pragma once

#include "qerno/shell/invocation.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qerno::shell {

enum class ChannelError { Closed, Full };

class FrameChannel {
 public:
  virtual ~FrameChannel() = default;
  virtual std::expected<void, ChannelError> send(std::vector<std::uint8_t> message) = 0;
  // Sends a message of `size` bytes that `fill` writes: it is called once,
  // before this returns, with exactly `size` bytes to fill, unless the
  // message cannot go (Closed, Full: then it is not called). By default the
  // message is built in a buffer of its own and sent; a std::bad_alloc from
  // that buffer, or from `fill`, is passed on and nothing is sent.
  virtual std::expected<void, ChannelError> send_filled(
      std::size_t size, const std::function<void(std::span<std::uint8_t>)>& fill) {
    std::vector<std::uint8_t> message(size);
    fill(message);
    return send(std::move(message));
  }
  // Messages sent and not yet taken by the page (and, where the page is
  // handed the channel's own memory, not yet let go of by it).
  virtual std::size_t unread() const = 0;
  // Calls `closed` once, on any thread, as soon as the channel is Closed
  // (at once when it already is); a later call replaces an earlier
  // callback. A channel that learns of its end only by a failed send never
  // calls it.
  virtual void on_close(std::function<void()> closed) { (void)closed; }
};

// How the page's script interface writes a channel inside the arguments:
// {"__qernoChannel": <id>} with an integer id of at most 2^53 - 1.
inline constexpr std::string_view kChannelKey = "__qernoChannel";

// The channel id in an argument value, if it is a channel reference.
std::expected<std::uint64_t, std::string> channel_id_of(const nlohmann::json& value);

// Reads the argument `key` of `call` as a frame channel. The error is the
// shell's rejection text for a missing key or a value that is no channel.
std::expected<std::shared_ptr<FrameChannel>, std::string> read_frame_channel(const Invocation& call,
                                                                             std::string_view key);

}  // namespace qerno::shell
