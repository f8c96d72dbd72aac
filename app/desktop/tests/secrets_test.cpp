// No password that the backend holds for the user is left behind in the heap
// blocks it gives back: each case watches the freed blocks for the password
// while the code under test runs, and looks at what was stored to be sure
// the password went the whole way.
#include <gtest/gtest.h>

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "freed_memory_watch.h"
#include "qerno/desktop/credential_store_fake.h"
#include "qerno/desktop/forwarders.h"
#include "qerno/desktop/store_services.h"
#include "qerno/peer/types.h"
#include "qerno/runtime/clock.h"
#include "qerno/shell/testing/fake_app.h"
#include "test_folder.h"

namespace qerno::desktop {
namespace {

using testing::FreedMemoryWatch;

constexpr std::string_view kPassword = "a password long enough for the heap";

TEST(FreedMemoryWatchTest, FindsAnUnwipedTextAndMissesAWipedOne) {
  std::size_t unwiped = 0;
  {
    FreedMemoryWatch watch(kPassword);
    { auto text = std::make_unique<std::string>(kPassword); }
    unwiped = watch.blocks_with_secret();
  }
  EXPECT_GE(unwiped, 1u);

  FreedMemoryWatch watch(kPassword);
  {
    std::string text(kPassword);
    sodium_memzero(text.data(), text.size());
  }
  EXPECT_EQ(watch.blocks_with_secret(), 0u);
}

TEST(ViewerForwarderSecretTest, TheRememberedPasswordIsWipedWhenTheConnectionEnds) {
  testing::TestFolder folder;
  auto keyring = std::make_shared<FakeCredentialBackend>();
  shell::testing::FakeApp app(folder.path());
  auto state = std::make_shared<AppState>();
  app.managed().manage(state);
  app.managed().manage<SavedComputers>(StoreSavedComputers::load(folder.path(), keyring));
  auto link = std::make_shared<ViewerLink>();
  **state->viewer.lock() = link;
  boost::asio::io_context ctx;
  runtime::ManualClock clock;
  auto [sender, receiver] = runtime::BoundedQueue<peer::ViewerEvent>::create(4);
  auto events = std::make_optional(std::move(sender));
  peer::ViewerEvent info{peer::ViewerEvent::Info{{"Ofis", "linux", {{"A", 800, 600, true}}, 0}}};

  std::size_t freed_with_password = 0;
  {
    FreedMemoryWatch watch(kPassword);
    ViewerForwarding<peer::ViewerEvent> run{
        app,
        123456789,
        session::secret::Typed(std::string(kPassword)),
        std::move(receiver),
        std::make_shared<runtime::PoisonLock<codec::FrameBuffer>>(),
        std::make_shared<shell::testing::FakeFrameChannel>(),
        link,
        []() -> boost::asio::awaitable<std::string> { co_return "Bağlantı kapatıldı."; },
        clock};
    boost::asio::co_spawn(ctx, forward_viewer_events(std::move(run)), boost::asio::detached);
    ASSERT_TRUE(events->try_send(std::move(info)).has_value());
    ctx.poll();
    events.reset();
    ctx.run();
    freed_with_password = watch.blocks_with_secret();
  }
  EXPECT_EQ(keyring->stored("viewer-123456789"), std::string(kPassword));
  ASSERT_FALSE(app.events().empty());
  EXPECT_EQ(app.events().back().payload.value("kind", ""), "ended");
  EXPECT_EQ(freed_with_password, 0u);
}

}  // namespace
}  // namespace qerno::desktop
