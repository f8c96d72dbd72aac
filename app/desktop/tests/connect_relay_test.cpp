// `connect` with the real dialer through the real qerno-relay, against a
// host made of the relay client and the host's side of the sign-in.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>

#include "backend_fakes.h"
#include "qerno/desktop/commands.h"
#include "qerno/desktop/credential_store_fake.h"
#include "qerno/desktop/peer_services.h"
#include "qerno/relay/client.h"
#include "qerno/relay_testing/relay_process.h"
#include "qerno/runtime/transport.h"
#include "qerno/session/sign_in.h"
#include "qerno/shell_testing/fake_app.h"

namespace qerno::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The form the host holds: capitals without a dash. The tests enter it as 2345-abcd, which must
// match.
constexpr std::string_view kCode = "2345ABCD";

// Registers with the relay, then runs the host's side of every sign-in the
// relay announces, with kCode.
boost::asio::awaitable<void> run_host(std::string address, std::promise<std::uint32_t> id) {
  static const auto key = relay::DeviceSigningKey::generate();
  auto registration = co_await relay::register_legacy(address, key);
  if (!registration) {
    // An ID of 0 reports failed registration. The promise is set on this path too, so that
    // start_host gets an answer it can return and the test can check.
    id.set_value(0);
    co_return;
  }
  id.set_value(registration->host_id);
  // Sign-ins are handled one after another, and the loop ends when the relay connection gives no
  // further message. Other kinds of message, and sessions that cannot be joined, are skipped so
  // that the host stays available for the next attempt.
  for (;;) {
    auto message = co_await relay::receive_from_relay(registration->connection);
    if (!message)
      co_return;
    const auto* incoming = std::get_if<proto::from_relay::Incoming>(&*message);
    if (incoming == nullptr)
      continue;
    auto joined = co_await relay::accept_session(address, incoming->ticket);
    if (!joined)
      continue;
    auto transport = runtime::make_tcp_transport(std::move(*joined));
    session::SecretFor secret_for = [](session::PairingMode mode) -> session::SecretLookup {
      // An empty optional tells the sign-in that this host has no secret for the requested mode;
      // it is a normal answer, not an error.
      if (mode != session::PairingMode::Code)
        return std::optional<session::Secret>();
      return std::optional<session::Secret>(session::secret::PairingCode(std::string(kCode)));
    };
    auto outcome = co_await session::establish(std::move(transport), registration->host_id,
                                               incoming->ticket, std::move(secret_for));
    (void)outcome;  // a channel that closes when dropped
  }
}

// Runs the connect command as the page would call it, with a real relay process and the real
// connector, while the credential store, computers, account and sharing are fakes. Tests call
// start_host for an ID to dial, then connect, and look at the answer, the events sent to the page
// and the viewer slot in AppState.
class ConnectRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(relay_.address().empty()) << relay_.first_line();
    app_.managed().manage(std::make_shared<AppState>());
    BackendParts parts{runtime_,
                       std::make_shared<FakeCredentialStore>(),
                       [this](const std::filesystem::path&) { return computers_; },
                       [](const std::filesystem::path&) {
                         return std::make_shared<desktop_testing::FakeAccount>();
                       },
                       std::make_shared<desktop_testing::FakeSharing>(),
                       std::make_shared<PeerViewerConnector>(*runtime_, clock_)};
    ASSERT_TRUE(make_setup_hook(parts)(app_).has_value());
  }
  // Stops the runtime while the relay, the app and the fakes still exist, because run_host may
  // still be waiting for a message.
  void TearDown() override { runtime_->stop(); }

  shell::Answer connect(std::string relay, std::uint32_t id, std::string code) {
    auto [channel_id, channel] = app_.open_channel();
    json args{{"relay", std::move(relay)},
              {"id", std::to_string(id)},
              {"mode", "code"},
              {"secret", std::move(code)},
              {"remember", false},
              {"frames", shell_testing::FakeApp::channel_arg(channel_id)}};
    auto [call, box] = shell_testing::make_call(app_, "connect", std::move(args));
    EXPECT_TRUE(invoke_handler(call));
    // The answer can arrive after the handler has returned, since dialing and signing in run on
    // the runtime; hence the wait. A timeout records a failure and yields a default answer, so the
    // caller never reads an empty optional.
    auto answer = box->wait(30s);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(shell::Answer{});
  }

  std::uint32_t start_host() {
    std::promise<std::uint32_t> id;
    // The future has to be taken before the promise is moved into the coroutine.
    auto registered = id.get_future();
    runtime_->spawn(run_host(relay_.address(), std::move(id)));
    EXPECT_EQ(registered.wait_for(30s), std::future_status::ready);
    return registered.get();
  }

  // Members are destroyed in reverse order, so the clock and the relay outlive the runtime and the
  // app that use them.
  runtime::SystemClock clock_;
  // Port 0 lets the system choose a free port, so tests must ask relay_.address() for the real
  // one.
  relay_testing::RelayProcess relay_{{QERNO_RELAY_BINARY, "127.0.0.1:0", true}};
  std::shared_ptr<runtime::Runtime> runtime_ =
      std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2, 1, {}});
  std::shared_ptr<desktop_testing::FakeComputers> computers_ =
      std::make_shared<desktop_testing::FakeComputers>();
  shell_testing::FakeApp app_{"/qerno-test/data"};
};

TEST_F(ConnectRelayTest, TheRelaysRefusalsAndAnUnreachableRelay) {
  auto offline = connect(relay_.address(), 999999999, "ABCD-2345");
  EXPECT_FALSE(offline.ok);
  EXPECT_EQ(offline.value, json("Bu ID'ye sahip cihaz şu an çevrim dışı."));
  // An address without a port, a port where no relay is expected, and a name under the reserved
  // .invalid domain all lead to the same message.
  for (const char* address : {"127.0.0.1", "127.0.0.1:1", "no-such-host.invalid:21116"}) {
    auto unreachable = connect(address, 123456789, "ABCD-2345");
    EXPECT_EQ(unreachable.value, json("Sunucuya ulaşılamadı.")) << address;
  }
  // After failed attempts the viewer slot must be empty, or it would look as if a session were
  // still open.
  EXPECT_FALSE(*app_.managed().get<AppState>()->viewer.lock().value());
}

TEST_F(ConnectRelayTest, AWrongCodeThenTheRightOne) {
  auto host_id = start_host();
  ASSERT_NE(host_id, 0u);
  auto wrong = connect(relay_.address(), host_id, "ABCD-2346");
  EXPECT_EQ(wrong.value, json("Kod yanlış."));
  // A refused sign-in is reported through the answer alone; the page gets no event for a session
  // that never began.
  EXPECT_TRUE(app_.events().empty());

  // The same registered host serves this second attempt, because its loop goes on after the failed
  // one. The dash and the small letters do not matter.
  auto right = connect(relay_.address(), host_id, "2345-abcd");
  EXPECT_TRUE(right.ok) << right.value.dump();
  // The session ends for the page exactly once, after the slot is free.
  ASSERT_TRUE(app_.wait_for_events(1, 10s));
  auto events = app_.events();
  // A count of exactly one catches a session whose end is announced twice.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "viewer-event");
  EXPECT_EQ(events[0].payload.value("kind", ""), "ended");
  // The host dropped its channel without a closing word.
  EXPECT_EQ(events[0].payload.value("reason", ""), "connection closed");
  EXPECT_FALSE(*app_.managed().get<AppState>()->viewer.lock().value());
}

}  // namespace
}  // namespace qerno::desktop
