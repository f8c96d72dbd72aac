// Writers of the session that overlap on two threads: memory and the
// credential store must end in agreement.
#include "account_test_data.h"
#include "account_test_print.h"
#include "gated_credential_store.h"
#include "qerno/desktop/account.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>

namespace qerno::desktop {
namespace {

using desktop_testing::GatedCredentialStore;
using desktop_testing::kToken;

TEST(AccountWriters, OverlappingWritersLeaveMemoryAndStoreInAgreement) {
  const Stored first(1, "https://a.example", "first", kToken);
  const Stored second(1, "https://b.example", "second", kToken);
  const struct {
    std::string name;
    GatedCredentialStore::Gate gate;
    bool first_is_save;  // else the first writer is a sign-out
  } cases[] = {
      {"two sign-ins", GatedCredentialStore::Gate::AfterFirstSet, true},
      {"sign-out, then a sign-in", GatedCredentialStore::Gate::BeforeFirstRemove, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedCredentialStore store(c.gate);
    store.fake.put(kSessionEntry, encode_stored(Stored(1, "https://o.example", "old", kToken)));
    const auto account = Account::restore(store, "pc");

    // The first writer runs on a thread of its own and stops inside the store.
    boost::asio::io_context other;
    boost::asio::co_spawn(
        other,
        [](std::shared_ptr<Account> a, bool save, Stored s) -> boost::asio::awaitable<void> {
          if (save) {
            EXPECT_TRUE((co_await a->save_session(std::move(s))).has_value());
          } else {
            EXPECT_TRUE((co_await a->clear_session()).has_value());
          }
        }(account, c.first_is_save, first),
        boost::asio::detached);
    std::thread writer([&] { other.run(); });
    store.wait_held();

    // The second writer meanwhile: it must wait for the first.
    boost::asio::io_context here;
    bool saved = false;
    boost::asio::co_spawn(
        here,
        [](std::shared_ptr<Account> a, Stored s, bool* done) -> boost::asio::awaitable<void> {
          EXPECT_TRUE((co_await a->save_session(std::move(s))).has_value());
          *done = true;
        }(account, second, &saved),
        boost::asio::detached);
    here.poll();
    EXPECT_FALSE(saved) << "the second writer did not wait for the first";

    store.release();
    writer.join();
    here.restart();
    here.run();
    ASSERT_TRUE(saved);
    const auto text = store.fake.stored(kSessionEntry);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(parse_stored(*text), second);
    EXPECT_EQ(account->session_snapshot().value(), second);
  }
}

}  // namespace
}  // namespace qerno::desktop
