// The relay service against a fake relay on loopback. The relay answers
// registrations as each test tells it (accept, refuse, stay silent), records
// what it was sent, and can announce viewers and drop the connection. Time
// is a ManualClock, so waits and keep-alives are checked to the second
// without sleeping; host sessions are scripted, finished by the test.
#include "qerno/peer/relay_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/relay/device_signing_key.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/queue.h"
#include "qerno/runtime_testing/run.h"

namespace qerno::peer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
namespace fr = proto::from_relay;
namespace tr = proto::to_relay;

// How the fake relay answers one registration request.
struct Accept {
  proto::AccountState account = proto::AccountState::Unbound;
};
struct Refuse {
  proto::RefusalReason reason = proto::RefusalReason::Protocol;
};
// The connection stays open but no reply comes, so the client's own time limit has to end the
// attempt.
struct Silent {};
using Answer = std::variant<Accept, Refuse, Silent>;

// Each accepted connection gets its own serve() coroutine, which takes the next entry of
// `answers`, plays the registration and then records Pings until the connection ends. The
// coroutines run on the test's io_context, on the thread of the test, so the public records are
// read and changed without a lock.
class FakeRelay {
 public:
  // Port 0 lets the system choose a free port, which address() then reports. Accepting begins when
  // the context first runs.
  FakeRelay(asio::io_context& ctx, runtime::Clock& clock)
      : acceptor_(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), clock_(clock) {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
  }

  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // Answers for the coming registrations, in order; once used up, Accept.
  std::deque<Answer> answers;
  static constexpr std::uint32_t kHostId = 123456789;

  // "Hello" or "Register" per registration request, in order.
  std::vector<std::string> requests;
  // The Register requests' account data (nullopt: without an account).
  std::vector<std::optional<tr::RegisterAccount>> register_accounts;
  // When each Ping arrived, on the test's clock.
  std::vector<runtime::Clock::time_point> pings;
  // Counted once the final reply has been written; refused and silent attempts do not count.
  int registered_connections = 0;
  // Counts silent and registered connections whose reads have ended, but not refused ones.
  int closed_connections = 0;

  void announce_viewer(proto::Ticket ticket) { send_to_current(fr::Incoming{ticket}); }
  void send_to_current(proto::FromRelay message) {
    if (auto socket = current_.lock()) {
      // The write outlives this call, so the coroutine shares ownership of the bytes and the
      // socket until it is done.
      auto frame = std::make_shared<std::vector<std::uint8_t>>(encode(message));
      asio::co_spawn(acceptor_.get_executor(), write_all(socket, frame), asio::detached);
    }
  }
  // Hangs up on the registered connection.
  void drop_current() {
    // Closing the socket also ends the pending read in serve(), which then counts the connection
    // as closed.
    if (auto socket = current_.lock()) {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
  }

 private:
  static std::vector<std::uint8_t> encode(const proto::FromRelay& message) {
    auto body = proto::encode_message(message);
    // The frame starts with the body length as four bytes, highest first: a body of 300 bytes
    // gives 0, 0, 1, 44.
    const auto n = static_cast<std::uint32_t>(body->size());
    std::vector<std::uint8_t> out = {
        static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), body->begin(), body->end());
    return out;
  }

  static asio::awaitable<void> write_all(std::shared_ptr<tcp::socket> socket,
                                         std::shared_ptr<std::vector<std::uint8_t>> bytes) {
    // as_tuple turns an error into a discarded value, so writing to a client that has hung up does
    // not throw out of a detached coroutine.
    co_await asio::async_write(*socket, asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return;
      }
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      asio::co_spawn(acceptor_.get_executor(), serve(shared), asio::detached);
    }
  }

  // Gives nullopt when the read fails, the stream ends or the message cannot be decoded. Just the
  // last is a test failure, since clients hang up in normal runs.
  asio::awaitable<std::optional<proto::ToRelay>> read(tcp::socket& socket) {
    auto frame = co_await proto::read_frame(socket);
    if (!frame || !*frame) {
      co_return std::nullopt;
    }
    auto message = proto::decode_message<proto::ToRelay>(**frame);
    if (!message) {
      ADD_FAILURE() << "undecodable request: " << message.error().message();
      co_return std::nullopt;
    }
    co_return std::move(*message);
  }

  // Follows one connection in order: request, chosen answer, Challenge, the client's response,
  // final reply, then Pings until the end. Returning drops this coroutine's share of the socket,
  // which is how a refused client is hung up on.
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    auto first = co_await read(*socket);
    if (!first) {
      co_return;
    }
    const bool hello = std::holds_alternative<tr::Hello>(*first);
    requests.push_back(hello ? "Hello" : "Register");
    if (const auto* reg = std::get_if<tr::Register>(&*first)) {
      register_accounts.push_back(reg->account);
    }
    Answer answer = Accept{};
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    if (const auto* refuse = std::get_if<Refuse>(&answer)) {
      co_await write_all(
          socket, std::make_shared<std::vector<std::uint8_t>>(encode(fr::Refused{refuse->reason})));
      co_return;
    }
    if (std::holds_alternative<Silent>(answer)) {
      co_await read(*socket);  // until the client gives up
      ++closed_connections;
      co_return;
    }
    co_await write_all(socket,
                       std::make_shared<std::vector<std::uint8_t>>(encode(fr::Challenge{})));
    // The response must decode, but its content is not looked at, so any well-formed message
    // completes the registration.
    if (!co_await read(*socket)) {
      co_return;
    }
    // The reply type has to match the request: the account state goes to a client that sent
    // Register. Refuse and Silent have returned by now, so std::get finds an Accept.
    proto::FromRelay done =
        hello ? proto::FromRelay{fr::Registered{kHostId}}
              : proto::FromRelay{fr::RegisteredAccount{kHostId, std::get<Accept>(answer).account}};
    co_await write_all(socket, std::make_shared<std::vector<std::uint8_t>>(encode(done)));
    ++registered_connections;
    // Held weakly, so that it does not keep the socket open. After a new registration,
    // announcements go to the newest connection.
    current_ = socket;
    while (auto message = co_await read(*socket)) {
      if (std::holds_alternative<tr::Ping>(*message)) {
        pings.push_back(clock_.now());
      }
    }
    ++closed_connections;
  }

  tcp::acceptor acceptor_;
  runtime::Clock& clock_;
  std::weak_ptr<tcp::socket> current_;
};

// Host sessions that the test ends by hand.
struct ScriptedSessions {
  // Keeps the session's arguments alive, and with them the senders they carry. Tests clear
  // `started` when the event queue has to end.
  struct Running {
    HostSessionArgs args;
    runtime::QueueSender<SessionOutcome> finish;
  };
  std::vector<std::shared_ptr<Running>> started;

  void finish(std::size_t index, SessionOutcome outcome) {
    ASSERT_LT(index, started.size());
    ASSERT_TRUE(started[index]->finish.try_send(std::move(outcome)).has_value());
  }

  // Takes the place of the real session coroutine. It enters itself in `started`, then waits on a
  // queue of one item until finish() supplies the outcome; if the sender is destroyed first, the
  // session ends with a default outcome. `self` and `args` are parameters, so they are kept in the
  // coroutine frame across the wait.
  static asio::awaitable<SessionOutcome> run(ScriptedSessions* self, HostSessionArgs args) {
    auto [finish, finished] = runtime::BoundedQueue<SessionOutcome>::create(1);
    self->started.push_back(std::make_shared<Running>(Running{std::move(args), std::move(finish)}));
    auto outcome = co_await finished.receive();
    co_return outcome ? std::move(*outcome) : SessionOutcome{};
  }
};

// Names has an overload per kind and no fallback, so a new HostEvent kind does not compile until
// it is named here. The code's text is left out, because a test cannot know it in advance; drain()
// collects it in `codes`.
std::string describe(const HostEvent& event) {
  struct Names {
    std::string operator()(const HostEvent::Online& e) const {
      return "Online " + std::to_string(e.id);
    }
    std::string operator()(const HostEvent::Account& e) const {
      return "Account " + std::to_string(static_cast<int>(e.state));
    }
    std::string operator()(const HostEvent::Offline& e) const { return "Offline " + e.error; }
    std::string operator()(const HostEvent::Code&) const { return "Code"; }
    std::string operator()(const HostEvent::WrongCode&) const { return "WrongCode"; }
    std::string operator()(const HostEvent::WrongPassword&) const { return "WrongPassword"; }
    std::string operator()(const HostEvent::LockedOut&) const { return "LockedOut"; }
    std::string operator()(const HostEvent::PasswordLockedOut&) const {
      return "PasswordLockedOut";
    }
    std::string operator()(const HostEvent::Ask&) const { return "Ask"; }
    std::string operator()(const HostEvent::AskPermission&) const { return "AskPermission"; }
    std::string operator()(const HostEvent::Started&) const { return "Started"; }
    std::string operator()(const HostEvent::Ended& e) const { return "Ended " + e.reason; }
  };
  return std::visit(Names{}, event.kind);
}

const std::string kUnbound =
    "Account " + std::to_string(static_cast<int>(proto::AccountState::Unbound));
const std::string kOnline = "Online " + std::to_string(FakeRelay::kHostId);

// Runs run_service against the fake relay and keeps a transcript: `events` in order, the text of
// new codes in `codes`, the end of the event queue in `events_ended` and the service's return
// value in `result`. The test owns the writers for stop, password and account link, and acts as
// the user through them.
class RelayServiceTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  runtime::ManualClock clock;
  runtime::BlockingPool pool{1};
  FakeRelay relay{ctx, clock};
  ScriptedSessions sessions;

  // Optional so that a test can destroy the writer as well as write to it.
  std::optional<runtime::WatchSender<bool>> stop;
  std::optional<runtime::WatchSender<std::optional<session::PasswordHash>>> unattended;
  std::optional<AccountLinkSender> link;
  std::vector<std::string> events;
  std::vector<std::string> codes;
  bool events_ended = false;
  std::optional<std::expected<void, PeerError>> result;
  // Filled in when a session starts, so a test has to announce a viewer before it may lock it.
  SharedAttemptGuard guard;
  // When set before start(), the test reads no event until drain_events().
  bool hold_events = false;
  std::optional<HostEventReceiver> held_events;
  // With hold_events, a sender of the test's own, to fill the event queue.
  std::optional<HostEventSender> test_events;

  void drain_events() { asio::co_spawn(ctx, drain(std::move(*held_events)), asio::detached); }

  // An empty address means the fake relay. run_service is spawned here but does not begin until
  // the context runs, so a test can still prepare the event queue after this returns.
  void start(AccountLink initial = LinkSignedOut{}, std::string address = {}) {
    auto [stop_tx, stop_rx] = runtime::Watch<bool>::create(false);
    auto [pw_tx, pw_rx] =
        runtime::Watch<std::optional<session::PasswordHash>>::create(std::nullopt);
    auto [link_tx, link_rx] = create_account_link(std::move(initial));
    auto [events_tx, events_rx] = runtime::BoundedQueue<HostEvent>::create(kHostEventQueueCapacity);
    stop.emplace(std::move(stop_tx));
    unattended.emplace(std::move(pw_tx));
    link.emplace(std::move(link_tx));

    auto config = std::make_shared<HostConfig>(
        HostConfig{address.empty() ? relay.address() : address, "test host", 20, false,
                   relay::DeviceSigningKey::generate(), true});

    ServiceArgs args{config,
                     {},
                     std::move(events_tx),
                     std::move(stop_rx),
                     {},
                     std::move(pw_rx),
                     std::move(link_rx)};
    // Copied before `args` is moved away. While it exists the event queue cannot end, so a test
    // must reset it before waiting for `events_ended`.
    if (hold_events) {
      test_events.emplace(args.events);
    }
    ServiceEnv env{clock, pool};
    // Replaces the real session and takes a copy of the shared guard on the way, before the
    // arguments are moved on.
    env.run_session = [this](HostSessionArgs a) {
      guard = a.guard;
      return ScriptedSessions::run(&sessions, std::move(a));
    };
    // An exception from the service is rethrown out of the context's run and fails the test; a
    // normal end, success or PeerError, is stored in `result`.
    asio::co_spawn(ctx, run_service(std::move(args), std::move(env)),
                   [this](std::exception_ptr e, std::expected<void, PeerError> r) {
                     if (e) {
                       std::rethrow_exception(e);
                     }
                     result = std::move(r);
                   });
    held_events.emplace(std::move(events_rx));
    if (!hold_events) {
      drain_events();
    }
  }

  asio::awaitable<void> drain(HostEventReceiver rx) {
    while (auto event = co_await rx.receive()) {
      if (const auto* code = event->get_if<HostEvent::Code>()) {
        codes.push_back(code->code);
      }
      events.push_back(describe(*event));
    }
    events_ended = true;
  }

  // Runs the context until `done` holds, waiting for I/O but never for time.
  void run_until(const std::function<bool()>& done) {
    ASSERT_TRUE(runtime_testing::run_until(ctx, done));
  }
  // Lets every ready handler and pending loopback I/O run.
  void settle() {
    // Up to 20 rounds of 5 ms of real time, because loopback data may arrive a little after the
    // handlers that sent it. A context that ran out of work must be restarted before it runs
    // again.
    for (int i = 0; i < 20; ++i) {
      ctx.restart();
      ctx.run_for(5ms);
    }
  }
  void advance(runtime::Clock::duration d) {
    clock.advance(d);
    settle();
  }
  std::size_t count(const std::string& event) const {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }
};

TEST_F(RelayServiceTest, SignedOutRunAnnouncesCodeAccountOnlineThenPingsEveryThirtySeconds) {
  start(LinkSignedOut{});
  run_until([&] { return events.size() == 3; });
  EXPECT_EQ(events, (std::vector<std::string>{"Code", kUnbound, kOnline}));
  EXPECT_EQ(relay.requests, (std::vector<std::string>{"Register"}));
  ASSERT_EQ(relay.register_accounts.size(), 1u);
  EXPECT_FALSE(relay.register_accounts[0].has_value());
  EXPECT_EQ(codes.at(0).size(), 8u);

  // The clock has not moved since the start, so this is also the time at which Online was
  // announced.
  const auto online_at = clock.now();
  advance(29s);
  EXPECT_TRUE(relay.pings.empty()) << "no Ping before 30 s";
  advance(1s);
  run_until([&] { return relay.pings.size() == 1; });
  EXPECT_EQ(relay.pings[0] - online_at, 30s);
  advance(30s);
  run_until([&] { return relay.pings.size() == 2; });
  EXPECT_EQ(events.size(), 3u) << "keep-alives add no events";
}

TEST_F(RelayServiceTest, OverdueKeepAlivesAreAllSent) {
  start(LinkSignedOut{});
  run_until([&] { return events.size() == 3; });
  advance(90s);  // three ticks fall due at once
  // The ticks of 30, 60 and 90 s are each sent, late but not merged. The next is due at 120 s,
  // which is 29 s plus 1 s further on.
  run_until([&] { return relay.pings.size() == 3; });
  advance(29s);
  EXPECT_EQ(relay.pings.size(), 3u) << "back on the 30-second grid";
  advance(1s);
  run_until([&] { return relay.pings.size() == 4; });
}

TEST_F(RelayServiceTest, ReadyLinkRegistersWithTheAssertionAndDeviceName) {
  relay.answers = {Accept{proto::AccountState::Bound}};
  start(LinkReady{"assertion-1", "desk"});
  run_until([&] { return events.size() == 3; });
  EXPECT_EQ(events[1], "Account " + std::to_string(static_cast<int>(proto::AccountState::Bound)));
  ASSERT_EQ(relay.register_accounts.size(), 1u);
  ASSERT_TRUE(relay.register_accounts[0].has_value());
  EXPECT_EQ(relay.register_accounts[0]->assertion, "assertion-1");
  EXPECT_EQ(relay.register_accounts[0]->device_name, "desk");
}

TEST_F(RelayServiceTest, RelayWithoutAccountsIsUsedWithHelloForTheRestOfTheRun) {
  // A Protocol refusal of Register is taken as a relay that knows no accounts. The service tries
  // again at once with Hello, without the clock moving, and that second request finds `answers`
  // empty and is accepted.
  relay.answers = {Refuse{proto::RefusalReason::Protocol}};
  start(LinkSignedOut{});
  run_until([&] { return events.size() == 2; });
  EXPECT_EQ(events, (std::vector<std::string>{"Code", kOnline})) << "no Offline, no Account";
  EXPECT_EQ(relay.requests, (std::vector<std::string>{"Register", "Hello"}));

  // A change of the account link registers again, still with Hello.
  publish_ready(*link, "assertion", "desk");
  run_until([&] { return events.size() == 3; });
  EXPECT_EQ(events.back(), kOnline);
  EXPECT_EQ(relay.requests, (std::vector<std::string>{"Register", "Hello", "Hello"}));
}

TEST_F(RelayServiceTest, PendingLinkRefusedTwiceIsAnOrdinaryFailureTheSecondTime) {
  // A pending link starts with Hello. Its first refusal brings one immediate retry, and the second
  // is reported as Offline; the clock stands still, so the retry did not come from the back-off.
  relay.answers = {Refuse{proto::RefusalReason::Protocol}, Refuse{proto::RefusalReason::Protocol}};
  start(LinkPending{});
  run_until([&] { return events.size() == 2; });
  EXPECT_EQ(events, (std::vector<std::string>{"Code", "Offline the relay refused: Protocol"}));
  EXPECT_EQ(relay.requests, (std::vector<std::string>{"Hello", "Hello"}));
}

TEST_F(RelayServiceTest, UnreachableRelayBacksOffUpToThirtySecondsAndStopEndsTheWait) {
  std::string dead;
  {
    // Binding and then closing the acceptor gives a port that nobody listens on, so connecting to
    // it is refused.
    tcp::acceptor closed(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  }
  start(LinkSignedOut{}, dead);
  run_until([&] { return events.size() == 2; });
  ASSERT_EQ(events[1].rfind("Offline cannot reach the relay: ", 0), 0u) << events[1];

  // The wait doubles after each failure, 1, 2, 4, 8, 16 s, and is capped at 30 s where doubling
  // would give 32.
  const std::vector<int> waits = {1, 2, 4, 8, 16, 30, 30};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const std::size_t before = events.size();
    advance(std::chrono::seconds(waits[i]) - 1ms);
    EXPECT_EQ(events.size(), before) << "attempt " << i << " came early";
    advance(1ms);
    run_until([&] { return events.size() == before + 1; });
  }

  // The last failure left the service in another 30 s wait. The stop ends it without the clock
  // moving.
  stop->send(true);
  run_until([&] { return result.has_value(); });
  EXPECT_TRUE(result->has_value());
  const std::size_t final_count = events.size();
  advance(60s);
  EXPECT_EQ(events.size(), final_count) << "nothing after the stop";
}

TEST_F(RelayServiceTest, SuccessResetsTheWaitAndALostConnectionRetriesAfterOneSecond) {
  // The first two refusals cause waits of 1 s and 2 s, the third attempt registers, the fourth is
  // refused, and a fifth is accepted by default.
  relay.answers = {Refuse{proto::RefusalReason::Unavailable},
                   Refuse{proto::RefusalReason::Unavailable}, Accept{},
                   Refuse{proto::RefusalReason::Unavailable}};
  start(LinkSignedOut{});
  run_until([&] { return events.size() == 2; });
  advance(1s);
  run_until([&] { return events.size() == 3; });
  advance(2s);
  run_until([&] { return count(kOnline) == 1; });

  relay.drop_current();
  run_until([&] { return events.back() == "Offline the relay closed the connection"; });
  advance(999ms);
  EXPECT_EQ(relay.requests.size(), 3u);
  advance(1ms);
  // The retry fails and waits 1 s (the registration had reset it), then 2 s.
  run_until([&] {
    return relay.requests.size() == 4 && events.back().starts_with("Offline the relay refused");
  });
  // Without the reset this wait would be 4 s, and the fifth request would not come yet.
  advance(1s);
  run_until([&] { return count(kOnline) == 2; });
}

TEST_F(RelayServiceTest, AccountLinkChangeRegistersAgainWithoutOffline) {
  // Hello carries no account, so this registration produces Online without an Account event.
  start(LinkPending{});
  run_until([&] { return events.size() == 2; });
  EXPECT_EQ(events, (std::vector<std::string>{"Code", kOnline}));
  EXPECT_EQ(relay.requests, (std::vector<std::string>{"Hello"}));

  // The Ready link replaces the Hello registration by a Register one. The service leaves the old
  // connection itself, so no Offline may appear.
  publish_ready(*link, "assertion", "desk");
  run_until([&] { return events.size() == 4; });
  EXPECT_EQ(events[2], kUnbound);
  EXPECT_EQ(events[3], kOnline);
  EXPECT_EQ(relay.requests, (std::vector<std::string>{"Hello", "Register"}));
  EXPECT_EQ(count("Offline the relay closed the connection"), 0u);

  EXPECT_FALSE(publish_ready(*link, "assertion", "desk")) << "same value: no change";
  settle();
  EXPECT_EQ(relay.requests.size(), 2u);
}

TEST_F(RelayServiceTest, ViewerDuringASessionIsIgnoredAndAFinishedSessionGetsANewCode) {
  start(LinkSignedOut{});
  run_until([&] { return events.size() == 3; });
  relay.announce_viewer(proto::Ticket{1});
  run_until([&] { return sessions.started.size() == 1; });
  EXPECT_EQ(sessions.started[0]->args.host_id, FakeRelay::kHostId);
  EXPECT_EQ(sessions.started[0]->args.ticket, proto::Ticket{1});

  relay.announce_viewer(proto::Ticket{2});
  settle();
  EXPECT_EQ(sessions.started.size(), 1u) << "one session at a time";
  EXPECT_EQ(events.size(), 3u) << "an ignored viewer makes no event";

  {
    // The guard is locked in an inner scope, so it is free again before the service needs it to
    // finish the session.
    auto held = guard->lock();
    ASSERT_TRUE(held.has_value());
    const auto now = clock.now();
    (*held)->code_limiter.record_failure(now);
    (*held)->code_limiter.record_failure(now);
  }
  sessions.finish(0, SessionOutcome{{}, "Stopped"});
  run_until([&] { return events.size() == 5; });
  EXPECT_EQ(events[3], "Ended Stopped");
  EXPECT_EQ(events[4], "Code");
  EXPECT_NE(codes.back(), codes.front()) << "a fresh code after a session";
  {
    auto held = guard->lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE((*held)->session_active);
    EXPECT_EQ((*held)->current_code, codes.back());
    // The two failures recorded above are treated differently here: the streak starts over with
    // the new code, while failures() still counts both.
    EXPECT_EQ((*held)->code_limiter.streak(), 0u);
    EXPECT_EQ((*held)->code_limiter.failures(), 2u) << "the hourly history stays";
  }

  relay.announce_viewer(proto::Ticket{3});
  run_until([&] { return sessions.started.size() == 2; });
}

TEST_F(RelayServiceTest, FailedSignInReportsOnlyItsOwnEvents) {
  start(LinkSignedOut{});
  run_until([&] { return events.size() == 3; });
  relay.announce_viewer(proto::Ticket{1});
  run_until([&] { return sessions.started.size() == 1; });
  std::vector<HostEvent> outcome_events;
  outcome_events.push_back(HostEvent{HostEvent::WrongCode{}});
  outcome_events.push_back(HostEvent{HostEvent::Code{"ROTATED2"}});
  // Without a reason the service passes on the outcome's events and adds none of its own; the
  // rotated code comes from the outcome itself.
  sessions.finish(0, SessionOutcome{std::move(outcome_events), std::nullopt});
  run_until([&] { return events.size() == 5; });
  EXPECT_EQ(events[3], "WrongCode");
  EXPECT_EQ(events[4], "Code");
  EXPECT_EQ(codes.back(), "ROTATED2");
  settle();
  EXPECT_EQ(events.size(), 5u) << "no Ended and no second Code";
}

TEST_F(RelayServiceTest, CodeLockOutEndsTheRunAtTheNextKeepAliveWithoutOffline) {
  start(LinkSignedOut{});
  run_until([&] { return events.size() == 3; });
  relay.announce_viewer(proto::Ticket{1});
  run_until([&] { return sessions.started.size() == 1; });
  {
    // The scripted session does not touch the guard, so the test sets the flag itself while the
    // session is still running.
    auto held = guard->lock();
    ASSERT_TRUE(held.has_value());
    (*held)->code_locked = true;
  }
  std::vector<HostEvent> outcome_events;
  outcome_events.push_back(HostEvent{HostEvent::WrongCode{}});
  outcome_events.push_back(HostEvent{HostEvent::LockedOut{}});
  sessions.finish(0, SessionOutcome{std::move(outcome_events), std::nullopt});
  run_until([&] { return count("LockedOut") == 1; });

  relay.announce_viewer(proto::Ticket{2});
  settle();
  EXPECT_EQ(sessions.started.size(), 1u) << "no viewer after a lock-out";
  EXPECT_FALSE(result.has_value());

  // The run does not end at the lock-out itself but at the next keep-alive, 30 s after the
  // registration, and it ends as a success.
  advance(30s);
  run_until([&] { return result.has_value(); });
  EXPECT_TRUE(result->has_value());
  sessions.started.clear();  // lets the finished session's senders go
  run_until([&] { return events_ended; });
  EXPECT_EQ(count("Offline the relay closed the connection"), 0u);
  EXPECT_EQ(relay.requests.size(), 1u) << "no registration after the lock-out";
}

TEST_F(RelayServiceTest, PasswordSettingChangeClearsThePasswordLockOut) {
  start(LinkSignedOut{});
  run_until([&] { return events.size() == 3; });
  relay.announce_viewer(proto::Ticket{1});
  run_until([&] { return sessions.started.size() == 1; });
  {
    auto held = guard->lock();
    ASSERT_TRUE(held.has_value());
    (*held)->password_locked = true;
    // Three failures are put in so that their removal can be seen: afterwards failures() is 0 and
    // a new failure is still allowed.
    for (int i = 0; i < 3; ++i) {
      (*held)->password_limiter.record_failure(clock.now());
    }
  }
  unattended->mark_changed();  // re-enabling republishes the same value
  settle();
  auto held = guard->lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE((*held)->password_locked);
  EXPECT_EQ((*held)->password_limiter.failures(), 0u);
  EXPECT_EQ((*held)->password_limiter.record_failure(clock.now()), session::LimiterVerdict::Allow);
}

// A password change that arrives together with an account link change is
// not lost to the registration that the link change starts. The two are
// handled in a random order, so the pair is published several times.
TEST_F(RelayServiceTest, PasswordChangeBesideAnAccountLinkChangeStillClearsTheLockOut) {
  start(LinkSignedOut{});
  run_until([&] { return events.size() == 3; });
  relay.announce_viewer(proto::Ticket{1});
  run_until([&] { return sessions.started.size() == 1; });

  // If both orders are equally likely, a change lost in just one of them would get through 12
  // rounds about once in 4096 runs.
  for (int round = 1; round <= 12; ++round) {
    {
      auto held = guard->lock();
      ASSERT_TRUE(held.has_value());
      (*held)->password_locked = true;
    }
    unattended->mark_changed();
    // The numbered assertion makes each publish a real change; an equal value would be ignored and
    // no registration would follow.
    publish_ready(*link, "assertion-" + std::to_string(round), "desk");
    // The first Online came from start(), so round 1 waits for the second.
    run_until([&] { return count(kOnline) == static_cast<std::size_t>(round) + 1; });
    auto held = guard->lock();
    ASSERT_TRUE(held.has_value());
    ASSERT_FALSE((*held)->password_locked) << "round " << round;
  }
}

TEST_F(RelayServiceTest, StopWhileRegisteredEndsWithoutOfflineAndClosesTheConnection) {
  start(LinkSignedOut{});
  run_until([&] { return events.size() == 3; });
  stop->send(true);
  // Three ends are awaited: the service returned, the event queue has no sender left, and the
  // relay saw the connection close.
  run_until([&] { return result.has_value() && events_ended && relay.closed_connections == 1; });
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(events.size(), 3u);
}

// The page is slow to take events: the registration's Account waits for
// room, and sharing stops meanwhile. The run announces no Online after that.
TEST_F(RelayServiceTest, StopWhileAnnouncingARegistrationAnnouncesNoOnline) {
  hold_events = true;
  start(LinkSignedOut{});
  // Starting at 1 fills the queue except for one place. The service has not run yet, so its Code
  // then takes the last place and the Account of the registration has to wait.
  for (std::size_t i = 1; i < kHostEventQueueCapacity; ++i) {
    ASSERT_TRUE(test_events->try_send(HostEvent{HostEvent::WrongCode{}}).has_value());
  }
  run_until([&] { return relay.registered_connections == 1; });
  // Gives the service time to read the final reply and block on the full queue before the stop
  // arrives.
  settle();
  stop->send(true);
  test_events.reset();
  drain_events();
  run_until([&] { return result.has_value() && events_ended; });
  EXPECT_EQ(count(kUnbound), 1u) << "the Account that was waiting for room";
  EXPECT_EQ(count(kOnline), 0u);
}

TEST_F(RelayServiceTest, DroppedStopWriterCountsAsAStop) {
  std::string dead;
  {
    tcp::acceptor closed(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  }
  start(LinkSignedOut{}, dead);
  run_until([&] { return events.size() == 2; });
  stop.reset();  // the writer goes without ever setting true
  run_until([&] { return result.has_value(); });
  EXPECT_TRUE(result->has_value());
  const std::size_t attempts = events.size();
  // Ten minutes are 20 of the longest waits, so a run that went on would show itself here by
  // further Offline events.
  advance(10min);
  EXPECT_EQ(events.size(), attempts) << "no tight loop of registrations";
}

TEST_F(RelayServiceTest, SilentRelayIsAbandonedAfterThirtySecondsAndStopCutsItShort) {
  // Two silent answers: the first attempt runs into the time limit, the second is cut short by the
  // stop.
  relay.answers = {Silent{}, Silent{}};
  start(LinkSignedOut{});
  run_until([&] { return relay.requests.size() == 1; });
  advance(29s);
  EXPECT_EQ(events.size(), 1u);
  advance(1s);
  run_until([&] { return events.size() == 2; });
  EXPECT_EQ(events[1], "Offline the relay did not answer in time");

  // The time-out counts as a first failure, so the retry follows after 1 s.
  advance(1s);
  run_until([&] { return relay.requests.size() == 2; });
  stop->send(true);
  run_until([&] { return result.has_value() && events_ended; });
  EXPECT_EQ(events.size(), 2u) << "a stopped attempt reports nothing";
}

TEST_F(RelayServiceTest, SessionEndedByAStopGetsNoNewCode) {
  start(LinkSignedOut{});
  run_until([&] { return events.size() == 3; });
  relay.announce_viewer(proto::Ticket{1});
  run_until([&] { return sessions.started.size() == 1; });
  stop->send(true);
  // The service returns while the session is still running, so the outcome arrives later and its
  // Ended event is still delivered.
  run_until([&] { return result.has_value(); });
  sessions.finish(0, SessionOutcome{{}, "Stopped"});
  sessions.started.clear();  // lets the session's senders go
  run_until([&] { return events_ended; });
  EXPECT_EQ(events.back(), "Ended Stopped");
  EXPECT_EQ(count("Code"), 1u);
}

}  // namespace
}  // namespace qerno::peer
