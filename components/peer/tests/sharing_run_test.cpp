// One whole sharing run through the real qerno-relay program: the relay
// service registers, a viewer reaches it with the code it announced, the
// host user approves, frames reach the viewer's image, the viewer leaves,
// and the run reports the session's end and a fresh code; stopping the run
// then ends the event queue.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qerno/peer/relay_service.h"
#include "qerno/peer/viewer.h"
#include "qerno/peer_testing/channels.h"
#include "qerno/peer_testing/scripted_backends.h"
#include "qerno/relay/client.h"
#include "qerno/relay_testing/relay_process.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/queue.h"
#include "qerno/runtime/transport.h"
#include "qerno/runtime_testing/run.h"
#include "qerno/session/sign_in.h"

namespace qerno::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Filled by host_page and read by the test body between its waits. host_page holds it by
// reference, so it must live for as long as that coroutine may still run.
struct RunSaw {
  // One label per event in order of arrival, compared as a whole at the end, so a missing, extra
  // or swapped event fails the test.
  std::vector<std::string> kinds;
  std::vector<std::string> codes;
  // Empty until the first Online event, which makes it the signal that a viewer can be started.
  std::optional<std::uint32_t> host_id;
  std::vector<std::string> ended;
  // Set only once receive() comes back empty, which tells a finished queue apart from one that is
  // merely quiet.
  bool queue_ended = false;
};

// Plays the host's user. The receiver is taken by value so the coroutine frame owns it, and the
// loop runs until the queue ends, not until some particular event.
asio::awaitable<void> host_page(HostEventReceiver events, RunSaw& saw) {
  while (auto event = co_await events.receive()) {
    if (auto* code = event->get_if<HostEvent::Code>()) {
      saw.codes.push_back(code->code);
      saw.kinds.push_back("Code");
    } else if (auto* online = event->get_if<HostEvent::Online>()) {
      saw.host_id = online->id;
      saw.kinds.push_back("Online");
    } else if (auto* ask = event->get_if<HostEvent::Ask>()) {
      saw.kinds.push_back("Ask");
      // The approval is given at once, inside the loop; the Started event that the test expects
      // can only follow this answer.
      ask->responder.send(true);
    } else if (auto* started = event->get_if<HostEvent::Started>()) {
      saw.kinds.push_back(started->password ? "Started password" : "Started code");
    } else if (auto* ended = event->get_if<HostEvent::Ended>()) {
      saw.kinds.push_back("Ended");
      saw.ended.push_back(ended->reason);
    } else if (event->is<HostEvent::Account>()) {
      saw.kinds.push_back("Account");
    } else {
      // Kinds with no branch of their own, such as Offline or WrongCode, still leave a label, so
      // an unexpected one breaks the final comparison instead of passing unseen.
      saw.kinds.push_back("other");
    }
  }
  saw.queue_ended = true;
}

// Reaches the host with `code`, waits for the first frame, then leaves.
asio::awaitable<std::optional<ViewerResult>> viewer(std::string address, std::uint32_t host_id,
                                                    std::string code, runtime::Clock& clock) {
  auto reached = co_await relay::reach_host(address, host_id);
  if (!reached) {
    // ADD_FAILURE with co_return is used because the ASSERT macros expand to a plain return, which
    // a coroutine may not contain. The empty result tells the test that no viewer ran.
    ADD_FAILURE() << reached.error().message();
    co_return std::nullopt;
  }
  // Only the connection is moved out; the ticket stays in `reached` and is needed by the handshake
  // below.
  auto transport = runtime::make_tcp_transport(std::move(reached->connection));
  session::secret::PairingCode secret{std::move(code)};
  auto channel = co_await session::establish(std::move(transport), host_id, reached->ticket,
                                             std::move(secret));
  if (!channel) {
    ADD_FAILURE() << channel.error().message();
    co_return std::nullopt;
  }
  auto image = std::make_shared<runtime::PoisonLock<codec::FrameBuffer>>();
  auto [event_tx, event_rx] = runtime::BoundedQueue<ViewerEvent>::create(kViewerEventQueueCapacity);
  auto [command_tx, command_rx] =
      runtime::BoundedQueue<ViewerCommand>::create(kViewerCommandQueueCapacity);
  // Captures nothing on purpose: a lambda's captures live in the lambda object, not in the
  // coroutine frame, while parameters are kept in the frame. The page can therefore go on after
  // viewer() is done.
  auto page = [](ViewerEventReceiver events,
                 ViewerCommandSender commands) -> asio::awaitable<void> {
    // Being optional, the sender can be given up in the middle of the loop, and it doubles as a
    // once-only flag: with two frames, the first sends Disconnect and the second finds it empty.
    std::optional<ViewerCommandSender> held{std::move(commands)};
    while (auto event = co_await events.receive()) {
      if (event->is<ViewerEvent::Frame>() && held) {
        const ViewerCommand disconnect{ViewerCommand::Disconnect{}};
        co_await held->send(disconnect);
        held.reset();
      }
    }
  };
  auto page_task = page(std::move(event_rx), std::move(command_tx));
  auto executor = co_await asio::this_coro::executor;
  // The page has to run beside run_viewer, not before it. Awaited here, it would wait for events
  // that run_viewer has not begun to send, and the command to leave would never be given.
  asio::co_spawn(executor, std::move(page_task), asio::detached);
  co_return co_await run_viewer(std::move(channel->writer), std::move(channel->reader), image,
                                std::move(event_tx), std::move(command_rx), clock);
}

TEST(SharingRunTest, ViewerAdmittedStreamedAndLeftThenAFreshCodeAndStop) {
  relay_testing::RelayProcess relay({.binary = QERNO_RELAY_BINARY, .quiet = true});
  // An empty address means there is no relay to talk to, so the test stops here and prints the
  // program's first line as a hint to the cause.
  ASSERT_FALSE(relay.address().empty()) << relay.first_line();

  asio::io_context context;
  runtime::SystemClock clock;
  runtime::BlockingPool pool(2);
  auto screen = std::make_shared<peer_testing::FakeScreen>(320, 200);
  auto inputs = std::make_shared<peer_testing::InputLog>();
  auto factory_calls = std::make_shared<std::size_t>(0);

  auto [stop_tx, stop_rx] = runtime::Watch<bool>::create(false);
  // No password is set, so the pairing code is the way in, and the Started event is expected to
  // carry password false.
  auto [pw_tx, pw_rx] = runtime::Watch<std::optional<session::PasswordHash>>::create(std::nullopt);
  auto [link_tx, link_rx] = create_account_link(LinkSignedOut{});
  auto [events_tx, events_rx] = runtime::BoundedQueue<HostEvent>::create(kHostEventQueueCapacity);
  auto config = std::make_shared<HostConfig>(HostConfig{relay.address(), "sharing test", 20, false,
                                                        relay::DeviceSigningKey::generate(), true});
  // events_tx moves into the service, so the test keeps no sender that could hold the event queue
  // open; the wait for queue_ended at the end relies on this. stop_tx stays with the test.
  ServiceArgs args{config,
                   peer_testing::scripted_factory(screen, inputs, factory_calls),
                   std::move(events_tx),
                   std::move(stop_rx),
                   {},
                   std::move(pw_rx),
                   std::move(link_rx)};

  RunSaw saw;
  std::optional<std::expected<void, PeerError>> service_result;
  // Three layers: the outer optional is empty while the viewer runs, the inner one is empty when
  // it failed to connect or pair, and ViewerResult itself is nullopt when the viewer closed the
  // session.
  std::optional<std::optional<ViewerResult>> viewer_result;
  asio::co_spawn(context, run_service(std::move(args), ServiceEnv{clock, pool}),
                 [&](std::exception_ptr e, std::expected<void, PeerError> r) {
                   if (e) {
                     // Rethrowing lets the exception escape through whoever is running the
                     // context, so the run does not just wait for a result that will never be set.
                     std::rethrow_exception(e);
                   }
                   service_result = std::move(r);
                 });
  asio::co_spawn(context, host_page(std::move(events_rx), saw), asio::detached);

  // A whole run through the relay program may take longer than one exchange.
  auto run_until = [&](const std::function<bool()>& done) {
    return runtime_testing::run_until(context, done, 30s);
  };

  // A viewer needs both the id and a code. Code is announced before Online, so once the id is
  // there exactly one code must have been recorded.
  ASSERT_TRUE(run_until([&] { return saw.host_id.has_value(); }));
  ASSERT_EQ(saw.codes.size(), 1u);
  // The code is copied into the coroutine's own string, so it stays valid when the second code
  // makes saw.codes grow.
  asio::co_spawn(context, viewer(relay.address(), *saw.host_id, saw.codes[0], clock),
                 [&](std::exception_ptr e, std::optional<ViewerResult> r) {
                   if (e) {
                     std::rethrow_exception(e);
                   }
                   viewer_result = std::move(r);
                 });
  // The viewer's result and the host's events come from two ends of a connection, so neither is
  // sure to be last. Waiting for all three keeps the checks below from running too early.
  ASSERT_TRUE(run_until(
      [&] { return viewer_result.has_value() && saw.ended.size() == 1 && saw.codes.size() == 2; }));
  ASSERT_TRUE(viewer_result->has_value());
  EXPECT_EQ(**viewer_result, ViewerResult(std::nullopt)) << "the viewer closed it";
  EXPECT_EQ(saw.ended[0], "ViewerLeft(\"closed by viewer\")");
  EXPECT_NE(saw.codes[1], saw.codes[0]);
  EXPECT_EQ(*factory_calls, 1u);
  // The closing Code after Ended shows that the service went back to waiting for a viewer by
  // itself, before any stop was asked for.
  const std::vector<std::string> expected{"Code",         "Account", "Online", "Ask",
                                          "Started code", "Ended",   "Code"};
  EXPECT_EQ(saw.kinds, expected);

  stop_tx.send(true);
  ASSERT_TRUE(run_until([&] { return service_result.has_value() && saw.queue_ended; }));
  EXPECT_TRUE(service_result->has_value());
  // The queue has been drained by now, so a size still equal to the seven expected labels proves
  // that stopping added no event.
  EXPECT_EQ(saw.kinds.size(), expected.size()) << "nothing after the stop";
}

}  // namespace
}  // namespace qerno::peer
