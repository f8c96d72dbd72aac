/*
 * Exercises the saved-computer commands and remember_computer against a ComputerStore file in a
 * temporary folder and a fake credential store. The fixture's connect() plays a finished
 * connection at a chosen time; get(), list() and file() read the outcome back from memory or disk.
 * Tests compare the list in memory, the reloaded file and the credential entry named "viewer-"
 * plus the ID, which must agree after each command. The fake's call log shows which operations ran
 * and in what order, so several tests clear it just before the step they measure. The later tests
 * run commands and connections on several threads at once.
 */
#include "qerno/desktop/saved_computer_edits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "gated_credential_store.h"
#include "qerno/desktop/credential_store_fake.h"
#include "qerno/runtime_testing/log_capture.h"
#include "qerno/runtime_testing/test_folder.h"

namespace qerno::desktop {
namespace {

using Action = FakeCredentialStore::Action;
using CallLog = FakeCredentialStore::CallLog;
using runtime_testing::LogCapture;
using runtime_testing::TestFolder;

constexpr std::uint32_t kId = 123456789;

// Throws while the guard from lock() is alive, so the guard is destroyed during unwinding. That
// leaves the store poisoned, and later commands answer "iç hata".
void poison(SharedComputerStore& computers) {
  try {
    auto held = computers.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// A store in a temporary folder, the fake credential store, and the events.
class SavedComputerEditsTest : public ::testing::Test {
 protected:
  // Uses folder, which must therefore stay declared before computers: members are built in the
  // order of their declaration.
  SavedComputerEditsTest() : computers(ComputerStore::load(folder / "computers.json")) {}

  // Adds a computer the way a connection does; `password` remembers one.
  void connect(std::uint32_t id, std::uint64_t time,
               std::optional<std::string_view> password = std::nullopt) {
    proto::HostInfo host;
    host.name = "pc-" + std::to_string(id);
    host.os = "Linux";
    // The this-> is needed: the new local variable already hides the method of the same name in
    // its own initializer.
    RememberContext context = this->context();
    // A fixed clock makes the time of the connection, and so the order of the list, independent of
    // when the test runs.
    context.now = [time] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(time));
    };
    remember_computer(context, id, host, password);
  }

  RememberContext context() {
    return RememberContext{&computers, &credentials, [this] { ++events; },
                           std::chrono::system_clock::now};
  }

  // Copies the computer while the lock is held, so the result stays valid after it. An unlisted ID
  // gives a default Computer, which tests recognise by its id of 0.
  Computer get(std::uint32_t id) {
    auto held = computers.lock();
    const Computer* c = (*held)->find(id);
    return c ? *c : Computer{};
  }

  // The temporary guard lives until the end of the full expression, so the list is copied before
  // the lock is released.
  std::vector<Computer> list() { return (*computers.lock())->computers(); }
  std::string file() { return folder.read("computers.json"); }

  TestFolder folder;
  SharedComputerStore computers;
  FakeCredentialStore credentials;
  // Atomic because connections on two threads raise it at the same time in the threaded test.
  std::atomic<int> events = 0;
};

// The computer connected at 1700000100 comes before the one at 1700000000, although it was also
// added later. Only the one with a password is a favourite, and an unset nickname is listed as
// null.
TEST_F(SavedComputerEditsTest, ListShowsEveryComputerNewestFirst) {
  EXPECT_EQ(list_computers(computers).value(), nlohmann::json::array());
  connect(kId, 1700000000);
  connect(987654321, 1700000100, "parola1234");
  ASSERT_TRUE(set_nickname(computers, kId, "Ofis").has_value());
  const auto expected = nlohmann::json::parse(R"([
    {"id": 987654321, "display": "987 654 321", "name": "pc-987654321", "os": "Linux",
     "lastConnected": 1700000100, "favorite": true, "nickname": null, "savedPassword": true},
    {"id": 123456789, "display": "123 456 789", "name": "pc-123456789", "os": "Linux",
     "lastConnected": 1700000000, "favorite": false, "nickname": "Ofis", "savedPassword": false}
  ])");
  EXPECT_EQ(list_computers(computers).value(), expected);
}

TEST_F(SavedComputerEditsTest, OutOfRangeIdsChangeNothing) {
  // Five, eight and ten digits: 99999999 and 1000000000 lie just outside the nine-digit IDs.
  for (std::uint32_t id : {12345u, 99999999u, 1000000000u}) {
    EXPECT_EQ(set_favorite(computers, credentials, id, false).error().message(), "Geçersiz ID.");
    EXPECT_EQ(set_favorite(computers, credentials, id, true).error().message(), "Geçersiz ID.");
    EXPECT_EQ(set_nickname(computers, id, "x").error().message(), "Geçersiz ID.");
    EXPECT_EQ(forget_password(computers, credentials, id).error().message(), "Geçersiz ID.");
    EXPECT_EQ(remove_computer(computers, credentials, id).error().message(), "Geçersiz ID.");
  }
  EXPECT_EQ(credentials.calls(), CallLog{});
  // No file at all in the folder shows that the refused commands did not even save an unchanged
  // list.
  EXPECT_TRUE(folder.names().empty());
}

TEST_F(SavedComputerEditsTest, UnfavouritingDeletesThePasswordFirst) {
  auto missing = set_favorite(computers, credentials, kId, false);
  EXPECT_EQ(missing.error().message(), "Bu bilgisayar listede yok.");
  // The entry is removed although the command fails: the deletion comes before the lookup in the
  // list.
  EXPECT_EQ(credentials.calls(), CallLog{"remove viewer-123456789"});

  connect(kId, 10, "parola1234");
  ASSERT_EQ(credentials.stored("viewer-123456789"), "parola1234");
  ASSERT_TRUE(set_favorite(computers, credentials, kId, false).has_value());
  EXPECT_EQ(credentials.stored("viewer-123456789"), std::nullopt);
  EXPECT_FALSE(get(kId).favorite);
  EXPECT_FALSE(get(kId).saved_password);

  ASSERT_TRUE(set_favorite(computers, credentials, kId, true).has_value());
  EXPECT_TRUE(get(kId).favorite);
  EXPECT_FALSE(get(kId).saved_password) << "favouriting remembers no password";
  // Loading the file anew proves that the change was saved, not only made in memory.
  EXPECT_EQ(ComputerStore::load(folder / "computers.json").computers(), list());
}

TEST_F(SavedComputerEditsTest, CredentialFailureLeavesTheListAlone) {
  connect(kId, 10, "parola1234");
  const std::string before = file();
  struct Case {
    Action failing;
    std::string text;
  };
  // Two stages can fail, reaching the credential store and deleting from it, and each has its own
  // message.
  const Case cases[] = {{Action::Open, "Anahtar zincirine ulaşılamadı: locked"},
                        {Action::Remove, "Anahtar zincirinden silinemedi: locked"}};
  for (const auto& c : cases) {
    credentials.fail(c.failing, "locked");
    EXPECT_EQ(set_favorite(computers, credentials, kId, false).error().message(), c.text);
    EXPECT_EQ(forget_password(computers, credentials, kId).error().message(), c.text);
    EXPECT_EQ(remove_computer(computers, credentials, kId).error().message(), c.text);
    // Takes the failure back, so that the next case meets only its own.
    credentials.fail(c.failing, std::nullopt);
    // The fields are id, name, os, time of connection, favourite, nickname and saved password;
    // nothing may differ from what connect() made.
    EXPECT_EQ(get(kId), (Computer{kId, "pc-123456789", "Linux", 10, true, std::nullopt, true}));
    EXPECT_EQ(file(), before);
  }
  EXPECT_TRUE(set_favorite(computers, credentials, kId, true).has_value())
      << "favouriting never calls the credential store";
}

TEST_F(SavedComputerEditsTest, ForgetKeepsTheFavourite) {
  connect(kId, 10, "parola1234");
  ASSERT_TRUE(forget_password(computers, credentials, kId).has_value());
  EXPECT_TRUE(get(kId).favorite);
  EXPECT_FALSE(get(kId).saved_password);
  EXPECT_EQ(credentials.stored("viewer-123456789"), std::nullopt);
  // A listed computer without a password is a success, so forgetting can be repeated; only an
  // unlisted ID is an error.
  EXPECT_TRUE(forget_password(computers, credentials, kId).has_value()) << "nothing to forget";
  EXPECT_EQ(forget_password(computers, credentials, 223456789).error().message(),
            "Bu bilgisayar listede yok.");
}

// Removing is a success even for an unlisted ID. The stray entry is still deleted, but with no
// change to the list no file is written.
TEST_F(SavedComputerEditsTest, RemoveOfAnUnlistedIdWritesNothing) {
  credentials.put("viewer-123456789", "parola1234");
  ASSERT_TRUE(remove_computer(computers, credentials, kId).has_value());
  EXPECT_EQ(credentials.stored("viewer-123456789"), std::nullopt);
  EXPECT_TRUE(folder.names().empty());

  connect(kId, 10);
  connect(223456789, 20);
  ASSERT_TRUE(remove_computer(computers, credentials, kId).has_value());
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(ComputerStore::load(folder / "computers.json").computers(), list());
}

TEST_F(SavedComputerEditsTest, NicknameRules) {
  connect(kId, 10);
  // Fifty characters are cut to the first 40 rather than refused.
  ASSERT_TRUE(set_nickname(computers, kId, std::string(50, 'n')).has_value());
  EXPECT_EQ(get(kId).nickname, std::string(40, 'n'));
  // A nickname of blanks only counts as none and clears the earlier one.
  ASSERT_TRUE(set_nickname(computers, kId, "   ").has_value());
  EXPECT_EQ(get(kId).nickname, std::nullopt);
  EXPECT_EQ(set_nickname(computers, 223456789, "x").error().message(),
            "Bu bilgisayar listede yok.");
}

TEST_F(SavedComputerEditsTest, PoisonedLockAnswersInternalError) {
  connect(kId, 10, "parola1234");
  poison(computers);
  // Drops the write made by connect(), so the empty log checked below speaks only of the calls
  // behind the poisoned lock.
  credentials.clear_calls();
  EXPECT_EQ(list_computers(computers).error().message(), "iç hata");
  // 12345 is also out of range; "iç hata" instead of "Geçersiz ID." shows which check runs first.
  EXPECT_EQ(set_nickname(computers, 12345, "x").error().message(), "iç hata")
      << "the lock comes first";
  EXPECT_EQ(set_favorite(computers, credentials, kId, true).error().message(), "iç hata");
  // These delete the entry under the lock: behind a poisoned one, nothing.
  EXPECT_EQ(set_favorite(computers, credentials, kId, false).error().message(), "iç hata");
  EXPECT_EQ(forget_password(computers, credentials, kId).error().message(), "iç hata");
  EXPECT_EQ(remove_computer(computers, credentials, kId).error().message(), "iç hata");
  EXPECT_EQ(credentials.calls(), CallLog{});
  EXPECT_EQ(credentials.stored("viewer-123456789"), "parola1234");
  // remember_computer does nothing at all.
  credentials.clear_calls();
  connect(223456789, 20, "parola1234");
  EXPECT_EQ(credentials.calls(), CallLog{});
  EXPECT_EQ(events, 1) << "only the first connection emitted";
}

TEST_F(SavedComputerEditsTest, SaveFailureIsAnsweredAndKeptInMemory) {
  connect(kId, 10);
  std::filesystem::remove(folder / "computers.json");
  // Puts a folder with a file in it where the list file belongs, so that it cannot be replaced by
  // a move.
  folder.write("computers.json/keep", "x");  // the move over it fails
  auto answer = set_favorite(computers, credentials, kId, true);
  // The store's own failure of the same save, passed on unchanged.
  ComputerStore same_path(folder / "computers.json");
  // A second store on the same path fails in the same way, which supplies the expected text
  // without spelling out the system's own message.
  EXPECT_EQ(answer.error().message(), same_path.save().error().message());
  EXPECT_TRUE(answer.error().message().starts_with("Liste kaydedilemedi: "))
      << answer.error().message();
  // The change stays in memory although the save failed; it is not rolled back.
  EXPECT_TRUE(get(kId).favorite);
}

TEST_F(SavedComputerEditsTest, RememberWithPasswordMakesAFavouriteAndEmitsOnce) {
  connect(223456789, 5);
  credentials.clear_calls();
  connect(kId, 10, "parola1234");
  // One write and no read or removal: remembering does not look at the old entry first.
  EXPECT_EQ(credentials.calls(), CallLog{"write viewer-123456789"});
  EXPECT_EQ(credentials.stored("viewer-123456789"), "parola1234");
  EXPECT_EQ(list().front(), (Computer{kId, "pc-123456789", "Linux", 10, true, std::nullopt, true}));
  // One event for each of the two connections, not a further one for the password.
  EXPECT_EQ(events, 2);
  EXPECT_EQ(ComputerStore::load(folder / "computers.json").computers(), list());
}

// A later connection without a password updates the time from 10 to 30 and leaves favourite,
// nickname and saved password as they were.
TEST_F(SavedComputerEditsTest, RememberWithoutPasswordKeepsTheUsersFlags) {
  connect(kId, 10, "parola1234");
  ASSERT_TRUE(set_nickname(computers, kId, "Ev").has_value());
  connect(223456789, 20);
  credentials.clear_calls();
  connect(kId, 30);
  EXPECT_EQ(credentials.calls(), CallLog{});
  EXPECT_EQ(list().front(), (Computer{kId, "pc-123456789", "Linux", 30, true, "Ev", true}));
}

// Fills the list to its limit with favourites at times from 100 upwards. The new one at 1000 is
// the newest, so the favourite at time 100 has to go.
TEST_F(SavedComputerEditsTest, RememberingWithFiftyFavouritesKeepsTheNewPassword) {
  for (std::uint32_t i = 0; i < kMaxComputers; ++i) {
    connect(100000000 + i, 100 + i, "parola1234");
  }
  connect(kId, 1000, "yeni parola");
  ASSERT_EQ(list().size(), kMaxComputers);
  EXPECT_EQ(list().front(),
            (Computer{kId, "pc-123456789", "Linux", 1000, true, std::nullopt, true}));
  EXPECT_EQ(credentials.stored("viewer-123456789"), "yeni parola");
  EXPECT_EQ(get(100000000).id, 0u) << "the oldest favourite was trimmed";
  EXPECT_EQ(credentials.stored("viewer-100000000"), "parola1234")
      << "trimming never touches the credential store";
}

TEST_F(SavedComputerEditsTest, APasswordWhoseComputerDidNotStayIsDeletedAgain) {
  // Fifty favourites all newer than this clock: the new one is trimmed.
  for (std::uint32_t i = 0; i < kMaxComputers; ++i) {
    connect(100000000 + i, 1000 + i, "parola1234");
  }
  credentials.clear_calls();
  LogCapture log;
  connect(kId, 10, "yeni parola");
  // The password is written before the list is trimmed. The computer at time 10 is older than
  // those from 1000 upwards and drops out at once, so the fresh entry is taken back.
  EXPECT_EQ(credentials.calls(), (CallLog{"write viewer-123456789", "remove viewer-123456789"}));
  EXPECT_EQ(credentials.stored("viewer-123456789"), std::nullopt);
  EXPECT_EQ(get(kId).id, 0u);
  EXPECT_NE(log.text().find("password not remembered: Bu bilgisayar listede yok."),
            std::string::npos)
      << log.text();

  // An ID that cannot be recorded at all.
  credentials.clear_calls();
  // The password is written before the ID is checked, so here too a removal must follow the write.
  connect(12345, 10, "yeni parola");
  EXPECT_EQ(credentials.calls(), (CallLog{"write viewer-12345", "remove viewer-12345"}));
  EXPECT_NE(log.text().find("recent computer not saved: geçersiz ID"), std::string::npos);
}

TEST_F(SavedComputerEditsTest, RememberFailuresAreLoggedAndStillEmit) {
  credentials.fail(Action::Write, "denied");
  LogCapture log;
  connect(kId, 10, "parola1234");
  // The failed write costs only the password: the computer is still recorded, but is neither a
  // favourite nor marked as having a saved password.
  EXPECT_EQ(get(kId), (Computer{kId, "pc-123456789", "Linux", 10, false, std::nullopt, false}));
  EXPECT_NE(log.text().find("password not remembered: Anahtar zincirine yazılamadı: denied"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("qerno_remote::library"), std::string::npos);
  EXPECT_EQ(events, 1);
}

TEST_F(SavedComputerEditsTest, RememberWithoutAStoreDoesNothing) {
  // With a null store the call must return before it touches the credential store or emits, even
  // though a password is given.
  RememberContext context{nullptr, &credentials, [this] { ++events; }};
  remember_computer(context, kId, proto::HostInfo{}, "parola1234");
  EXPECT_EQ(events, 0);
  EXPECT_EQ(credentials.calls(), CallLog{});
}

// Two threads add separate ranges of IDs, while this one lists and forgets in the first range.
// Whether a computer is already there when forget_password runs depends on timing, so that answer
// is ignored.
TEST_F(SavedComputerEditsTest, ConnectionsAndCommandsFromSeveralThreads) {
  constexpr std::uint32_t kPerThread = 20;
  auto remember_range = [this](std::uint32_t first) {
    for (std::uint32_t i = 0; i < kPerThread; ++i) {
      connect(first + i, first + i, "parola1234");
    }
  };
  std::thread a(remember_range, 100000000);
  std::thread b(remember_range, 200000000);
  for (std::uint32_t i = 0; i < kPerThread; ++i) {
    ASSERT_TRUE(list_computers(computers).has_value());
    (void)forget_password(computers, credentials, 100000000 + i);
  }
  a.join();
  b.join();
  // Twenty from each thread make 40; a smaller number would mean that one thread overwrote the
  // other's change.
  EXPECT_EQ(list().size(), 2 * kPerThread);
  EXPECT_EQ(events, static_cast<int>(2 * kPerThread));
  EXPECT_EQ(ComputerStore::load(folder / "computers.json").computers(), list());
}

// Unfavouriting, forgetting and removing each meet a connection that
// remembers the same computer's password while they are inside their
// deletion: the entry and saved_password must end in step.
TEST(SavedComputerEditsInterleavingTest, APasswordRememberedDuringADeletionEndsInStep) {
  using Command = std::function<std::expected<void, SavedComputerError>(SharedComputerStore&,
                                                                        CredentialStore&)>;
  // The three commands differ only in their call, so one table runs them all through the same
  // interleaving.
  const struct {
    std::string name;
    Command command;
  } cases[] = {
      {"unfavourite", [](auto& c, auto& b) { return set_favorite(c, b, kId, false); }},
      {"forget", [](auto& c, auto& b) { return forget_password(c, b, kId); }},
      {"remove", [](auto& c, auto& b) { return remove_computer(c, b, kId); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    SharedComputerStore computers(ComputerStore::load(folder / "computers.json"));
    // Holds the command inside its first deletion, after the entry is gone. The first remember()
    // only writes and does not meet this gate.
    desktop_testing::GatedCredentialStore credentials(
        desktop_testing::GatedCredentialStore::Gate::AfterFirstRemove);
    const auto remember = [&](std::string_view password) {
      proto::HostInfo host;
      host.name = "pc";
      RememberContext context{&computers, &credentials, {}, std::chrono::system_clock::now};
      remember_computer(context, kId, host, password);
    };
    remember("eski parola");

    std::expected<void, SavedComputerError> answer;
    // Needs its own thread because it blocks at the gate until release(). The answer is read only
    // after join().
    std::thread command([&] { answer = c.command(computers, credentials); });
    credentials.wait_held();  // the old entry is deleted, the command not done
    // The connection comes now: at once while the command holds no lock
    // over its deletion, else once the command is done.
    bool lock_free = false;
    {
      // The outer result tells whether the lock could be tried, the inner one whether it was free.
      // The block ends before remember() runs, since a probe still holding the lock would block
      // it.
      auto probe = computers.try_lock();
      ASSERT_TRUE(probe.has_value());
      lock_free = probe->has_value();
    }
    std::thread connection;
    if (lock_free) {
      remember("yeni parola");
    } else {
      // On this thread the call would wait for the lock that the held command owns, and release()
      // would never be reached.
      connection = std::thread(remember, "yeni parola");
    }
    credentials.release();
    command.join();
    if (connection.joinable()) {
      connection.join();
    }

    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    // Asks the inner fake directly, after both threads are done, so the gate plays no part.
    const auto entry = credentials.fake.stored("viewer-123456789");
    auto held = computers.lock();
    const Computer* computer = (*held)->find(kId);
    // Both sides must be true or both false: an entry without the flag, or a flag without the
    // entry, fails.
    EXPECT_EQ(entry.has_value(), computer != nullptr && computer->saved_password)
        << "a remembered password and saved_password out of step";
    // The connection came last: its password is remembered.
    EXPECT_EQ(entry, "yeni parola");
    ASSERT_NE(computer, nullptr);
    EXPECT_TRUE(computer->favorite);
    EXPECT_TRUE(computer->saved_password);
  }
}

TEST(UnixSecondsTest, BeforeNineteenSeventyIsZero) {
  using std::chrono::system_clock;
  // A time before 1970 becomes 0 instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::seconds(-5))), 0u);
  // Part seconds are cut, not rounded: 1700000000999 ms gives 1700000000.
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::milliseconds(1700000000999))),
            1700000000u);
}

}  // namespace
}  // namespace qerno::desktop
