// No password that the backend holds for the user is left behind in the heap
// blocks it gives back: each case watches the freed blocks for the password
// while the code under test runs, and looks at what was stored to be sure
// the password went the whole way.
#include <gtest/gtest.h>

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend_fakes.h"
#include "freed_memory_watch.h"
#include "qerno/desktop/account_commands.h"
#include "qerno/desktop/commands.h"
#include "qerno/desktop/credential_store_fake.h"
#include "qerno/desktop/forwarders.h"
#include "qerno/desktop/saved_computer_commands.h"
#include "qerno/peer/types.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime_testing/test_folder.h"
#include "qerno/shell_testing/fake_app.h"

namespace qerno::desktop {
namespace {

using desktop_testing::FreedMemoryWatch;
using nlohmann::json;
using namespace std::chrono_literals;

// 35 characters, too long for the buffer inside a std::string in the common standard libraries, so
// each string holding it owns a heap block. A short password would stay inside the string object,
// and the watch would have no freed block to find.
constexpr std::string_view kPassword = "a password long enough for the heap";

// Keeps the compiler from leaving out an allocation whose block it can see
// is never read.
void escape(const void* block) {
  // Emits no instruction, but the memory clobber makes the compiler assume that the bytes behind
  // block are read here, so the text must really have been written to it.
  asm volatile("" : : "g"(block) : "memory");
}

// Shows that the watch can tell the two cases apart. The tests below expect a count of 0, which
// would prove nothing if a plain string freed without wiping were not found.
TEST(FreedMemoryWatchTest, FindsAnUnwipedTextAndMissesAWipedOne) {
  std::size_t unwiped = 0;
  {
    FreedMemoryWatch watch(kPassword);
    {
      std::string text(kPassword);
      escape(text.data());
    }
    // Read after the inner scope has freed the text and while the watch still runs.
    unwiped = watch.blocks_with_secret();
  }
  EXPECT_GE(unwiped, 1u);

  FreedMemoryWatch watch(kPassword);
  {
    std::string text(kPassword);
    escape(text.data());
    // Wipes while the string still owns its block; the destructor then frees zeros. Unlike a plain
    // memset before a free, sodium_memzero is not optimized away.
    sodium_memzero(text.data(), text.size());
  }
  EXPECT_EQ(watch.blocks_with_secret(), 0u);
}

// Runs the forwarder by hand on one io_context: it gets an Info event, then the end of its queue.
// The password has to reach the keyring and still leave no readable copy in a freed block.
TEST(ViewerForwarderSecretTest, TheRememberedPasswordIsWipedWhenTheConnectionEnds) {
  runtime_testing::TestFolder folder;
  auto keyring = std::make_shared<FakeCredentialStore>();
  shell_testing::FakeApp app(folder.path());
  auto state = std::make_shared<AppState>();
  app.managed().manage(state);
  app.managed().manage<SavedComputers>(SavedComputerCommands::load(folder.path(), keyring));
  auto link = std::make_shared<ViewerLink>();
  **state->viewer.lock() = link;
  boost::asio::io_context ctx;
  runtime::ManualClock clock;
  auto [sender, receiver] = runtime::BoundedQueue<peer::ViewerEvent>::create(4);
  // Held in an optional so that the test can destroy the sender at a moment of its choosing.
  auto events = std::make_optional(std::move(sender));
  peer::ViewerEvent info{peer::ViewerEvent::Info{{"Ofis", "linux", {{"A", 800, 600, true}}, 0}}};

  std::size_t freed_with_password = 0;
  {
    // Starts before the typed password is built, so the temporaries that carry it into the run are
    // watched too.
    FreedMemoryWatch watch(kPassword);
    ViewerForwarding run{
        app,
        123456789,
        session::secret::Typed(std::string(kPassword)),
        std::move(receiver),
        std::make_shared<runtime::PoisonLock<codec::FrameBuffer>>(),
        std::make_shared<shell_testing::FakeFrameChannel>(),
        link,
        []() -> boost::asio::awaitable<std::string> { co_return "Bağlantı kapatıldı."; },
        clock};
    // Only queues the coroutine; it first runs in poll() below, when the Info event is already
    // waiting.
    boost::asio::co_spawn(ctx, forward_viewer_events(std::move(run)), boost::asio::detached);
    ASSERT_TRUE(events->try_send(std::move(info)).has_value());
    // Lets the forwarder handle Info while the sender still exists, so that connecting and ending
    // are two separate steps.
    ctx.poll();
    // Dropping the sender closes the queue, which is how the forwarder learns that the connection
    // is over.
    events.reset();
    // Returns once no work is left, so the coroutine has finished and its frame, with the password
    // it held, is freed before the count is taken.
    ctx.run();
    freed_with_password = watch.blocks_with_secret();
  }
  // Proves that the password was really used; a count of 0 would also come from a run that dropped
  // it early.
  EXPECT_EQ(keyring->stored("viewer-123456789"), std::string(kPassword));
  ASSERT_FALSE(app.events().empty());
  EXPECT_EQ(app.events().back().payload.value("kind", ""), "ended");
  EXPECT_EQ(freed_with_password, 0u);
}

// A backend of fakes for one command call, with the freed blocks watched
// from the handler call until the runtime has finished the call's task and
// the call itself is gone.
struct Backend {
  // The members below are initialized before this body runs, so the fakes exist when the setup
  // hook asks for them. The test keeps its own pointers to them and can script or inspect them
  // after the setup.
  Backend() {
    app.managed().manage(state);
    BackendParts parts;
    parts.runtime = runtime;
    parts.credentials = credentials;
    // Both loaders ignore the folder and hand back the fakes. They reach them through this, so the
    // Backend has to stay where it was built while they are in use.
    parts.load_computers = [this](const std::filesystem::path&) { return computers; };
    parts.restore_account = [this](const std::filesystem::path&) { return account; };
    parts.sharing = std::make_shared<desktop_testing::FakeSharing>();
    parts.viewers = connector;
    EXPECT_TRUE(make_setup_hook(std::move(parts))(app).has_value());
  }
  // Stops the workers before any member is destroyed; app, declared last, would go first. After
  // call() this is a second stop.
  ~Backend() { runtime->stop(); }

  json connect_args(std::string mode, std::string secret, bool remember) {
    auto channel = app.open_channel();
    return {{"relay", "relay.example:21116"},
            {"id", "123456789"},
            {"mode", std::move(mode)},
            {"secret", std::move(secret)},
            {"remember", remember},
            {"frames", shell_testing::FakeApp::channel_arg(channel.first)}};
  }

  // The answer, and how many freed blocks still held kPassword.
  std::pair<shell::Answer, std::size_t> call(std::string command, const json& args) {
    // Built before the watch starts, so temporaries freed while the call is put together are not
    // counted. The caller's args outlive the watch and are not counted either; only the copies
    // made from them are.
    auto made = shell_testing::make_call(app, std::move(command), args);
    // An optional, so that the call can be destroyed before the count instead of at the end of the
    // function.
    std::optional<shell::Invocation> invocation(std::move(made.first));
    std::optional<FreedMemoryWatch> watch(std::in_place, kPassword);
    EXPECT_TRUE(invoke_handler(*invocation));
    auto answer = made.second->wait(10s);
    invocation.reset();
    // No command can run after this, so each Backend serves a single call() and the tests build a
    // new one for each row.
    runtime->stop();  // the task and its copy of the call are gone
    auto found = watch->blocks_with_secret();
    watch.reset();
    EXPECT_TRUE(answer.has_value());
    return {answer.value_or(shell::Answer{}), found};
  }

  std::shared_ptr<runtime::Runtime> runtime =
      std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2, 1, {}});
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<desktop_testing::FakeComputers> computers =
      std::make_shared<desktop_testing::FakeComputers>();
  std::shared_ptr<desktop_testing::FakeAccount> account =
      std::make_shared<desktop_testing::FakeAccount>();
  std::shared_ptr<desktop_testing::FakeConnector> connector =
      std::make_shared<desktop_testing::FakeConnector>();
  shell_testing::FakeApp app{"/qerno-test/data"};
};

TEST(CommandSecretTest, ConnectLeavesNoPasswordBehind) {
  // Breaks the password rules with a control character but still contains kPassword, so the watch
  // would find a copy of it left by the refusal.
  const std::string broken = std::string(kPassword) + "\x01";
  struct Row {
    const char* name;
    std::string secret;                     // typed; empty: the remembered one
    std::optional<std::string> remembered;  // the entry "viewer-123456789"
    bool remember;
    bool wrong;
    // Null when the connect succeeds, otherwise the error text shown to the user.
    json answer;
  };
  const Row rows[] = {
      {"typed, not remembered", std::string(kPassword), std::nullopt, false, false, nullptr},
      {"typed and remembered", std::string(kPassword), std::nullopt, true, false, nullptr},
      {"typed and wrong", std::string(kPassword), std::nullopt, false, true, "Parola yanlış."},
      {"remembered", "", std::string(kPassword), false, false, nullptr},
      {"remembered, breaking the rules", "", broken, false, false,
       "Bu bilgisayar için kayıtlı parola yok. Parolayı yazın."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Backend backend;
    if (row.remembered) {
      // Stored after the setup hook has run, so the connect command itself has to fetch it from
      // the keyring.
      backend.credentials->put("viewer-123456789", *row.remembered);
    }
    if (row.wrong) {
      backend.connector->script(session::SessionError::wrong_secret());
    }
    auto [answer, found] =
        backend.call("connect", backend.connect_args("password", row.secret, row.remember));
    EXPECT_EQ(answer.value, row.answer);
    EXPECT_EQ(found, 0u);
    if (row.answer.is_null()) {
      // The remembered row types nothing, so this shows that the stored password was the one
      // dialled.
      EXPECT_EQ(backend.connector->dials().back().secret, kPassword);
    }
  }
}

TEST(CommandSecretTest, PasswordArgumentsAreWipedAfterUse) {
  struct Row {
    const char* command;
    json args;
  };
  const Row rows[] = {
      {"set_password", {{"password", kPassword}}},
      {"account_sign_in", {{"base", ""}, {"username", "ayse"}, {"password", kPassword}}},
      {"account_sign_up",
       {{"base", ""}, {"username", "ayse"}, {"password", kPassword}, {"acknowledge", true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    Backend backend;
    auto [answer, found] = backend.call(row.command, row.args);
    // A command that refused its arguments early could also give a count of 0; success shows that
    // the password was put to use.
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(found, 0u);
  }
}

// Does without Backend, whose constructor already runs the setup hook: here the hook itself is the
// code to watch.
TEST(CommandSecretTest, TheStoredUnattendedPasswordIsWipedOnceRead) {
  session::PasswordHash hash;
  // Different fills for hash and salt, so that mixing up the two would fail the comparison below.
  hash.hash.fill(0xA5);
  hash.salt.fill(0x3C);
  const std::string stored = session::encode_password_hash(hash);
  auto credentials = std::make_shared<FakeCredentialStore>();
  // Must be there before setup(app), which reads it. The store's own copy stays alive through the
  // watch, so only copies made while reading can be counted.
  credentials->put("unattended-password", stored);
  auto runtime = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{1, 1, {}});
  auto computers = std::make_shared<desktop_testing::FakeComputers>();
  auto account = std::make_shared<desktop_testing::FakeAccount>();
  BackendParts parts{runtime,
                     credentials,
                     [computers](const std::filesystem::path&) { return computers; },
                     [account](const std::filesystem::path&) { return account; },
                     std::make_shared<desktop_testing::FakeSharing>(),
                     std::make_shared<desktop_testing::FakeConnector>()};
  auto setup = make_setup_hook(std::move(parts));
  shell_testing::FakeApp app{"/qerno-test/data"};
  std::size_t found = 0;
  {
    // Looks for the encoded hash text, not for kPassword, which plays no part here.
    FreedMemoryWatch watch(stored);
    ASSERT_TRUE(setup(app).has_value());
    found = watch.blocks_with_secret();
  }
  auto unattended = app.managed().get<Unattended>();
  ASSERT_TRUE(unattended);
  ASSERT_TRUE(unattended->sender.get().has_value());
  // Equality shows that the entry was read and decoded, so there was a text to wipe.
  EXPECT_EQ(*unattended->sender.get(), hash);
  EXPECT_EQ(found, 0u);
  runtime->stop();
}

TEST(AccountSecretTest, ARefusedSignInOrSignUpWipesThePassword) {
  std::string too_long;
  for (int i = 0; i < 4; ++i) {
    // Four times 35 gives 140 characters. The result still contains kPassword, so the same watch
    // works for this row.
    too_long += kPassword;  // past 128 characters
  }
  struct Row {
    const char* name;
    std::string username;
    std::string password;
    std::string base;
  };
  const Row rows[] = {
      {"bad user name", "x", std::string(kPassword), ""},
      {"password too long", "ayse", too_long, ""},
      {"bad base address", "ayse", std::string(kPassword), "ftp://accounts.example"},
  };
  runtime_testing::TestFolder folder;
  FakeCredentialStore keyring;
  runtime::Runtime runtime(runtime::Runtime::Options{1, 1, {}});
  runtime::ManualClock clock;
  // One account serves all six runs, three rows each signed in and signed up, since every attempt
  // is meant to be refused.
  auto account = std::make_shared<AccountCommands>(
      Account::restore(keyring, "Ofis"), account_environment(runtime, clock, folder.path()));
  for (const auto& row : rows) {
    for (bool sign_up : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (sign_up ? " (sign-up)" : " (sign-in)"));
      auto base = row.base;
      auto username = row.username;
      // Copied outside the watch and moved into the task, so the block with the password changes
      // owner and is freed while the watch runs.
      auto password = row.password;
      std::optional<std::expected<AccountStatus, std::string>> answer;
      std::size_t found = 0;
      {
        FreedMemoryWatch watch(kPassword);
        // Declared after the watch, so the context and the task are destroyed first.
        boost::asio::io_context ctx;
        auto task =
            sign_up
                ? account->sign_up(std::move(base), std::move(username), std::move(password), true)
                : account->sign_in(std::move(base), std::move(username), std::move(password));
        boost::asio::co_spawn(
            ctx, std::move(task),
            [&answer](std::exception_ptr, std::expected<AccountStatus, std::string> got) {
              answer = std::move(got);
            });
        // Runs the task to its end, so the coroutine's parameters, the password among them, are
        // freed before the count.
        ctx.run();
        found = watch.blocks_with_secret();
      }
      ASSERT_TRUE(answer.has_value());
      // A sign-in or sign-up that went through would not have tested the refusal path.
      EXPECT_FALSE(answer->has_value());
      EXPECT_EQ(found, 0u);
    }
  }
  runtime.stop();
}

}  // namespace
}  // namespace qerno::desktop
