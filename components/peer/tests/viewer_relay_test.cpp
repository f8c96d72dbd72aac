// A viewer session through the real qerno-relay program on loopback: a
// scripted host registers, accepts the viewer, signs in with the code and
// then streams Info, Permissions, a keyframe and a delta; the viewer's
// "page" reads the events and disconnects.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qerno/codec/frame_encoder.h"
#include "qerno/peer/viewer.h"
#include "qerno/relay/client.h"
#include "qerno/relay_testing/relay_process.h"
#include "qerno/runtime/transport.h"
#include "qerno/runtime_testing/run.h"
#include "qerno/session/sign_in.h"

namespace qerno::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::PeerMessage;

// Both ends sign in with this one code: the host hands it out through its secret callback, the
// viewer passes it to establish directly. The two must stay equal or the sign-in fails.
constexpr const char* kCode = "K7M2P9QX";
// Neither side is a multiple of the 64-pixel tile: 200 is 3 * 64 + 8 and 130 is 2 * 64 + 2, so the
// frames also have narrow tiles at the right and bottom edges.
constexpr std::uint32_t kWidth = 200;
constexpr std::uint32_t kHeight = 130;

// Four bytes a pixel, with the value rising by one every five bytes and wrapping at 256. The step
// of five does not line up with the pixel size, so neighbouring pixels differ and a misplaced copy
// shows up in the final comparison.
std::vector<std::uint8_t> image(std::uint8_t seed) {
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<std::uint8_t>(i / 5 + seed);
  }
  return pixels;
}

// The second image differs from the first in one 64x64 tile only.
std::vector<std::uint8_t> changed_image() {
  auto pixels = image(1);
  for (std::uint32_t y = 64; y < 128; ++y) {
    for (std::uint32_t x = 64; x < 128; ++x) {
      // XOR with 0xFF changes the byte whatever it held, so no pixel of the tile stays equal by
      // chance. The first one touched is x = 64, y = 64, at byte (64 * 200 + 64) * 4 = 51456.
      pixels[(std::size_t{y} * kWidth + x) * 4] ^= 0xFF;
    }
  }
  return pixels;
}

// The early returns leave ended_cleanly false, so a session that breaks off cannot pass for one
// that the viewer closed.
struct HostSaw {
  std::vector<PeerMessage> records;  // what the viewer sent, to the end
  bool ended_cleanly = false;
};

// After the sign-in: streams, reads the viewer's records until it hangs up.
asio::awaitable<HostSaw> scripted_host(std::string address, relay::Registration registration) {
  HostSaw saw;
  // The registration connection only brings the notice that a viewer has come. The session itself
  // runs over a second connection, opened below with the ticket from that notice.
  auto incoming = co_await relay::receive_from_relay(registration.connection);
  if (!incoming || !std::holds_alternative<proto::from_relay::Incoming>(*incoming)) {
    ADD_FAILURE() << "no Incoming";
    co_return saw;
  }
  const proto::Ticket ticket = std::get<proto::from_relay::Incoming>(*incoming).ticket;
  auto pipe = co_await relay::accept_session(address, ticket);
  if (!pipe) {
    ADD_FAILURE() << pipe.error().message();
    co_return saw;
  }
  // The callback answers with the same code for whichever pairing mode it is asked about.
  auto secret_for = [](session::PairingMode) -> std::optional<session::Secret> {
    return session::Secret{session::secret::PairingCode{kCode}};
  };
  session::SignInOutcome outcome = co_await session::establish(
      runtime::make_tcp_transport(std::move(*pipe)), registration.host_id, ticket, secret_for);
  // get_if gives null when the outcome is some other alternative, so the pointer has to be tested
  // before the result inside it.
  auto* attempted = std::get_if<session::outcome::Attempted>(&outcome);
  if (attempted == nullptr || !attempted->result) {
    ADD_FAILURE() << "host sign-in failed";
    co_return saw;
  }
  // A reference into outcome, which therefore has to stay alive and unmoved while the channel is
  // in use.
  session::SecureChannel& channel = *attempted->result;

  // One encoder makes both frames, since the second has to be encoded against the first. Both
  // calls pass false, yet the test expects a keyframe first, because a new encoder has no earlier
  // image to compare with, and then a delta of one tile.
  codec::FrameEncoder encoder;
  auto first = codec::compress_frame(encoder, kWidth, kHeight, image(1), false);
  auto second = codec::compress_frame(encoder, kWidth, kHeight, changed_image(), false);
  // Four messages, matching the four events after which page() disconnects. A change in their
  // number has to be made there too.
  const PeerMessage script[] = {
      proto::peer::Info{proto::HostInfo{"ofis", "linux", {{"DP-1", kWidth, kHeight, true}}, 0}},
      proto::peer::Permissions{true, false},
      proto::peer::Frame{**first},
      proto::peer::Frame{**second},
  };
  for (const auto& message : script) {
    if (!co_await channel.writer.send_record(message)) {
      ADD_FAILURE() << "host send failed";
      co_return saw;
    }
  }
  // receive_record has three outcomes: an error, an empty optional when the stream ended in order,
  // or a record. The Acks for both frames are read here, after all sending is done.
  for (;;) {
    auto record = co_await channel.reader.receive_record();
    if (!record) {
      ADD_FAILURE() << record.error().message();
      co_return saw;
    }
    if (!*record) {
      saw.ended_cleanly = true;
      co_return saw;
    }
    saw.records.push_back(std::move(**record));
  }
}

struct PageSaw {
  std::vector<ViewerEvent> events;
};

// Reads four events, then lets go of the command queue (as the backend does
// on disconnect) and reads the rest.
asio::awaitable<PageSaw> page(ViewerEventReceiver events, ViewerCommandSender commands) {
  PageSaw saw;
  // Kept in an optional so that the sender can be destroyed while this coroutine goes on reading
  // events.
  std::optional<ViewerCommandSender> held{std::move(commands)};
  // Receiving yields nothing once the session has ended and its event sender is gone, which is
  // what ends this loop.
  while (auto event = co_await events.receive()) {
    saw.events.push_back(std::move(*event));
    // The size only grows, so this holds once and held is not used again after the reset.
    if (saw.events.size() == 4) {
      const ViewerCommand disconnect{ViewerCommand::Disconnect{}};
      co_await held->send(disconnect);
      held.reset();
    }
  }
  co_return saw;
}

// Asks the relay for a ticket to the host, then turns the same connection into the session's
// transport. On failure the returned pair says nothing of the cause, so ADD_FAILURE records it
// first.
asio::awaitable<std::pair<ViewerResult, PageSaw>> viewer_side(std::string address,
                                                              std::uint32_t host_id,
                                                              SharedFrameBuffer frame_buffer,
                                                              runtime::Clock& clock) {
  auto connection = co_await relay::connect_relay(address);
  if (!connection) {
    ADD_FAILURE() << connection.error().message();
    co_return std::pair<ViewerResult, PageSaw>{};
  }
  auto ticket = co_await relay::reach_host(*connection, host_id);
  if (!ticket) {
    ADD_FAILURE() << ticket.error().message();
    co_return std::pair<ViewerResult, PageSaw>{};
  }
  auto channel = co_await session::establish(runtime::make_tcp_transport(std::move(*connection)),
                                             host_id, *ticket, session::secret::PairingCode{kCode});
  if (!channel) {
    ADD_FAILURE() << channel.error().message();
    co_return std::pair<ViewerResult, PageSaw>{};
  }
  auto [event_tx, event_rx] = runtime::BoundedQueue<ViewerEvent>::create(kViewerEventQueueCapacity);
  auto [command_tx, command_rx] =
      runtime::BoundedQueue<ViewerCommand>::create(kViewerCommandQueueCapacity);
  using namespace asio::experimental::awaitable_operators;
  // The two must run side by side: the session ends on a command from page(), and page() waits for
  // events from the session. The && completes when both have, and gives a tuple of their results.
  auto both =
      co_await (run_viewer(std::move(channel->writer), std::move(channel->reader), frame_buffer,
                           std::move(event_tx), std::move(command_rx), clock) &&
                page(std::move(event_rx), std::move(command_tx)));
  co_return std::pair<ViewerResult, PageSaw>(std::move(std::get<0>(both)),
                                             std::move(std::get<1>(both)));
}

TEST(ViewerThroughRelayTest, StreamsIntoTheImageAndClosesByViewer) {
  relay_testing::RelayProcess relay({.binary = QERNO_RELAY_BINARY, .quiet = true});
  ASSERT_FALSE(relay.address().empty()) << relay.first_line();
  const std::string address = relay.address();
  asio::io_context context;
  // Not advanced anywhere in this test, so no limit measured on this clock can run out during the
  // session.
  runtime::ManualClock clock;
  auto frame_buffer = std::make_shared<runtime::PoisonLock<codec::FrameBuffer>>();

  std::optional<std::tuple<HostSaw, std::pair<ViewerResult, PageSaw>>> result;
  // The lambda is kept in a named variable because its coroutine reaches the captures through the
  // closure, which must outlive it.
  auto scenario = [&]() -> asio::awaitable<void> {
    // Named: register_host keeps a reference to the key while it waits.
    const auto key = relay::DeviceSigningKey::generate();
    auto registration = co_await relay::register_host(address, key, std::nullopt);
    if (!registration) {
      ADD_FAILURE() << registration.error().message();
      co_return;
    }
    // Copied out first, as the registration is moved into scripted_host within the same expression
    // that needs the id.
    const std::uint32_t id = registration->host_id;
    using namespace asio::experimental::awaitable_operators;
    result.emplace(co_await (scripted_host(address, std::move(*registration)) &&
                             viewer_side(address, id, frame_buffer, clock)));
  };
  // Rethrowing carries an exception out of the running context at once; otherwise it would be lost
  // and the test would wait out its limit.
  asio::co_spawn(context, scenario(), [](const std::exception_ptr& e) {
    if (e) {
      std::rethrow_exception(e);
    }
  });
  runtime_testing::run_until(
      context, [&] { return result.has_value(); }, 60s);
  ASSERT_TRUE(result.has_value());
  auto& [host, viewer] = *result;
  auto& [ended, page_saw] = viewer;

  EXPECT_EQ(ended, ViewerResult(std::nullopt));
  // Comparing the whole list also shows what was not sent: a KeyframeRequest here would mean that
  // a frame could not be applied.
  const std::vector<PeerMessage> expected_records{proto::peer::Ack{1}, proto::peer::Ack{2},
                                                  proto::peer::Close{"closed by viewer"}};
  EXPECT_EQ(host.records, expected_records);
  EXPECT_TRUE(host.ended_cleanly);

  ASSERT_EQ(page_saw.events.size(), 4U);
  EXPECT_TRUE(page_saw.events[0].is<ViewerEvent::Info>());
  EXPECT_EQ(page_saw.events[1], (ViewerEvent{ViewerEvent::Permissions{true, false}}));
  const auto* key = page_saw.events[2].get_if<ViewerEvent::Frame>();
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(key->keyframe);
  const auto* delta = page_saw.events[3].get_if<ViewerEvent::Frame>();
  ASSERT_NE(delta, nullptr);
  EXPECT_FALSE(delta->keyframe);
  // One rectangle at 64,64 of 64 by 64 is the tile altered in changed_image().
  EXPECT_EQ(delta->rects, (std::vector<codec::Rect>{{64, 64, 64, 64}}));

  auto held = frame_buffer->lock();
  ASSERT_TRUE(held.has_value());
  // The shared image must equal the second picture in full: the changed tile from the delta and
  // the rest from the keyframe.
  const auto expected_image = changed_image();
  ASSERT_EQ((*held)->pixels.size(), expected_image.size());
  EXPECT_EQ(std::memcmp((*held)->pixels.data(), expected_image.data(), expected_image.size()), 0);
}

}  // namespace
}  // namespace qerno::peer
