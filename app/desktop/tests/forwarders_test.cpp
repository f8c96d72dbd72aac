// The forwarders and the command pump on the peer sessions' own event and
// command types, with the fake shell.
#include "qerno/desktop/forwarders.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend_fakes.h"
#include "qerno/runtime/clock.h"
#include "qerno/shell_testing/fake_app.h"

namespace qerno::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using peer::HostEvent;
using peer::ViewerEvent;

// Wraps one kind of event in its event type. The caller names Event; Kind is deduced from the
// argument.
template <class Event, class Kind>
Event make(Kind kind) {
  return Event{std::move(kind)};
}

// The payloads of the events called `name`, in the order they were emitted; events of other names
// are skipped.
std::vector<json> payloads(const shell_testing::FakeApp& app, std::string_view name) {
  std::vector<json> out;
  for (const auto& event : app.events()) {
    if (event.name == name)
      out.push_back(event.payload);
  }
  return out;
}

// Runs the host forwarder over a complete list of events. run() queues them all, drops the sender
// and runs the context, so a test looks at the app, the slots in state_ and the account's calls
// only after forwarding has ended.
class HostForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.managed().manage<AccountService>(account_); }
  void run(std::vector<HostEvent> events) {
    // Nothing reads while the queue is filled, so its capacity must hold a test's whole list; the
    // longest here has 11 events.
    auto [sender, receiver] = runtime::BoundedQueue<HostEvent>::create(64);
    for (auto& event : events)
      ASSERT_TRUE(sender.try_send(std::move(event)));
    { auto dropped = std::move(sender); }
    // The sender is gone by now: after the last queued event the forwarder finds the queue closed,
    // and that makes it emit "stopped".
    boost::asio::co_spawn(ctx_,
                          forward_host_events(app_, std::move(receiver), state_.pending_approval,
                                              state_.pending_permission),
                          boost::asio::detached);
    ctx_.run();
  }

  boost::asio::io_context ctx_;
  shell_testing::FakeApp app_;
  AppState state_;
  std::shared_ptr<desktop_testing::FakeAccount> account_ =
      std::make_shared<desktop_testing::FakeAccount>();
};

TEST_F(HostForwarderTest, EveryEventInOrderThenStopped) {
  std::vector<HostEvent> events;
  events.push_back(make<HostEvent>(HostEvent::Code{"2345ABCD"}));
  events.push_back(make<HostEvent>(HostEvent::Account{proto::AccountState::Bound}));
  events.push_back(make<HostEvent>(HostEvent::Online{123456789}));
  events.push_back(make<HostEvent>(HostEvent::Offline{"the relay closed the connection"}));
  events.push_back(make<HostEvent>(HostEvent::WrongCode{}));
  events.push_back(make<HostEvent>(HostEvent::WrongPassword{}));
  events.push_back(make<HostEvent>(HostEvent::LockedOut{}));
  events.push_back(make<HostEvent>(HostEvent::PasswordLockedOut{}));
  events.push_back(make<HostEvent>(HostEvent::Started{true}));
  events.push_back(make<HostEvent>(HostEvent::Ended{"stopped by host"}));
  events.push_back(make<HostEvent>(HostEvent::Account{proto::AccountState::Disabled}));
  run(std::move(events));
  // One payload per event, plus the closing "stopped". Codes and IDs are grouped for reading on
  // the way: 2345ABCD becomes 2345-ABCD and 123456789 becomes 123 456 789.
  std::vector<json> expected{
      {{"kind", "code"}, {"code", "2345-ABCD"}},
      {{"kind", "account"}, {"state", "bound"}},
      {{"kind", "online"}, {"id", "123 456 789"}},
      {{"kind", "offline"}, {"error", "the relay closed the connection"}},
      {{"kind", "wrongCode"}},
      {{"kind", "wrongPassword"}},
      {{"kind", "lockedOut"}},
      {{"kind", "passwordLockedOut"}},
      {{"kind", "started"}, {"password", true}},
      {{"kind", "ended"}, {"reason", "stopped by host"}},
      {{"kind", "account"}, {"state", "disabled"}},
      {{"kind", "stopped"}},
  };
  EXPECT_EQ(payloads(app_, "host-event"), expected);
  // The states Bound and Disabled are only shown to the page; the account service is not called
  // for them.
  EXPECT_TRUE(account_->calls().empty());
}

// Each make_reply gives an end that goes with the question and an end that waits for the answer.
// The second Ask takes the slot of the first, whose reply is destroyed unsent; the permission
// question has a slot of its own.
TEST_F(HostForwarderTest, QuestionsFillTheirSlotsAndANewerOneReplacesTheOlder) {
  auto [first, first_answer] = runtime::make_reply<bool>();
  auto [second, second_answer] = runtime::make_reply<bool>();
  auto [asking, asking_answer] = runtime::make_reply<bool>();
  std::vector<HostEvent> events;
  events.push_back(make<HostEvent>(HostEvent::Ask{std::move(first)}));
  events.push_back(make<HostEvent>(HostEvent::Ask{std::move(second)}));
  events.push_back(
      make<HostEvent>(HostEvent::AskPermission{proto::PermissionKind::Control, std::move(asking)}));
  events.push_back(make<HostEvent>(HostEvent::Account{proto::AccountState::Rejected}));
  run(std::move(events));
  // try_receive tells three states apart: an error when the reply was dropped, an empty value
  // while it is open, and a value once answered.
  EXPECT_FALSE(first_answer.try_receive().has_value());          // dropped: a refusal
  EXPECT_EQ(second_answer.try_receive().value(), std::nullopt);  // still waits
  // The first star takes the guard out of the lock's result; the guard then leads to the optional
  // reply in the slot.
  ASSERT_TRUE((*state_.pending_approval->lock())->has_value());
  (**state_.pending_approval->lock())->send(true);
  EXPECT_EQ(second_answer.try_receive().value(), std::optional<bool>(true));
  EXPECT_TRUE((*state_.pending_permission->lock())->has_value());
  // Both Ask events come first, at 0 and 1, so the permission question is at 2 and the account
  // state at 3.
  EXPECT_EQ(payloads(app_, "host-event")[2],
            json({{"kind", "askPermission"}, {"permission", "control"}}));
  EXPECT_EQ(payloads(app_, "host-event")[3], json({{"kind", "account"}, {"state", "rejected"}}));
  // Rejected is the state that must also reach the account service, and just once.
  EXPECT_EQ(account_->calls(), std::vector<std::string>{"account_rejected"});
}

TEST_F(HostForwarderTest, EndedDropsTheOpenPermissionQuestion) {
  auto [asking, asking_answer] = runtime::make_reply<bool>();
  std::vector<HostEvent> events;
  events.push_back(make<HostEvent>(
      HostEvent::AskPermission{proto::PermissionKind::Elevated, std::move(asking)}));
  events.push_back(make<HostEvent>(HostEvent::Ended{"closed by viewer"}));
  run(std::move(events));
  // Emptying the slot destroys the reply unsent, so whoever asked sees a refusal instead of
  // waiting on.
  EXPECT_FALSE(asking_answer.try_receive().has_value());
  EXPECT_FALSE((*state_.pending_permission->lock())->has_value());
  // The question, "ended" and "stopped".
  EXPECT_EQ(payloads(app_, "host-event").size(), 3u);
}

TEST_F(HostForwarderTest, APoisonedSlotRefusesTheQuestionButThePageIsAsked) {
  try {
    // The exception destroys this guard while unwinding, which poisons the lock: later calls of
    // lock() give an error instead of a guard.
    auto held = state_.pending_approval->lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  auto [ask, answer] = runtime::make_reply<bool>();
  std::vector<HostEvent> events;
  events.push_back(make<HostEvent>(HostEvent::Ask{std::move(ask)}));
  run(std::move(events));
  // The question could not be stored, so its reply was dropped.
  EXPECT_FALSE(answer.try_receive().has_value());
  EXPECT_EQ(payloads(app_, "host-event"),
            (std::vector<json>{{{"kind", "ask"}}, {{"kind", "stopped"}}}));
}

// ----- the viewer side -------------------------------------------------------

codec::FrameBuffer image_of(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
  codec::FrameBuffer image;
  image.width = width;
  image.height = height;
  // Four bytes per pixel. The width is widened first, so the product is not computed in 32 bits.
  image.pixels = *codec::PixelBuffer::zeroed(std::size_t{width} * height * 4);
  std::fill(image.pixels.begin(), image.pixels.end(), value);
  return image;
}

// Records, for every viewer-event "ended", whether `viewer` was empty then.
class RecordingFriendlyApp : public shell_testing::FakeApp {
 public:
  // Looks at the slot before passing the event on, so the record shows the state at the moment of
  // "ended", not after it.
  std::expected<void, std::string> emit(std::string_view name, json payload) override {
    if (name == kViewerEvent && payload.value("kind", "") == "ended") {
      auto slot = managed().get<AppState>()->viewer.lock();
      // A poisoned lock is recorded as false, as if the slot were still filled.
      ended_with_slot_empty.push_back(slot && !**slot);
    }
    return FakeApp::emit(name, std::move(payload));
  }
  std::vector<bool> ended_with_slot_empty;
};

// Runs the viewer forwarder step by step. SetUp puts link_ in the viewer slot and starts the
// forwarder on a queue of four; send() adds one event and polls, so its effects can be checked
// right after; end_session() drops the sender, which ends the connection. Unlike run() of the host
// fixture, this uses poll(), which returns when nothing is ready.
class ViewerForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.managed().manage(state_);
    app_.managed().manage<SavedComputers>(computers_);
    **state_->viewer.lock() = link_;
    auto [sender, receiver] = runtime::BoundedQueue<ViewerEvent>::create(4);
    sender_.emplace(std::move(sender));
    // The fields are given by position. The end reason is read from end_reason_ when the forwarder
    // asks for it, so a test can still change it after SetUp.
    ViewerForwarding run{app_,
                         123456789,
                         session::secret::Typed(std::string("typed password")),
                         std::move(receiver),
                         image_,
                         channel_,
                         link_,
                         [this]() -> boost::asio::awaitable<std::string> { co_return end_reason_; },
                         clock_,
                         [this] {
                           // expired() is true only when no owner is left, and the fixture's own
                           // image_ and channel_ count as owners. A test that checks the release
                           // must reset both first.
                           releases_.push_back({image_held_.expired(), channel_held_.expired(),
                                                payloads(app_, "viewer-event").size()});
                         }};
    boost::asio::co_spawn(ctx_, forward_viewer_events(std::move(run)), boost::asio::detached);
    // Brings the forwarder to its first wait on the queue.
    ctx_.poll();
  }

  // False when the queue refuses the event. A true result only says that it was queued, not that
  // it was forwarded.
  bool send(ViewerEvent event) {
    auto sent = sender_->try_send(std::move(event));
    ctx_.poll();
    return sent.has_value();
  }
  void end_session() {
    sender_.reset();
    ctx_.poll();
  }

  boost::asio::io_context ctx_;
  runtime::ManualClock clock_;
  RecordingFriendlyApp app_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<desktop_testing::FakeComputers> computers_ =
      std::make_shared<desktop_testing::FakeComputers>();
  std::shared_ptr<ViewerLink> link_ = std::make_shared<ViewerLink>();
  SharedImage image_ = std::make_shared<runtime::PoisonLock<codec::FrameBuffer>>(image_of(2, 1, 9));
  std::shared_ptr<shell_testing::FakeFrameChannel> channel_ =
      std::make_shared<shell_testing::FakeFrameChannel>();
  std::optional<runtime::QueueSender<ViewerEvent>> sender_;
  std::string end_reason_ = "Bağlantı kapatıldı.";
  // The weak pointers must stay declared after image_ and channel_, as members are initialised in
  // the order of declaration.
  std::weak_ptr<runtime::PoisonLock<codec::FrameBuffer>> image_held_ = image_;
  std::weak_ptr<shell::FrameChannel> channel_held_ = channel_;
  // What the connection still held each time the allocator's room was
  // given back, and how many viewer events had gone out by then.
  struct Release {
    bool image_gone = false;
    bool channel_gone = false;
    std::size_t events = 0;
    // Needed to compare whole vectors of releases; PrintTo makes GoogleTest show a mismatch in
    // words.
    bool operator==(const Release&) const = default;
    friend void PrintTo(const Release& r, std::ostream* out) {
      *out << "{image gone " << r.image_gone << ", channel gone " << r.channel_gone << ", "
           << r.events << " events}";
    }
  };
  std::vector<Release> releases_;
};

proto::HostInfo host_info(std::uint32_t shared) {
  return {"Ofis", "linux", {{"A", 1920, 1080, true}, {"B", 1280, 1024, false}}, shared};
}

// Sends Info twice with a different shared monitor. The page must see both, while the computer is
// remembered once, with its name and the typed password.
TEST_F(ViewerForwarderTest, InfoIsRecordedOnceAndEmittedEachTime) {
  ASSERT_TRUE(send(make<ViewerEvent>(ViewerEvent::Info{host_info(0)})));
  ASSERT_TRUE(send(make<ViewerEvent>(ViewerEvent::Info{host_info(1)})));
  ASSERT_TRUE(send(make<ViewerEvent>(ViewerEvent::Permissions{true, false})));
  ASSERT_TRUE(send(make<ViewerEvent>(
      ViewerEvent::PermissionAnswer{proto::PermissionKind::Control, true, std::nullopt})));
  ASSERT_TRUE(send(make<ViewerEvent>(ViewerEvent::PermissionAnswer{
      proto::PermissionKind::Elevated, false, proto::Refusal::Unsupported})));
  end_session();
  EXPECT_EQ(computers_->calls(),
            std::vector<std::string>{"remember 123456789 Ofis typed password"});
  json monitors =
      json::array({{{"name", "A"}, {"width", 1920}, {"height", 1080}, {"primary", true}},
                   {{"name", "B"}, {"width", 1280}, {"height", 1024}, {"primary", false}}});
  std::vector<json> expected{
      {{"kind", "info"},
       {"info", {{"name", "Ofis"}, {"os", "linux"}, {"shared", 0}, {"monitors", monitors}}}},
      {{"kind", "info"},
       {"info", {{"name", "Ofis"}, {"os", "linux"}, {"shared", 1}, {"monitors", monitors}}}},
      {{"kind", "permissions"}, {"control", true}, {"elevated", false}},
      {{"kind", "permissionAnswer"},
       {"permission", "control"},
       {"granted", true},
       {"reason", nullptr}},
      {{"kind", "permissionAnswer"},
       {"permission", "elevated"},
       {"granted", false},
       {"reason", "unsupported"}},
      {{"kind", "ended"}, {"reason", "Bağlantı kapatıldı."}},
  };
  EXPECT_EQ(payloads(app_, "viewer-event"), expected);
  // One "ended", emitted when the slot had already been emptied.
  EXPECT_EQ(app_.ended_with_slot_empty, std::vector<bool>{true});
  // The link is closed as well, so a page that still holds it gets an error instead of posting to
  // a session that has ended.
  EXPECT_EQ(link_->post(LinkSelectMonitor{0}).error(), "Bağlantı kapandı.");
}

TEST_F(ViewerForwarderTest, AConnectionEndedBeforeInfoRecordsNothing) {
  end_reason_ = "declined by host";
  end_session();
  // Without an Info nothing is remembered, so a declined connection leaves no saved computer.
  EXPECT_TRUE(computers_->calls().empty());
  EXPECT_EQ(payloads(app_, "viewer-event"),
            (std::vector<json>{{{"kind", "ended"}, {"reason", "declined by host"}}}));
  EXPECT_FALSE(*state_->viewer.lock().value());
}

TEST_F(ViewerForwarderTest, FramesArePackedFromTheImage) {
  ASSERT_TRUE(send(make<ViewerEvent>(ViewerEvent::Frame{2, 1, true, {{0, 0, 2, 1}}})));
  ASSERT_TRUE(send(make<ViewerEvent>(ViewerEvent::Frame{2, 1, false, {}})));
  end_session();
  auto messages = channel_->messages();
  ASSERT_EQ(messages.size(), 2u);
  // Numbers are 32 bits, lowest byte first. The header has four: width 2, height 1, and two that
  // are both 1 here and both 0 in the second message. Then comes the rectangle 0, 0, 2, 1,
  // followed by its pixels: two of four bytes, all 9 as in image_. The second frame has no
  // rectangle and is just the 16 bytes of header.
  std::vector<std::uint8_t> keyframe{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};
  keyframe.insert(keyframe.end(), 8, 9);
  EXPECT_EQ(messages[0], keyframe);
  EXPECT_EQ(messages[1],
            (std::vector<std::uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(payloads(app_, "viewer-event").size() == 1);  // only "ended"
}

TEST_F(ViewerForwarderTest, MergedFramesAreFlushedOnTheClock) {
  channel_->pause_reading();
  // The first kMaxUnreadFrames frames go out and the last two are held back. n % 2 alternates
  // between the left and the right pixel, so the two held frames cover both pixels whatever the
  // limit is.
  for (std::uint32_t n = 0; n < kMaxUnreadFrames + 2; ++n) {
    ASSERT_TRUE(send(make<ViewerEvent>(ViewerEvent::Frame{2, 1, false, {{n % 2, 0, 1, 1}}})));
  }
  EXPECT_EQ(channel_->messages().size(), kMaxUnreadFrames);
  channel_->read_all();
  // The clock moves only by hand; poll() then lets the forwarder send what it held. The message is
  // 40 bytes: 16 of header, 16 for one rectangle and 8 of pixels. Two separate rectangles would
  // make it 56.
  clock_.advance(kFrameFlushInterval);
  ctx_.poll();
  ASSERT_EQ(channel_->messages().size(), kMaxUnreadFrames + 1);
  // The two merged pixels adjoin: one rectangle of two pixels.
  EXPECT_EQ(channel_->messages().back().size(), 16u + 16 + 2 * 4);
  end_session();
}

TEST_F(ViewerForwarderTest, AGonePageStopsForwardingAndTheSessionIsNotHeldUp) {
  channel_->close();
  // The queue takes the frame before the forwarder runs, so send() succeeds; delivery to the
  // closed channel then fails within its poll.
  ASSERT_TRUE(send(make<ViewerEvent>(ViewerEvent::Frame{2, 1, true, {{0, 0, 2, 1}}})));
  // Nobody reads any more: the queue is closed instead of filling up.
  EXPECT_EQ(sender_->try_send(make<ViewerEvent>(ViewerEvent::Permissions{true, true})).error(),
            runtime::QueueError::closed());
  EXPECT_EQ(payloads(app_, "viewer-event"),
            (std::vector<json>{{{"kind", "ended"}, {"reason", "Bağlantı kapatıldı."}}}));
  EXPECT_EQ(app_.ended_with_slot_empty, std::vector<bool>{true});
}

// The room of a connection's blocks goes back once, when nothing of the
// connection is held any more, however forwarding ended.
TEST_F(ViewerForwarderTest, TheAllocatorsRoomGoesBackOnceTheConnectionIsAllLetGoOf) {
  // The forwarder's are then the only holds on the image and the channel.
  image_.reset();
  channel_.reset();
  ASSERT_TRUE(send(make<ViewerEvent>(ViewerEvent::Frame{2, 1, true, {{0, 0, 2, 1}}})));
  ASSERT_TRUE(send(make<ViewerEvent>(ViewerEvent::Permissions{true, false})));
  EXPECT_TRUE(releases_.empty()) << "the connection still runs";
  end_session();
  // One release, after everything was let go of. The two events are "permissions" and "ended": the
  // frame went through the channel and is not counted, and the release comes after "ended".
  EXPECT_EQ(releases_, (std::vector<Release>{{true, true, 2}}));
}

TEST_F(ViewerForwarderTest, AConnectionWhosePageWentGivesItsRoomBackToo) {
  image_.reset();
  // Closed before the fixture gives up its pointer; the forwarder's own hold keeps the channel
  // alive until it tries to send.
  channel_->close();
  channel_.reset();
  ASSERT_TRUE(send(make<ViewerEvent>(ViewerEvent::Frame{2, 1, true, {{0, 0, 2, 1}}})));
  // Forwarding ended inside send(), without end_session() and with the sender still open. The one
  // event is "ended".
  EXPECT_EQ(releases_, (std::vector<Release>{{true, true, 1}}));
}

// A newer connection has taken the slot before this one ends. The forwarder may empty the slot
// only while it holds its own link; otherwise it would cut off the newer connection. "ended" is
// emitted all the same.
TEST_F(ViewerForwarderTest, TheSlotOfALaterConnectionIsLeftAlone) {
  auto later = std::make_shared<ViewerLink>();
  **state_->viewer.lock() = later;
  end_session();
  EXPECT_EQ(*state_->viewer.lock().value(), later);
  EXPECT_EQ(payloads(app_, "viewer-event").size(), 1u);
}

// The page's command as the session gets it, as the backend converts it.
peer::ViewerCommand to_session(LinkCommand command) {
  if (auto* input = std::get_if<LinkInput>(&command)) {
    return {peer::ViewerCommand::Input{std::move(input->event)}};
  }
  if (auto* monitor = std::get_if<LinkSelectMonitor>(&command)) {
    return {peer::ViewerCommand::SelectMonitor{monitor->index}};
  }
  if (auto* request = std::get_if<LinkRequestPermission>(&command)) {
    return {peer::ViewerCommand::RequestPermission{request->elevated}};
  }
  // Whatever is not matched above becomes Disconnect, so a new kind of LinkCommand needs a branch
  // of its own here.
  return {peer::ViewerCommand::Disconnect{}};
}

TEST(CommandPumpTest, CommandsReachTheSessionInOrderAndDisconnectEndsIt) {
  boost::asio::io_context ctx;
  auto link = std::make_shared<ViewerLink>();
  // Room for two is less than the commands posted, so the pump has to wait for the session.
  auto [sender, receiver] = runtime::BoundedQueue<peer::ViewerCommand>::create(2);
  boost::asio::co_spawn(ctx, pump_viewer_commands(link, std::move(sender), to_session),
                        boost::asio::detached);
  // The pump has not run yet, so these four gather on the link until the poll below.
  ASSERT_TRUE(link->post(LinkInput{proto::KeyInput{U'a', true}}));
  ASSERT_TRUE(link->post(LinkSelectMonitor{1}));
  ASSERT_TRUE(link->post(LinkRequestPermission{false}));
  ASSERT_TRUE(link->post(LinkInput{proto::MoveInput{1, 1}}));
  ctx.poll();
  ASSERT_TRUE(link->disconnect());
  std::vector<peer::ViewerCommand> got;
  // Each round lets the pump fill the room that was freed, then empties the queue. Four commands
  // through a queue of two need at least two rounds.
  for (int n = 0; n < 3; ++n) {
    ctx.poll();
    while (auto item = receiver.try_receive())
      got.push_back(std::move(*item));
  }
  // The session's queue held two and the pump a third; disconnect then
  // overtook the move still waiting on the link.
  using Command = peer::ViewerCommand;
  EXPECT_EQ(got, (std::vector<Command>{{Command::Input{proto::KeyInput{U'a', true}}},
                                       {Command::SelectMonitor{1}},
                                       {Command::RequestPermission{false}},
                                       {Command::Disconnect{}}}));
  { auto gone = std::move(receiver); }
  ctx.poll();
  // With the receiver gone and the link closed the pump has nothing left to wait for, and run()
  // returns.
  link->close();
  ctx.run();
}

}  // namespace
}  // namespace qerno::desktop
