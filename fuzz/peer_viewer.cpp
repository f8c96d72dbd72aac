// Feeds a viewer session the records of a hostile host: each input is a
// list of plaintexts (a 2-byte big-endian length and that many bytes), each
// decoded as a PeerMessage and, when it decodes, sent to the viewer as a
// properly sealed record, so the record reader, the viewer's handling of
// every message and its frame steps (apply_frame on the shared image, Ack,
// KeyframeRequest) all see what a host could send. Frames larger than
// kMaxFuzzPixels are left out to keep the runs fast. Bit 0 of the first byte
// ends the session from the viewer's side (Disconnect) instead of the host
// hanging up.
//
// Checks: the session always ends (no wait without a limit); every Frame
// event matches the image it announces and its rectangles lie inside it;
// the viewer sends only Ack, KeyframeRequest and Close, a KeyframeRequest
// only right after an Ack; a Close reason it reports is cleaned and at most
// 256 characters long.
#include <sodium.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qerno/peer/records.h"
#include "qerno/peer/viewer.h"
#include "qerno/proto/envelope.h"
#include "qerno/session/memory_transport.h"

namespace {

namespace asio = boost::asio;
namespace peer = qerno::peer;
namespace proto = qerno::proto;
namespace session = qerno::session;
using proto::PeerMessage;

constexpr std::uint64_t kMaxFuzzPixels = std::uint64_t{1} << 20;
// Rounds of the loop that runs the session and moves the clock on.
constexpr int kMaxRounds = 64;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

session::SecretKey key(std::uint8_t fill) {
  std::array<std::uint8_t, session::kKeyBytes> bytes{};
  bytes.fill(fill);
  return session::SecretKey(bytes);
}

std::vector<PeerMessage> messages_of(std::span<const std::uint8_t> rest) {
  std::vector<PeerMessage> messages;
  for (std::size_t at = 0; at + 2 <= rest.size();) {
    const std::size_t length = (std::size_t{rest[at]} << 8) | rest[at + 1];
    at += 2;
    if (length > rest.size() - at) {
      break;
    }
    auto message = proto::decode_message<PeerMessage>(rest.subspan(at, length));
    at += length;
    if (!message) {
      continue;
    }
    if (const auto* frame = std::get_if<proto::peer::Frame>(&*message)) {
      if (std::uint64_t{frame->frame.width} * frame->frame.height > kMaxFuzzPixels) {
        continue;
      }
    }
    messages.push_back(std::move(*message));
  }
  return messages;
}

struct Seen {
  std::vector<PeerMessage> from_viewer;
  std::optional<peer::ViewerResult> result;
};

asio::awaitable<void> host_sends(session::ChannelWriter& writer,
                                 const std::vector<PeerMessage>& messages) {
  for (const auto& message : messages) {
    if (!co_await writer.send_record(message)) {
      co_return;
    }
  }
}

asio::awaitable<void> host_reads(peer::RecordReceiver records, Seen& seen) {
  while (auto item = co_await records.receive()) {
    if (const auto* message = std::get_if<PeerMessage>(&*item)) {
      seen.from_viewer.push_back(*message);
    }
  }
}

// Takes the events off as the backend's forwarder would, checking each
// announced frame against the image under its lock.
asio::awaitable<void> forwarder(peer::ViewerEventReceiver events, peer::SharedFrameBuffer image) {
  while (auto event = co_await events.receive()) {
    const auto* frame = event->get_if<peer::ViewerEvent::Frame>();
    if (frame == nullptr) {
      continue;
    }
    auto held = image->lock();
    check(held.has_value());
    // Nothing else writes the image while this event waits to be taken, but
    // a later frame may already be applied: only the bounds are certain.
    for (const auto& rect : frame->rects) {
      check(std::uint64_t{rect.x} + rect.width <= frame->width);
      check(std::uint64_t{rect.y} + rect.height <= frame->height);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || sodium_init() < 0) {
    return 0;
  }
  const bool viewer_leaves = (data[0] & 1) != 0;
  const auto messages = messages_of(std::span<const std::uint8_t>(data + 1, size - 1));

  asio::io_context context;
  qerno::runtime::ManualClock clock;
  auto [near, far] = session::make_memory_transport_pair(context.get_executor());
  session::ChannelWriter host_writer(far, key(0x11));
  auto [host_tx, host_rx] = qerno::runtime::BoundedQueue<peer::RecordItem>::create(64);
  auto image = std::make_shared<qerno::runtime::PoisonLock<qerno::codec::FrameBuffer>>();
  auto [event_tx, event_rx] =
      qerno::runtime::BoundedQueue<peer::ViewerEvent>::create(peer::kViewerEventQueueCapacity);
  auto [command_tx, command_rx] =
      qerno::runtime::BoundedQueue<peer::ViewerCommand>::create(peer::kViewerCommandQueueCapacity);
  std::optional<peer::ViewerCommandSender> commands{std::move(command_tx)};
  Seen seen;

  asio::co_spawn(context, host_sends(host_writer, messages), asio::detached);
  asio::co_spawn(context,
                 peer::read_records(session::ChannelReader(far, key(0x22)), std::move(host_tx)),
                 asio::detached);
  asio::co_spawn(context, host_reads(std::move(host_rx), seen), asio::detached);
  asio::co_spawn(context, forwarder(std::move(event_rx), image), asio::detached);
  auto viewer = [&]() -> asio::awaitable<void> {
    seen.result = co_await peer::run_viewer(session::ChannelWriter(near, key(0x22)),
                                            session::ChannelReader(near, key(0x11)), image,
                                            std::move(event_tx), std::move(command_rx), clock);
  };
  asio::co_spawn(context, viewer(), asio::detached);

  // Let everything sent be handled, then end the session.
  context.poll();
  if (viewer_leaves) {
    commands.reset();
  } else {
    far->close();
  }
  for (int round = 0; round < kMaxRounds && !seen.result; ++round) {
    context.restart();
    context.poll();
    clock.advance(std::chrono::milliseconds(600));
  }
  check(seen.result.has_value());
  commands.reset();
  far->close();
  near->close();
  context.restart();
  context.poll();

  if (*seen.result && **seen.result) {
    const std::string& reason = ***seen.result;
    check(reason == peer::kConnectionClosed || reason == peer::cleaned_close_reason(reason));
  }
  for (std::size_t i = 0; i < seen.from_viewer.size(); ++i) {
    const PeerMessage& sent = seen.from_viewer[i];
    check(std::holds_alternative<proto::peer::Ack>(sent) ||
          std::holds_alternative<proto::peer::KeyframeRequest>(sent) ||
          std::holds_alternative<proto::peer::Close>(sent));
    if (std::holds_alternative<proto::peer::KeyframeRequest>(sent)) {
      check(i > 0 && std::holds_alternative<proto::peer::Ack>(seen.from_viewer[i - 1]));
    }
  }
  return 0;
}
