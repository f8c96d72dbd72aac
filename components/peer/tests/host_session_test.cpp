// The host session end to end: a relay server on loopback, a host session
// with a scripted screen and a recording input sink, and a viewer that the
// test drives record by record. Every time limit runs on a ManualClock.
#include "qerno/peer/host_session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qerno/codec/frame_buffer.h"
#include "qerno/peer/viewer.h"
#include "qerno/peer_testing/channels.h"
#include "qerno/peer_testing/scripted_backends.h"
#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/relay/client.h"
#include "qerno/relay_server/server.h"
#include "qerno/runtime_testing/run.h"
#include "qerno/session/detail/spake2.h"
#include "qerno/session/password.h"
#include "qerno/session/sign_in.h"

namespace qerno::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using peer_testing::failing_factory;
using peer_testing::FakeScreen;
using peer_testing::InputLog;
using peer_testing::scripted_factory;
using proto::PeerMessage;
using runtime_testing::run_until;
using runtime_testing::settle;
using runtime_testing::start;
using runtime_testing::Started;

constexpr std::string_view kCode = "K7M2P9QX";
constexpr std::string_view kWrongCode = "22222222";
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::uint32_t kWidth = 200;  // 4 x 3 tiles, the last ones partial
constexpr std::uint32_t kHeight = 130;
// Tiles are 64 pixels a side. 200 pixels need 4 columns, the last 8 wide, and 130 need 3 rows, the
// last 2 high: 4 * 3 = 12.
constexpr std::size_t kTilesPerKeyframe = 12;

// Hashed on first use and then kept for the whole test program. The fixed salt makes the hash the
// same in each run.
const session::PasswordHash& stored_password() {
  static const session::PasswordHash hash = [] {
    std::array<std::uint8_t, session::kPasswordSaltBytes> salt{};
    salt.fill(7);
    return session::hash_with_salt(kPassword, salt);
  }();
  return hash;
}

// Takes the expected text from SessionEnd itself, so the tests do not hold a second copy of its
// wording.
std::string viewer_left(std::string_view reason) {
  return SessionEnd{SessionEnd::ViewerLeft{std::string(reason)}}.text();
}

// Relay server, host session and viewer share one io_context on the test's thread, so they move on
// only while a helper such as run_until() or settle() runs it. The session's time limits follow
// `clock`, which stands still until a test advances it; the relay has a real clock of its own.
class HostSessionTest : public testing::Test {
 protected:
  using ViewerChannel = std::expected<session::SecureChannel, session::SessionError>;

  void SetUp() override {
    relay_server::ServerConfig server_config;
    // Port 0 lets the system choose a free port. The address is therefore known only after
    // listen(), and `config->relay` is filled in at the end.
    server_config.endpoint = {asio::ip::address_v4::loopback(), 0};
    server.emplace(ctx.get_executor(), server_config, relay_clock);
    auto endpoint = server->listen();
    ASSERT_TRUE(endpoint.has_value());
    address = "127.0.0.1:" + std::to_string(endpoint->port());
    asio::co_spawn(ctx, server->run(), asio::detached);

    auto registered = start(ctx, relay::register_host(address, config->device_key, std::nullopt));
    ASSERT_TRUE(run_until(ctx, [&] { return registered.done(); }));
    ASSERT_TRUE(registered.value().has_value()) << registered.value().error().message();
    registration.emplace(std::move(*registered.value()));
    config->relay = address;
    config->name = "office";
  }

  void TearDown() override {
    // A test that failed while listings were held leaves a pool thread waiting in monitors(). It
    // is let go before anything else is taken down.
    screen->release_listings();
    viewer.reset();
    server->stop();
    settle(ctx);
  }

  // Sessions of one test get the same event queue, stop flag, end signal and attempt guard, so
  // wrong codes add up from one session to the next.
  HostSessionArgs args(proto::Ticket ticket) {
    BackendFactory factory =
        factory_override ? *factory_override : scripted_factory(screen, inputs, factory_calls);
    return HostSessionArgs{config,     factory, events_tx,     stop_rx,
                           end_signal, guard,   unattended_rx, registration->host_id,
                           ticket};
  }

  // A viewer reaches the host through the relay, the host session starts on
  // the relay's Incoming, and the viewer's side of the sign-in runs with
  // `secret` until it ends.
  void connect(session::Secret secret) {
    std::optional<relay::ReachedHost> pipe = reach();
    ASSERT_TRUE(pipe.has_value());
    auto signed_in =
        start(ctx, session::establish(runtime::make_tcp_transport(std::move(pipe->connection)),
                                      registration->host_id, pipe->ticket, std::move(secret)));
    ASSERT_TRUE(run_until(ctx, [&] { return signed_in.done(); }));
    viewer_result = std::move(signed_in.value());
    // Set only when the sign-in succeeds, and an earlier viewer is not cleared otherwise. Tests
    // that connect repeatedly therefore reset `viewer` between rounds.
    if (*viewer_result) {
      viewer.emplace(std::move(**viewer_result));
    }
  }

  // A viewer reaches the host through the relay and the host session starts
  // on the relay's Incoming: the viewer's end of the pipe.
  std::optional<relay::ReachedHost> reach() {
    // Started here but awaited only further down: the host session has to be started with the
    // announced ticket first, as it is the session that joins the viewer through the relay.
    auto reached = start(ctx, relay::reach_host(address, registration->host_id));
    auto incoming = start(ctx, relay::receive_from_relay(registration->connection));
    EXPECT_TRUE(run_until(ctx, [&] { return incoming.done(); }));
    const proto::from_relay::Incoming* announced = nullptr;
    if (incoming.done() && incoming.value()) {
      announced = std::get_if<proto::from_relay::Incoming>(&*incoming.value());
    }
    if (announced == nullptr) {
      ADD_FAILURE() << "no Incoming";
      return std::nullopt;
    }
    // Replaces the previous session and its result, so a reference taken from outcome() must not
    // be used past this point.
    host.emplace(start(ctx, run_host_session(args(announced->ticket), env())));
    EXPECT_TRUE(run_until(ctx, [&] { return reached.done(); }));
    if (!reached.done() || !reached.value()) {
      ADD_FAILURE() << "the viewer did not reach the host";
      return std::nullopt;
    }
    return std::move(*reached.value());
  }

  HostSessionEnv env() {
    HostSessionEnv made{clock, pool};
    if (encode_threads) {
      made.encode_threads = *encode_threads;
    }
    return made;
  }

  HostEvent next_event() {
    auto event = start(ctx, events_rx.receive());
    EXPECT_TRUE(run_until(ctx, [&] { return event.done(); }));
    if (!event.done() || !event.value()) {
      ADD_FAILURE() << "no host event";
      // No test waits for an Offline, so after this failure the caller's check of the event's kind
      // fails as well.
      return HostEvent{HostEvent::Offline{"none"}};
    }
    return std::move(*event.value());
  }

  // Code sign-in, approved, up to the first keyframe.
  proto::EncodedFrame admit() {
    connect(session::secret::PairingCode{std::string(kCode)});
    EXPECT_TRUE(viewer.has_value());
    HostEvent ask = next_event();
    EXPECT_TRUE(ask.is<HostEvent::Ask>());
    if (auto* asked = ask.get_if<HostEvent::Ask>()) {
      asked->responder.send(true);
    }
    EXPECT_TRUE(next_event().is<HostEvent::Started>());
    // The order is fixed: Info, Permissions, then the first frame. That frame is returned without
    // an Ack, so it still takes one of the two places for unacknowledged frames until the test
    // sends one.
    EXPECT_TRUE(std::holds_alternative<proto::peer::Info>(receive()));
    EXPECT_TRUE(std::holds_alternative<proto::peer::Permissions>(receive()));
    return expect<proto::peer::Frame>().frame;
  }

  PeerMessage receive() {
    if (!viewer) {
      ADD_FAILURE() << "no viewer";
      return proto::peer::Close{"no viewer"};
    }
    auto record = start(ctx, viewer->reader.receive_record());
    EXPECT_TRUE(run_until(ctx, [&] { return record.done(); })) << "no record";
    // Three things can be missing: a finished read, a read without an error, and a record rather
    // than the end of the stream. The Close returned instead has a reason that no test expects.
    if (!record.done() || !record.value() || !*record.value()) {
      ADD_FAILURE() << "the viewer's records ended";
      return proto::peer::Close{"ended"};
    }
    return std::move(**record.value());
  }

  // Takes the next record whatever it is. One of another type is used up and reported by its place
  // in the variant, and a default T lets the test carry on.
  template <class T>
  T expect() {
    PeerMessage message = receive();
    T* wanted = std::get_if<T>(&message);
    EXPECT_NE(wanted, nullptr) << "another message, index " << message.index();
    return wanted != nullptr ? std::move(*wanted) : T{};
  }

  void stall_a_send();

  void send(PeerMessage message) {
    auto sent =
        start(ctx, [](session::ChannelWriter& writer, PeerMessage m) -> asio::awaitable<bool> {
          co_return (co_await writer.send_record(m)).has_value();
        }(viewer->writer, std::move(message)));
    ASSERT_TRUE(run_until(ctx, [&] { return sent.done(); }));
    EXPECT_TRUE(sent.value());
  }

  // A request the host answers at once: everything the host sent before
  // handling it arrives first.
  void round_trip() {
    // Elevated is refused as Unsupported without asking the user, which makes it a marker in the
    // stream. As the next record must be the answer, this also fails when a frame or another
    // message was sent before it.
    send(proto::peer::RequestPermission{proto::PermissionKind::Elevated});
    EXPECT_EQ(expect<proto::peer::PermissionAnswer>(),
              (proto::peer::PermissionAnswer{proto::PermissionKind::Elevated, false,
                                             proto::Refusal::Unsupported}));
  }

  SessionOutcome& outcome() {
    if (!run_until(ctx, [&] { return host->done(); })) {
      ADD_FAILURE() << "the session did not end";
      // Static because a reference is returned; it is filled in afresh on each failure.
      static SessionOutcome none;
      none = SessionOutcome{{}, "the session did not end"};
      return none;
    }
    return host->value();
  }

  // Waits (in real time, as a guard) until `count` sleeps wait on the clock.
  void wait_for_sleepers(std::size_t count) {
    // A sleep that starts after the clock has moved gets its full length from then on. Tests that
    // step exactly up to a limit therefore call this first, so that the sleep is already waiting.
    ASSERT_TRUE(run_until(ctx, [&] { return clock.sleepers() >= count; }));
  }

  void advance(runtime::Clock::duration by) {
    // Running the context afterwards lets the session act on what fell due before the test checks
    // anything.
    clock.advance(by);
    settle(ctx);
  }

  // Both clocks are declared before `ctx`, so they are destroyed after it and outlive the
  // coroutines still pending in it.
  runtime::ManualClock clock;
  runtime::SystemClock relay_clock;
  asio::io_context ctx;
  runtime::BlockingPool pool{2};
  std::optional<relay_server::RelayServer> server;
  std::string address;
  std::optional<relay::Registration> registration;

  // The two empty texts are filled in by SetUp(). By default the host captures 20 times a second,
  // one tick each 50 ms, grants control and asks before it admits a code sign-in.
  std::shared_ptr<HostConfig> config = std::make_shared<HostConfig>(
      HostConfig{"", "", 20, false, relay::DeviceSigningKey::generate(), true});
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>(kWidth, kHeight);
  std::shared_ptr<InputLog> inputs = std::make_shared<InputLog>();
  std::shared_ptr<std::size_t> factory_calls = std::make_shared<std::size_t>(0);

  std::pair<HostEventSender, HostEventReceiver> events =
      runtime::BoundedQueue<HostEvent>::create(kHostEventQueueCapacity);
  // References into the pair: moving from `events_tx` takes the sender out of `events` itself,
  // which one test uses to drop it.
  HostEventSender& events_tx = events.first;
  HostEventReceiver& events_rx = events.second;
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop =
      runtime::Watch<bool>::create(false);
  runtime::WatchSender<bool>& stop_tx = stop.first;
  runtime::WatchReceiver<bool>& stop_rx = stop.second;
  runtime::WakeSignal end_signal;
  SharedAttemptGuard guard = make_attempt_guard(std::string(kCode));
  std::pair<runtime::WatchSender<std::optional<session::PasswordHash>>, UnattendedReceiver>
      unattended = runtime::Watch<std::optional<session::PasswordHash>>::create(std::nullopt);
  UnattendedReceiver& unattended_rx = unattended.second;

  // Replaces this computer's number of encoding threads.
  std::optional<unsigned> encode_threads;
  // Replaces the scripted factory for the sessions that follow.
  std::optional<BackendFactory> factory_override;
  std::optional<Started<SessionOutcome>> host;
  std::optional<ViewerChannel> viewer_result;
  std::optional<session::SecureChannel> viewer;
};

TEST_F(HostSessionTest, ApprovedCodeSignInStreamsAKeyframeThenOnlyChangedTiles) {
  connect(session::secret::PairingCode{std::string(kCode)});
  ASSERT_TRUE(viewer.has_value());
  HostEvent ask = next_event();
  ASSERT_TRUE(ask.is<HostEvent::Ask>());
  ask.get_if<HostEvent::Ask>()->responder.send(true);
  HostEvent started = next_event();
  ASSERT_TRUE(started.is<HostEvent::Started>());
  EXPECT_FALSE(started.get_if<HostEvent::Started>()->password);

  const auto info = expect<proto::peer::Info>();
#ifdef _WIN32
  constexpr std::string_view kOs = "windows";
#else
  constexpr std::string_view kOs = "linux";
#endif
  EXPECT_EQ(info.info, (proto::HostInfo{
                           "office", std::string(kOs), {{"screen-0", kWidth, kHeight, true}}, 0}));
  EXPECT_EQ(expect<proto::peer::Permissions>(), (proto::peer::Permissions{true, false}));
  const auto keyframe = expect<proto::peer::Frame>().frame;
  EXPECT_TRUE(keyframe.keyframe);
  EXPECT_EQ(keyframe.seq, 1u);
  EXPECT_EQ(keyframe.tiles.size(), kTilesPerKeyframe);

  send(proto::peer::Ack{1});
  // 70 / 64 is 1 in both directions, so this pixel lies in the tile at (64, 64), and that one tile
  // out of twelve makes up the delta.
  screen->paint(0, 70, 70);
  advance(capture_period(config->fps));
  const auto delta = expect<proto::peer::Frame>().frame;
  EXPECT_FALSE(delta.keyframe);
  EXPECT_EQ(delta.seq, 2u);
  ASSERT_EQ(delta.tiles.size(), 1u);
  EXPECT_EQ(delta.tiles[0].x, 64u);
  EXPECT_EQ(delta.tiles[0].y, 64u);

  send(proto::peer::Close{"closed by viewer"});
  EXPECT_EQ(outcome().ended, viewer_left("closed by viewer"));
  EXPECT_TRUE(outcome().events.empty());
  EXPECT_EQ(*factory_calls, 1u);
}

// Frames whose tiles are compressed on several threads, the keyframe and a
// delta of scattered tiles, rebuild exactly the screen that was captured.
TEST_F(HostSessionTest, FramesEncodedOnSeveralThreadsRebuildTheCapturedScreen) {
  constexpr std::uint32_t kWide = 640;  // 10 x 8 tiles: enough to share out
  constexpr std::uint32_t kHigh = 480;
  screen = std::make_shared<FakeScreen>(kWide, kHigh);
  // Each tile unlike the others: a tile compressed into another's place
  // shows.
  for (std::uint32_t tile = 0; tile < 80; ++tile) {
    // Tile 27, for example, is painted at x = 7 * 64 + 5 = 453 and y = 2 * 64 + 1 = 129. The
    // offsets repeat only after 11 * 13 = 143 tiles and the colours after 127, so among 80 tiles
    // no two are alike.
    screen->paint(0, tile % 10 * 64 + tile % 11, tile / 10 * 64 + tile % 13);
  }
  // Must be set before admit(), because env() reads it when the session starts.
  encode_threads = 4;
  codec::FrameBuffer image;
  const auto shows_the_screen = [&] {
    auto captured = screen->capture(0);
    // Sizes are compared first, since std::equal() reads as many bytes from the image as the
    // capture has.
    return captured.has_value() && image.pixels.size() == captured->pixels.size() &&
           std::equal(captured->pixels.begin(), captured->pixels.end(), image.pixels.begin());
  };

  const auto keyframe = admit();
  EXPECT_TRUE(keyframe.keyframe);
  EXPECT_EQ(keyframe.tiles.size(), 80u);
  ASSERT_TRUE(codec::apply_frame(image, keyframe).has_value());
  EXPECT_TRUE(shows_the_screen());

  send(proto::peer::Ack{1});
  // One pixel in each of 40 tiles, every other tile of the grid.
  for (std::uint32_t tile = 0; tile < 80; tile += 2) {
    // Even numbers in rows of ten are the even columns: 5 tiles in each of 8 rows, 40 in all. Row
    // offset 20 stays inside the last row, which is only 32 pixels high.
    screen->paint(0, tile % 10 * 64 + 40, tile / 10 * 64 + 20);
  }
  advance(capture_period(config->fps));
  const auto delta = expect<proto::peer::Frame>().frame;
  EXPECT_FALSE(delta.keyframe);
  EXPECT_EQ(delta.tiles.size(), 40u);
  ASSERT_TRUE(codec::apply_frame(image, delta).has_value());
  EXPECT_TRUE(shows_the_screen());

  send(proto::peer::Close{"closed by viewer"});
  EXPECT_EQ(outcome().ended, viewer_left("closed by viewer"));
}

TEST_F(HostSessionTest, RefusedOrUnansweredApprovalDeclinesWithoutMakingBackends) {
  enum class Answer { no, silence, dropped };
  for (const Answer answer : {Answer::no, Answer::silence, Answer::dropped}) {
    SCOPED_TRACE(static_cast<int>(answer));
    connect(session::secret::PairingCode{std::string(kCode)});
    ASSERT_TRUE(viewer.has_value());
    HostEvent ask = next_event();
    ASSERT_TRUE(ask.is<HostEvent::Ask>());
    // Moved out of the event so that the test decides when it is destroyed; dropping it unanswered
    // must count as a refusal.
    std::optional<Responder> responder(std::move(ask.get_if<HostEvent::Ask>()->responder));
    if (answer == Answer::no) {
      responder->send(false);
    } else if (answer == Answer::dropped) {
      responder.reset();
    } else {
      wait_for_sleepers(1);
      // The last millisecond is advanced separately, which proves that the session is still
      // waiting just before the limit and gives up at it.
      advance(kApprovalLimit - 1ms);
      EXPECT_FALSE(host->done());
      advance(1ms);
    }
    EXPECT_EQ(expect<proto::peer::Close>().reason, "declined by host");
    EXPECT_EQ(outcome().ended, "declined");
    // The counter is shared by the three rounds, so zero here means that no round so far has
    // opened the screen.
    EXPECT_EQ(*factory_calls, 0u);
    viewer.reset();
  }
}

TEST_F(HostSessionTest, PasswordSignInIsAdmittedWithoutAsking) {
  // Sessions read the password from this watch, which starts out empty. It has to be there before
  // the viewer connects.
  unattended.first.send(std::optional<session::PasswordHash>(std::in_place, stored_password()));
  connect(session::secret::Typed{std::string(kPassword)});
  ASSERT_TRUE(viewer.has_value());
  HostEvent started = next_event();
  // The first event is already Started, so no Ask went out.
  ASSERT_TRUE(started.is<HostEvent::Started>());
  EXPECT_TRUE(started.get_if<HostEvent::Started>()->password);
  EXPECT_EQ(expect<proto::peer::Info>().info.name, "office");
}

TEST_F(HostSessionTest, PasswordSignInWithoutAPasswordIsRefusedQuietly) {
  connect(session::secret::Typed{std::string(kPassword)});
  EXPECT_FALSE(viewer.has_value());
  // Unlike a wrong code, this attempt leaves no WrongCode event. `ended` stays empty because the
  // sign-in itself failed.
  EXPECT_TRUE(outcome().events.empty());
  EXPECT_FALSE(outcome().ended.has_value());
}

TEST_F(HostSessionTest, ThreeWrongCodesMakeANewCodeThatThenSignsIn) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    connect(session::secret::PairingCode{std::string(kWrongCode)});
    EXPECT_FALSE(viewer.has_value());
    SessionOutcome& done = outcome();
    EXPECT_FALSE(done.ended.has_value());
    // The guard counts across the three sessions. The first two report WrongCode alone; the third
    // adds a Code event with the replacement, which is read below.
    ASSERT_EQ(done.events.size(), attempt < 3 ? 1u : 2u);
    EXPECT_TRUE(done.events[0].is<HostEvent::WrongCode>());
  }
  const auto* code = host->value().events[1].get_if<HostEvent::Code>();
  ASSERT_NE(code, nullptr);
  std::string current;
  {
    // Held only while the code is copied, as the session that signs in next works with the same
    // guard.
    auto held = guard->lock();
    ASSERT_TRUE(held.has_value());
    current = (*held)->current_code;
  }
  EXPECT_EQ(code->code, current);
  EXPECT_NE(current, kCode);

  connect(session::secret::PairingCode{current});
  ASSERT_TRUE(viewer.has_value());
  // Being asked for approval shows that the new code was accepted.
  EXPECT_TRUE(next_event().is<HostEvent::Ask>());
}

TEST_F(HostSessionTest, NeverMoreThanTwoFramesWaitForAnAck) {
  // Now each capture produces a frame, so the limit on unacknowledged frames is the only thing
  // left that can stop the stream.
  screen->change_on_every_capture(true);
  EXPECT_EQ(admit().seq, 1u);
  advance(capture_period(config->fps));
  EXPECT_EQ(expect<proto::peer::Frame>().frame.seq, 2u);
  // Frames 1 and 2 are both unacknowledged. The ticks that pass must not even capture, hence the
  // count of 2 below, and round_trip() would stumble over a third frame.
  for (int tick = 0; tick < 5; ++tick) {
    advance(capture_period(config->fps));
  }
  round_trip();
  round_trip();
  EXPECT_EQ(screen->captures(), 2u);

  // The tick that fell due meanwhile is taken as soon as the Ack frees room.
  send(proto::peer::Ack{1});
  EXPECT_EQ(expect<proto::peer::Frame>().frame.seq, 3u);
}

TEST_F(HostSessionTest, InputIsAppliedOnlyOnceControlIsGranted) {
  config->view_only = true;
  connect(session::secret::PairingCode{std::string(kCode)});
  ASSERT_TRUE(viewer.has_value());
  next_event().get_if<HostEvent::Ask>()->responder.send(true);
  EXPECT_TRUE(next_event().is<HostEvent::Started>());
  expect<proto::peer::Info>();
  EXPECT_EQ(expect<proto::peer::Permissions>(), (proto::peer::Permissions{false, false}));
  expect<proto::peer::Frame>();

  const proto::InputEvent move = proto::MoveInput{100, 200};
  send(proto::peer::Input{move});
  // Waits until the host has dealt with the input, so an empty log means that it was ignored
  // rather than still on its way.
  round_trip();
  EXPECT_TRUE(inputs->all().empty());

  send(proto::peer::RequestPermission{proto::PermissionKind::Control});
  HostEvent ask = next_event();
  auto* permission = ask.get_if<HostEvent::AskPermission>();
  ASSERT_NE(permission, nullptr);
  EXPECT_EQ(permission->permission, proto::PermissionKind::Control);
  permission->responder.send(true);
  // The answer to the request comes first, then the new Permissions. The first false became true;
  // the second, for elevation, stays as it was.
  EXPECT_EQ(expect<proto::peer::PermissionAnswer>(),
            (proto::peer::PermissionAnswer{proto::PermissionKind::Control, true, std::nullopt}));
  EXPECT_EQ(expect<proto::peer::Permissions>(), (proto::peer::Permissions{true, false}));

  send(proto::peer::Input{move});
  round_trip();
  const auto applied = inputs->all();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].event, move);
  // The sink gets the bounds of the shared monitor with each event. Monitor 0 starts at the
  // origin.
  EXPECT_EQ(applied[0].bounds, (capture::MonitorBounds{0, 0, kWidth, kHeight}));

  // Held control is confirmed at once.
  send(proto::peer::RequestPermission{proto::PermissionKind::Control});
  // The answer arrives though nobody responds to a question here, so the host did not wait for
  // one.
  EXPECT_EQ(expect<proto::peer::PermissionAnswer>(),
            (proto::peer::PermissionAnswer{proto::PermissionKind::Control, true, std::nullopt}));
}

TEST_F(HostSessionTest, ControlRequestAnsweredNoOrNotAtAllIsDeclined) {
  enum class Answer { no, silence };
  for (const Answer answer : {Answer::no, Answer::silence}) {
    SCOPED_TRACE(static_cast<int>(answer));
    config->view_only = true;
    admit();
    send(proto::peer::RequestPermission{proto::PermissionKind::Control});
    HostEvent ask = next_event();
    auto* permission = ask.get_if<HostEvent::AskPermission>();
    ASSERT_NE(permission, nullptr);
    if (answer == Answer::no) {
      permission->responder.send(false);
    } else {
      // A second request while the first waits.
      send(proto::peer::RequestPermission{proto::PermissionKind::Control});
      // The second request is refused at once as Pending, and the first question stays open.
      EXPECT_EQ(expect<proto::peer::PermissionAnswer>(),
                (proto::peer::PermissionAnswer{proto::PermissionKind::Control, false,
                                               proto::Refusal::Pending}));
      advance(kPermissionAnswerLimit - 1ms);
      // One millisecond before the limit the marker's answer must be the next record, so no
      // Declined has been sent yet.
      round_trip();
      advance(1ms);
    }
    EXPECT_EQ(expect<proto::peer::PermissionAnswer>(),
              (proto::peer::PermissionAnswer{proto::PermissionKind::Control, false,
                                             proto::Refusal::Declined}));
    round_trip();  // and no Permissions in between
    send(proto::peer::Close{"closed by viewer"});
    EXPECT_EQ(outcome().ended, viewer_left("closed by viewer"));
    // connect() puts a new viewer here only on success, so the old one is cleared before the next
    // round.
    viewer.reset();
  }
}

TEST_F(HostSessionTest, EndSignalStopsTheAdmittedSessionButNotOneStillBeingAdmitted) {
  connect(session::secret::PairingCode{std::string(kCode)});
  ASSERT_TRUE(viewer.has_value());
  HostEvent ask = next_event();
  ASSERT_TRUE(ask.is<HostEvent::Ask>());
  end_signal.notify();  // before admission: meant for no session
  ask.get_if<HostEvent::Ask>()->responder.send(true);
  EXPECT_TRUE(next_event().is<HostEvent::Started>());
  expect<proto::peer::Info>();
  expect<proto::peer::Permissions>();
  // Reading as far as the first frame proves that the early signal was not kept for later: it
  // would have closed the session right after Started.
  expect<proto::peer::Frame>();

  end_signal.notify();
  EXPECT_EQ(expect<proto::peer::Close>().reason, "stopped by host");
  EXPECT_EQ(outcome().ended, "Stopped");
}

TEST_F(HostSessionTest, StopDuringAdmissionNeverDescribesOrCaptures) {
  // Sharing stops while the screen source is being made.
  auto make = scripted_factory(screen, inputs, factory_calls);
  auto& stopper = stop_tx;
  // Without the question the session goes from the sign-in straight to the factory, where the stop
  // is raised.
  config->require_approval = false;
  auto factory = [make, &stopper]() {
    stopper.send(true);
    return make();
  };
  factory_override = factory;
  connect(session::secret::PairingCode{std::string(kCode)});
  ASSERT_TRUE(viewer.has_value());

  // Started is still reported although the stop is already set. The viewer's next record is the
  // Close, with no Info before it.
  EXPECT_TRUE(next_event().is<HostEvent::Started>());
  EXPECT_EQ(expect<proto::peer::Close>().reason, "stopped by host");
  EXPECT_EQ(outcome().ended, "Stopped");
  EXPECT_EQ(screen->listings(), 0u);
  EXPECT_EQ(screen->captures(), 0u);
}

TEST_F(HostSessionTest, StopDuringAMonitorChangeStillTellsTheViewer) {
  // stop or end_signal arrives while the select job runs: the pass sends no
  // Info but the Close the viewer is owed.
  enum class Cause { stop_sharing, end_session };
  for (const Cause cause : {Cause::stop_sharing, Cause::end_session}) {
    SCOPED_TRACE(static_cast<int>(cause));
    // The first round leaves the flag set, and a session started with it would stop during
    // admission.
    stop_tx.send(false);
    admit();
    // Held only after admit(), because admission lists the monitors for its Info and would hang.
    screen->hold_listings();
    send(proto::peer::SelectMonitor{0});
    // Makes sure that the select job is inside the listing on its pool thread; otherwise the stop
    // could be noticed before the job has begun.
    ASSERT_TRUE(run_until(ctx, [&] { return screen->held_listings() == 1; }));
    if (cause == Cause::stop_sharing) {
      stop_tx.send(true);
    } else {
      end_signal.notify();
    }
    screen->release_listings();
    // The very next record is the Close, so the finished listing was not sent as an Info.
    EXPECT_EQ(expect<proto::peer::Close>().reason, "stopped by host");
    EXPECT_EQ(outcome().ended, "Stopped");
    viewer.reset();
  }
}

TEST_F(HostSessionTest, ApprovalAfterStopIsARefusal) {
  connect(session::secret::PairingCode{std::string(kCode)});
  ASSERT_TRUE(viewer.has_value());
  HostEvent ask = next_event();
  ASSERT_TRUE(ask.is<HostEvent::Ask>());
  // The context does not run between this line and the approval, so the session finds both
  // waiting, and the stop has to win.
  stop_tx.send(true);
  ask.get_if<HostEvent::Ask>()->responder.send(true);
  EXPECT_EQ(expect<proto::peer::Close>().reason, "declined by host");
  EXPECT_EQ(outcome().ended, "declined");
  EXPECT_EQ(*factory_calls, 0u);
  EXPECT_EQ(screen->listings(), 0u);
}

TEST_F(HostSessionTest, JoiningARelayThatNeverAnswersEndsAfterTheLimit) {
  // Accepts the connection but neither reads nor writes, so the join hangs after a good connect.
  // No viewer is involved, which is why the session is started directly with an empty ticket.
  asio::ip::tcp::acceptor silent(ctx, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket accepted(ctx);
  bool connected = false;
  silent.async_accept(accepted, [&](boost::system::error_code) { connected = true; });
  config->relay = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  host.emplace(start(ctx, run_host_session(args(proto::Ticket{}), env())));
  ASSERT_TRUE(run_until(ctx, [&] { return connected; }));
  wait_for_sleepers(1);
  advance(kJoinLimit - 1ms);
  EXPECT_FALSE(host->done());
  advance(1ms);
  // Nobody had reached the host, so there is neither an event nor a reason to report.
  EXPECT_TRUE(outcome().events.empty());
  EXPECT_FALSE(outcome().ended.has_value());
}

TEST_F(HostSessionTest, ASendThatStallsEndsAsAClosedConnection) {
  // Noise does not compress: a few 1080p keyframes fill every buffer between
  // the host and a viewer that never reads.
  screen->resize(0, 1920, 1080);
  // One such frame is 1920 * 1080 * 4 = 8,294,400 bytes before compression, and noise stays near
  // that size.
  screen->fill_noise(0, 7);
  connect(session::secret::PairingCode{std::string(kCode)});
  ASSERT_TRUE(viewer.has_value());
  next_event().get_if<HostEvent::Ask>()->responder.send(true);
  EXPECT_TRUE(next_event().is<HostEvent::Started>());
  for (int round = 0; round < 40 && !host->done(); ++round) {
    // An Ack of the highest number frees the room for frames whatever their sequence, and the
    // KeyframeRequest asks for a whole frame where an unchanged screen would send nothing.
    send(proto::peer::Ack{std::numeric_limits<std::uint64_t>::max()});
    send(proto::peer::KeyframeRequest{});
    // A send that has already gone into the buffers does not feel this step; the first one that
    // cannot finish has used up its limit. The real 300 ms give the next frame time to be encoded
    // and sent.
    clock.advance(kRecordSendLimit);
    run_until(
        ctx, [&] { return host->done(); }, 300ms);
  }
  // The viewer gets the blame in the same words as for a connection that broke.
  EXPECT_EQ(outcome().ended, viewer_left("connection closed"));
}

// Keyframes of noise until every buffer up to a viewer that does not read
// is full and the host's send waits.
void HostSessionTest::stall_a_send() {
  // Called before the viewer connects, so that the first keyframe is already a large one.
  screen->resize(0, 1920, 1080);
  screen->fill_noise(0, 11);
  connect(session::secret::PairingCode{std::string(kCode)});
  ASSERT_TRUE(viewer.has_value());
  next_event().get_if<HostEvent::Ask>()->responder.send(true);
  EXPECT_TRUE(next_event().is<HostEvent::Started>());
  for (int round = 0; round < 6; ++round) {
    send(proto::peer::Ack{std::numeric_limits<std::uint64_t>::max()});
    send(proto::peer::KeyframeRequest{});
    // Passes a tick of 50 ms in each round, yet comes to just 600 ms in all. The session must not
    // give up over the stalled send meanwhile, as the last check confirms.
    clock.advance(100ms);
    // The condition never holds, so the context simply runs for 100 ms of real time while the
    // frames are encoded and fill the buffers.
    run_until(
        ctx, [] { return false; }, 100ms);
  }
  ASSERT_FALSE(host->done());
}

TEST_F(HostSessionTest, EndingTheSessionDuringASlowSendStillTellsTheViewer) {
  // The viewer reads slowly (here: only after the host has ended the
  // session), so a large frame is still on its way when the user ends the
  // session. The frame may finish; the viewer must then read why the
  // session ended rather than a connection cut off.
  stall_a_send();
  end_signal.notify();
  run_until(
      ctx, [] { return false; }, 100ms);
  std::string reason;
  // Frames sent before the end come out first, so records are read until the Close turns up, with
  // a bound in case it never does.
  for (int i = 0; i < 16 && reason.empty(); ++i) {
    PeerMessage message = receive();
    if (auto* close = std::get_if<proto::peer::Close>(&message)) {
      reason = close->reason;
    }
  }
  EXPECT_EQ(reason, "stopped by host");
  EXPECT_EQ(outcome().ended, "Stopped");
}

TEST_F(HostSessionTest, ASendStillStuckAMomentAfterTheEndIsCutOff) {
  stall_a_send();
  // Nothing is read from here on, so the frame in flight cannot finish and the Close cannot follow
  // it.
  stop_tx.send(true);
  run_until(
      ctx, [] { return false; }, 100ms);
  // Only real time has passed; the manual clock has not moved, so the session still waits for its
  // send. Moving the clock by the final limit ends it.
  EXPECT_FALSE(host->done());
  clock.advance(kFinalCloseSendLimit);
  EXPECT_TRUE(run_until(ctx, [&] { return host->done(); }));
  // The reason remains the stop, although the connection had to be cut off.
  EXPECT_EQ(outcome().ended, "Stopped");
}

TEST_F(HostSessionTest, ViewerThatStallsAfterLearningTheAnswerCountsAsAWrongCode) {
  std::optional<relay::ReachedHost> reached_pipe = reach();
  ASSERT_TRUE(reached_pipe.has_value());
  relay::ReachedHost& pipe = *reached_pipe;

  // The viewer's side by hand: hello, key exchange, the host's Confirm read,
  // then silence.
  const std::string code(kCode);
  // Built from the mode, the host's id and the ticket, as on the host's side. With another value
  // the two sides would not arrive at the same key.
  const auto identity =
      session::spake_identity(session::PairingMode::Code, registration->host_id, pipe.ticket);
  auto side = session::detail::Spake2::start(
      std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()), identity,
      session::os_random);
  ASSERT_TRUE(side.has_value());
  auto hello =
      proto::encode_message(proto::SignInHello{proto::SIGN_IN_VERSION, session::PairingMode::Code});
  ASSERT_TRUE(hello.has_value());
  // An owned copy, which the coroutine below takes over as a parameter.
  std::vector<std::uint8_t> message(side->message().begin(), side->message().end());
  auto talk =
      start(ctx,
            [](asio::ip::tcp::socket& socket, std::vector<std::uint8_t> hello_frame,
               std::vector<std::uint8_t> spake) -> asio::awaitable<int> {
              if (!co_await proto::write_frame(socket, hello_frame) ||
                  !co_await proto::write_frame(socket, spake)) {
                co_return 0;
              }
              int frames = 0;
              for (int i = 0; i < 2; ++i) {  // the host's key-exchange message and its Confirm
                auto frame = co_await proto::read_frame(socket);
                if (frame && *frame) {
                  ++frames;
                }
              }
              co_return frames;
            }(pipe.connection, *hello, message));
  ASSERT_TRUE(run_until(ctx, [&] { return talk.done(); }));
  // With the Confirm in hand a viewer can tell whether its code was right. Leaving now must
  // therefore cost an attempt, or codes could be tried for free; here the code was even the right
  // one, and it still counts.
  ASSERT_EQ(talk.value(), 2);

  wait_for_sleepers(1);
  advance(kSignInLimit);
  SessionOutcome& done = outcome();
  ASSERT_EQ(done.events.size(), 1u);
  EXPECT_TRUE(done.events[0].is<HostEvent::WrongCode>());
  EXPECT_FALSE(done.ended.has_value());
}

TEST_F(HostSessionTest, AViewerRecordOver64KiBEndsTheSession) {
  admit();
  // 70000 characters are more than the 65536 bytes allowed for a record from the viewer.
  send(proto::peer::Input{proto::TextInput{std::string(70000, 'a')}});
  const std::optional<std::string>& ended = outcome().ended;
  ASSERT_TRUE(ended.has_value());
  // The message is longer than its text by some framing, so just the words around the number are
  // compared.
  EXPECT_TRUE(ended->starts_with("frame of ")) << *ended;
  EXPECT_TRUE(ended->ends_with(" bytes is over the 65536 byte limit")) << *ended;
  EXPECT_TRUE(inputs->all().empty());
}

TEST_F(HostSessionTest, AMonitorThatGoesAwayIsReplacedByMonitorZero) {
  screen->add_monitor("screen-1", 96, 64);
  admit();
  send(proto::peer::Ack{1});
  send(proto::peer::SelectMonitor{1});
  const auto selected = expect<proto::peer::Info>().info;
  EXPECT_EQ(selected.shared, 1u);
  EXPECT_EQ(selected.monitors.size(), 2u);

  // Leaves one monitor, so index 1, still shared, no longer exists.
  screen->remove_monitor(1);
  // This tick's capture meets NoMonitor: it yields a new Info about monitor 0 and no frame. The
  // picture follows on the next tick, as a keyframe, since the viewer's image belonged to the
  // other monitor.
  advance(capture_period(config->fps));
  const auto fallen_back = expect<proto::peer::Info>().info;
  EXPECT_EQ(fallen_back.shared, 0u);
  EXPECT_EQ(fallen_back.monitors.size(), 1u);
  advance(capture_period(config->fps));
  const auto keyframe = expect<proto::peer::Frame>().frame;
  EXPECT_TRUE(keyframe.keyframe);
  EXPECT_EQ(keyframe.width, kWidth);
  EXPECT_EQ(keyframe.height, kHeight);
}

TEST_F(HostSessionTest, AResizedMonitorIsDescribedAgainAndInputFollowsIt) {
  admit();
  send(proto::peer::Ack{1});
  screen->resize(0, 320, 200);
  advance(capture_period(config->fps));
  // Here the frame in the new size comes before the Info, the reverse of the fallback to another
  // monitor.
  const auto keyframe = expect<proto::peer::Frame>().frame;
  EXPECT_EQ(keyframe.width, 320u);
  const auto info = expect<proto::peer::Info>().info;
  ASSERT_EQ(info.monitors.size(), 1u);
  EXPECT_EQ(info.monitors[0].width, 320u);

  const proto::InputEvent move = proto::MoveInput{1, 2};
  send(proto::peer::Input{move});
  round_trip();
  const auto applied = inputs->all();
  ASSERT_EQ(applied.size(), 1u);
  // Input that follows is applied with the new size, not with the one known at admission.
  EXPECT_EQ(applied[0].bounds, (capture::MonitorBounds{0, 0, 320, 200}));
}

TEST_F(HostSessionTest, NoPermissionQuestionOutlivesTheSession) {
  // A full host-event queue holds the forwarder's question back.
  for (std::size_t i = 0; i + 1 < kHostEventQueueCapacity; ++i) {
    ASSERT_TRUE(events_tx.try_send(HostEvent{HostEvent::Online{1}}).has_value());
  }
  config->require_approval = false;
  config->view_only = true;
  connect(session::secret::PairingCode{std::string(kCode)});
  ASSERT_TRUE(viewer.has_value());
  expect<proto::peer::Info>();
  expect<proto::peer::Permissions>();
  expect<proto::peer::Frame>();
  send(proto::peer::RequestPermission{proto::PermissionKind::Control});
  // The host has taken the request by now, but the queue is full, so its question cannot have
  // entered.
  round_trip();
  send(proto::peer::Close{"closed by viewer"});
  EXPECT_EQ(outcome().ended, viewer_left("closed by viewer"));

  std::size_t taken = 0;
  // Emptying the queue makes room into which a question left over from the session could still
  // slip.
  while (events_rx.try_receive().has_value()) {
    ++taken;
  }
  EXPECT_EQ(taken, kHostEventQueueCapacity);  // the 15 and Started
  { HostEventSender dropped = std::move(events_tx); }
  // With the test's own sender dropped, this ends without an event only if the session left no
  // sender behind.
  auto last = start(ctx, events_rx.receive());
  ASSERT_TRUE(run_until(ctx, [&] { return last.done(); }));
  EXPECT_FALSE(last.value().has_value()) << "an event came after the session ended";
}

TEST_F(HostSessionTest, AViewerThatSaysNothingIsDroppedAfterTheSignInLimitUncounted) {
  // Kept open to the end of the test, so it is the time limit that ends the session and not a
  // closed connection.
  std::optional<relay::ReachedHost> pipe = reach();
  ASSERT_TRUE(pipe.has_value());
  // The join's time limit and the sign-in's look alike on the clock: move
  // time on until the session has given up.
  for (int step = 0; step < 3 && !host->done(); ++step) {
    wait_for_sleepers(1);
    advance(kSignInLimit);
    run_until(
        ctx, [&] { return host->done(); }, 1s);
  }
  // The viewer was silent from the start and had learned nothing about the code, so this is not
  // counted as a wrong one.
  EXPECT_TRUE(outcome().events.empty());
  EXPECT_FALSE(outcome().ended.has_value());
}

TEST_F(HostSessionTest, AFactoryFailureClosesWithoutStarting) {
  config->require_approval = false;
  factory_override =
      failing_factory(PeerError::capture(capture::CaptureError::Failed{"no display"}));
  connect(session::secret::PairingCode{std::string(kCode)});
  ASSERT_TRUE(viewer.has_value());

  // The viewer gets a general reason, while the detail, "no display", stays in the host's own
  // outcome.
  EXPECT_EQ(expect<proto::peer::Close>().reason, "host cannot share its screen");
  EXPECT_EQ(outcome().ended, "screen capture failed: no display");
  EXPECT_FALSE(events_rx.try_receive().has_value());  // no Started
}

TEST_F(HostSessionTest, AMessageOnlyAHostSendsEndsTheSessionWithoutAClose) {
  admit();
  // Frames go from host to viewer only; coming from the viewer one breaks the protocol.
  send(proto::peer::Frame{proto::EncodedFrame{}});
  EXPECT_EQ(outcome().ended, "unexpected message during the handshake");
  auto record = start(ctx, viewer->reader.receive_record());
  ASSERT_TRUE(run_until(ctx, [&] { return record.done(); }));
  // The connection ends without a Close.
  EXPECT_TRUE(!record.value().has_value() || !record.value()->has_value());
}

TEST_F(HostSessionTest, AViewerSessionSeesTheScreenAndLeavingEndsTheHostSession) {
  connect(session::secret::PairingCode{std::string(kCode)});
  ASSERT_TRUE(viewer.has_value());
  next_event().get_if<HostEvent::Ask>()->responder.send(true);
  EXPECT_TRUE(next_event().is<HostEvent::Started>());

  // Shared by the viewer session, which draws the frames into it, and the test, which reads it
  // under the lock further down.
  auto image = std::make_shared<runtime::PoisonLock<codec::FrameBuffer>>();
  auto [viewer_events_tx, viewer_events_rx] =
      runtime::BoundedQueue<ViewerEvent>::create(kViewerEventQueueCapacity);
  auto [commands_tx, commands_rx] =
      runtime::BoundedQueue<ViewerCommand>::create(kViewerCommandQueueCapacity);
  // Takes over the writer and reader, so the fixture's send() and receive() must not be used from
  // here on.
  auto session = start(ctx, run_viewer(std::move(viewer->writer), std::move(viewer->reader), image,
                                       std::move(viewer_events_tx), std::move(commands_rx), clock));
  auto next_viewer_event = [&]() -> ViewerEvent {
    auto event = start(ctx, viewer_events_rx.receive());
    EXPECT_TRUE(run_until(ctx, [&] { return event.done(); }));
    if (!event.done() || !event.value()) {
      ADD_FAILURE() << "no viewer event";
      return ViewerEvent{ViewerEvent::Permissions{}};
    }
    return std::move(*event.value());
  };
  EXPECT_TRUE(next_viewer_event().is<ViewerEvent::Info>());
  EXPECT_EQ(next_viewer_event(), (ViewerEvent{ViewerEvent::Permissions{true, false}}));
  const ViewerEvent keyframe = next_viewer_event();
  ASSERT_TRUE(keyframe.is<ViewerEvent::Frame>());
  EXPECT_EQ(keyframe.get_if<ViewerEvent::Frame>()->rects.size(), kTilesPerKeyframe);

  // The viewer's Ack lets the next change through.
  screen->paint(0, 1, 1);
  advance(capture_period(config->fps));
  const ViewerEvent delta = next_viewer_event();
  ASSERT_TRUE(delta.is<ViewerEvent::Frame>());
  // Pixel (1, 1) lies in the first tile, and that tile's rectangle is all that is reported as
  // changed.
  EXPECT_EQ(delta.get_if<ViewerEvent::Frame>()->rects, (std::vector<codec::Rect>{{0, 0, 64, 64}}));
  {
    auto held = image->lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ((*held)->width, kWidth);
    // The offset is (1 * 200 + 1) * 4 = 804, and 1 is the first value paint() gives out.
    EXPECT_EQ((*held)->pixels[(1 * kWidth + 1) * 4], 1);  // the painted pixel
  }

  // Makes the viewer leave with the Close text that the host then reports.
  ASSERT_TRUE(commands_tx.try_send(ViewerCommand{ViewerCommand::Disconnect{}}).has_value());
  EXPECT_EQ(outcome().ended, viewer_left("closed by viewer"));
  ASSERT_TRUE(run_until(ctx, [&] { return session.done(); }));
  ASSERT_TRUE(session.value().has_value());
  // Leaving on request is no failure: the result is a success that holds an empty optional.
  EXPECT_FALSE(session.value()->has_value());
}

TEST(CapturePeriodTest, ClampsTheRateToOneToSixty) {
  // Whole milliseconds, rounded down: 1000 / 30 gives 33 and 1000 / 60 gives 16. A rate of 0
  // counts as 1, and 100 counts as 60.
  const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> table = {
      {0, 1000ms}, {1, 1000ms}, {20, 50ms}, {30, 33ms}, {60, 16ms}, {100, 16ms}};
  for (const auto& [fps, period] : table) {
    EXPECT_EQ(capture_period(fps), period) << fps;
  }
}

}  // namespace
}  // namespace qerno::peer
