/*
 * Exercises ComputerStore against real files in a temporary folder: loading a list, changing it,
 * and saving it again. A store holds the list in memory and the path it came from; a successful
 * change updates the list and writes the whole file through a temporary that is moved into place.
 * The tests therefore compare three things: what the call returns, what the store holds, and what
 * is on disk, with captured log text as a fourth where warnings matter. The later tests cover
 * failed and simultaneous saves and the clearing of temporaries left behind.
 */
#include "qerno/desktop/computers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "qerno/runtime_testing/log_capture.h"
#include "qerno/runtime_testing/test_folder.h"

namespace qerno::desktop {
namespace {

using runtime_testing::LogCapture;
using runtime_testing::TestFolder;

// The tests look for these words inside the captured log, so they must follow any rewording of the
// store's warnings.
constexpr std::string_view kTooLarge = "computers file is too large, ignoring it";
constexpr std::string_view kUnreadable =
    "computers file is unreadable, starting with an empty list";

struct LoadCase {
  std::string name;
  std::optional<std::string> content;  // none: no file
  LoadOutcome outcome;
  std::size_t computers;
  std::string_view warning;  // empty: none
};

TEST(ComputerStoreTest, LoadOutcomesAndWarnings) {
  const std::string small = R"({"version": 1, "computers": [{"id": 123456789}]})";
  // Trailing spaces leave the JSON valid, so this text still gives one computer at exactly the
  // limit, and one more space turns the outcome into TooLarge.
  const std::string at_limit = small + std::string(kMaxComputersFileBytes - small.size(), ' ');
  // Version 2 has its own error in the decoder, ComputersFileError::Version, but a load reports it
  // as Unreadable with the same warning as broken JSON. A missing file is the normal first start
  // and logs nothing.
  const LoadCase cases[] = {
      {"missing", std::nullopt, LoadOutcome::Missing, 0, ""},
      {"good", small, LoadOutcome::Read, 1, ""},
      {"exactly the limit", at_limit, LoadOutcome::Read, 1, ""},
      {"one byte over", at_limit + " ", LoadOutcome::TooLarge, 0, kTooLarge},
      {"version 2", R"({"version": 2, "computers": []})", LoadOutcome::Unreadable, 0, kUnreadable},
      {"not json", "{", LoadOutcome::Unreadable, 0, kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder tmp;
    if (c.content) {
      tmp.write("computers.json", *c.content);
    }
    // The capture has to exist before the load, because the warning is logged during that call.
    LogCapture log;
    LoadOutcome outcome{};
    auto store = ComputerStore::load(tmp / "computers.json", outcome);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(store.computers().size(), c.computers);
    EXPECT_EQ(store.path(), tmp / "computers.json");
    if (c.warning.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
      EXPECT_NE(log.text().find("qerno_remote::computers"), std::string::npos) << log.text();
    }
    if (c.content) {
      EXPECT_EQ(tmp.read("computers.json"), *c.content) << "loading never writes";
    }
  }
}

TEST(ComputerStoreTest, OnlyARegularFileIsRead) {
  TestFolder tmp;
  // A FIFO with no writer would block a plain open; a folder cannot be read.
  ASSERT_EQ(::mkfifo((tmp / "computers.json").c_str(), 0600), 0);
  std::filesystem::create_directory(tmp / "folder");
  LogCapture log;
  for (const auto& path : {tmp / "computers.json", tmp / "folder"}) {
    LoadOutcome outcome{};
    auto store = ComputerStore::load(path, outcome);
    // CannotRead differs from Unreadable: no content was obtained at all, and the log stays empty.
    EXPECT_EQ(outcome, LoadOutcome::CannotRead) << path;
    EXPECT_TRUE(store.computers().empty());
  }
  EXPECT_EQ(log.text(), "");
}

TEST(ComputerStoreTest, FirstRecordCreatesFolderAndFile) {
  TestFolder tmp;
  // Neither folder level exists yet. Loading accepts that and gives an empty list; the first save
  // creates the folders.
  auto store = ComputerStore::load(tmp / "data/com.quvaro.qerno.remote/computers.json");
  ASSERT_TRUE(
      store.record_connection(123456789, " Ofis PC ", "Windows 11", 1700000000).has_value());
  const Computer expected{123456789, "Ofis PC",    "Windows 11", 1700000000,
                          false,     std::nullopt, false};
  EXPECT_EQ(store.computers(), std::vector<Computer>{expected});
  EXPECT_EQ(tmp.read("data/com.quvaro.qerno.remote/computers.json"),
            encode_computers_file({expected}));
  // Loading again from disk proves that the file and the list in memory agree after the call.
  EXPECT_EQ(ComputerStore::load(store.path()).computers(), store.computers());
}

TEST(ComputerStoreTest, RecordKeepsTheUsersFlagsAndMovesToTheFront) {
  TestFolder tmp;
  auto store = ComputerStore::load(tmp / "computers.json");
  ASSERT_TRUE(store.record_connection(123456789, "old", "old os", 100).has_value());
  ASSERT_TRUE(store.set_saved_password(123456789, true).has_value());
  ASSERT_TRUE(store.set_nickname(123456789, "Ev").has_value());
  ASSERT_TRUE(store.record_connection(223456789, "other", "", 200).has_value());

  // Recording a known ID updates its row instead of adding a second one. Name, system and time are
  // replaced, while the nickname and both flags survive from the earlier calls.
  ASSERT_TRUE(store.record_connection(123456789, "new", "new os", 300).has_value());
  ASSERT_EQ(store.computers().size(), 2u);
  EXPECT_EQ(store.computers()[0], (Computer{123456789, "new", "new os", 300, true, "Ev", true}));

  // A clock set back: the computer goes behind the newer one.
  ASSERT_TRUE(store.record_connection(123456789, "new", "new os", 50).has_value());
  // The time is stored as given, even when it is earlier than the old one: 300 becomes 50, which
  // sorts behind the other computer's 200.
  EXPECT_EQ(store.computers()[0].id, 223456789u);
  EXPECT_EQ(store.computers()[1].id, 123456789u);
}

TEST(ComputerStoreTest, RememberedRecordIsAFavouriteBeforeTrimming) {
  TestFolder tmp;
  auto store = ComputerStore::load(tmp / "computers.json");
  // Fills the list to its limit with computers whose passwords are saved, the first ID being the
  // oldest. There is then no ordinary row to give way to a new one.
  for (std::uint32_t i = 0; i < kMaxComputers; ++i) {
    ASSERT_TRUE(store.record_connection(100000000 + i, "", "", 100 + i).has_value());
    ASSERT_TRUE(store.set_saved_password(100000000 + i, true).has_value());
  }
  // The flag must arrive with the record. Added as an ordinary row, the new computer would be the
  // only non-favourite and be trimmed at once despite being the newest, and a later
  // set_saved_password would no longer find it.
  ASSERT_TRUE(
      store.record_connection(555555555, "", "", 1000, ComputerStore::Remembered::Yes).has_value());
  ASSERT_EQ(store.computers().size(), kMaxComputers);
  EXPECT_EQ(store.computers().front(),
            (Computer{555555555, "", "", 1000, true, std::nullopt, true}));
  EXPECT_EQ(store.find(100000000), nullptr) << "the oldest favourite went";
}

TEST(ComputerStoreTest, FailuresOfTheOperations) {
  TestFolder tmp;
  auto store = ComputerStore::load(tmp / "computers.json");
  // Together with the call for 1000000000 below, this tries the values just outside the nine-digit
  // range, 100000000 to 999999999. A refused ID leaves the list unchanged.
  auto invalid = store.record_connection(99999999, "x", "", 1);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "geçersiz ID");
  EXPECT_FALSE(store.record_connection(1000000000, "x", "", 1).has_value());
  EXPECT_TRUE(store.computers().empty());

  EXPECT_EQ(store.set_nickname(123456789, "x").error().message(), "Bu bilgisayar listede yok.");
  EXPECT_EQ(store.set_saved_password(123456789, true).error().message(),
            "Bu bilgisayar listede yok.");
  // Removing an unknown ID succeeds with an empty result, whereas editing one is an error. Neither
  // causes a save.
  auto removed = store.remove(123456789);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, std::nullopt);
  EXPECT_TRUE(tmp.names().empty()) << "nothing was written";
}

TEST(ComputerStoreTest, NicknamesAreCleanedOrRemoved) {
  TestFolder tmp;
  auto store = ComputerStore::load(tmp / "computers.json");
  ASSERT_TRUE(store.record_connection(123456789, "", "", 1).has_value());
  ASSERT_TRUE(store.set_nickname(123456789, std::string(50, 'n')).has_value());
  EXPECT_EQ(store.computers()[0].nickname, std::string(40, 'n'));
  // Nothing is left once the control character is dropped and the white space trimmed, so the
  // nickname becomes none rather than an empty string. The file then holds null for the key.
  ASSERT_TRUE(store.set_nickname(123456789, " \t\x01 ").has_value());
  EXPECT_EQ(store.computers()[0].nickname, std::nullopt);
  EXPECT_NE(tmp.read("computers.json").find("\"nickname\": null"), std::string::npos);
}

TEST(ComputerStoreTest, RemoveSavesWithoutTheComputer) {
  TestFolder tmp;
  auto store = ComputerStore::load(tmp / "computers.json");
  ASSERT_TRUE(store.record_connection(123456789, "a", "", 1).has_value());
  ASSERT_TRUE(store.record_connection(223456789, "b", "", 2).has_value());
  auto removed = store.remove(123456789);
  ASSERT_TRUE(removed.has_value());
  // The result has two layers: the outer one tells whether the operation failed, the inner one
  // whether there was such a computer.
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ((*removed)->name, "a");
  EXPECT_EQ(ComputerStore::load(store.path()).computers(), store.computers());
  EXPECT_EQ(store.computers().size(), 1u);
}

TEST(ComputerStoreTest, FailedSaveKeepsTheOldFileAndTheChangeInMemory) {
  TestFolder tmp;
  // A non-empty folder where the file should be: the final move fails.
  tmp.write("computers.json/keep", "old");
  auto store = ComputerStore::load(tmp / "computers.json");
  auto saved = store.record_connection(123456789, "a", "", 1);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, StoreError::Kind::SaveFailed);
  EXPECT_EQ(saved.error().message().rfind("Liste kaydedilemedi: ", 0), 0u);
  // The end of the message is the system's text for the error: a plain file cannot be moved over a
  // folder.
  EXPECT_EQ(saved.error().message(), "Liste kaydedilemedi: Is a directory");
  EXPECT_EQ(tmp.read("computers.json/keep"), "old");
  EXPECT_EQ(tmp.names(), std::vector<std::string>{"computers.json"}) << "no temporary file left";
  // The change stays in memory after a failed save, so a later save can still write it.
  EXPECT_EQ(store.computers().size(), 1u);

  TestFolder other;
  other.write("data", "a file where the folder should be");
  // This store is built without a load and has an empty list. Its save fails earlier than the one
  // above, because a folder cannot be made or used where a plain file stands.
  ComputerStore blocked(other / "data/computers.json");
  EXPECT_EQ(blocked.save().error().message(), "Liste kaydedilemedi: Not a directory");
}

TEST(ComputerStoreTest, TwoProgramsSavingAtOnceNeverMixTheirFiles) {
  TestFolder tmp;
  const auto path = tmp / "computers.json";
  ComputerStore a(path);
  ComputerStore b(path);
  for (std::uint32_t i = 0; i < kMaxComputers; ++i) {
    // The 60-character names make this file far longer than the one from b, so a mixture or a
    // partial write would match neither expected text.
    ASSERT_TRUE(a.record_connection(100000000 + i, std::string(60, 'a'), "", i).has_value());
  }
  ASSERT_TRUE(b.record_connection(200000000, "b", "", 1).has_value());
  const std::string a_text = encode_computers_file(a.computers());
  const std::string b_text = encode_computers_file(b.computers());

  // Each thread uses its own store, so the file and its folder are all they share. Saves that used
  // one common temporary name could overwrite each other before the move.
  auto saver = [](ComputerStore& store) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(store.save().has_value());
    }
  };
  std::thread first(saver, std::ref(a));
  std::thread second(saver, std::ref(b));
  // Reading runs alongside the saves. Since a finished file replaces the old one in a single move,
  // each read must give one of the two whole texts.
  for (int i = 0; i < 200; ++i) {
    const std::string now = tmp.read("computers.json");
    ASSERT_TRUE(now == a_text || now == b_text) << "a mixed or partial file";
  }
  first.join();
  second.join();
  EXPECT_EQ(tmp.names(), std::vector<std::string>{"computers.json"});
}

// Sets the last-written time of `path` itself (a link is not followed).
void set_written(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec times[2];
  // Entry 0 is the access time and entry 1 the modification time. Fractions of a second are
  // dropped, so a time in whole seconds is set exactly, as the ten-minute test needs.
  times[0].tv_sec = times[1].tv_sec = seconds.count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ComputerStoreTest, LoadRemovesOnlyItsOwnStaleTemporaries) {
  TestFolder tmp;
  const auto now = std::chrono::system_clock::now();
  const auto hour_ago = now - std::chrono::hours(1);
  tmp.write("computers.json", R"({"version": 1, "computers": [{"id": 123456789}]})");
  const std::vector<std::string> stale = {"computers.json.Ab3dE9.tmp", "computers.json.ZZZZZZ.tmp"};
  for (const auto& name : stale) {
    tmp.write(name, "{\"version\": 1, \"comp");
    set_written(tmp / name, hour_ago);
  }
  std::vector<std::string> kept = {
      "computers.json",
      "computers.json.Fr35h0.tmp",   // young: maybe another program's save under way
      "computers.json.tmp",          // not a name a save gives
      "computers.json.Ab3dE.tmp",    // five random characters
      "computers.json.Ab3dE90.tmp",  // seven
      "computers.json.Ab-dE9.tmp",   // not a letter or digit
      "computers.json.Ab3dE9.tmpx",
      "computers.jsonXAb3dE9.tmp",
      "other.json.Ab3dE9.tmp",
      "device.key.Ab3dE9.tmp",
      "target",
  };
  for (const auto& name : kept) {
    if (name != "computers.json") {
      tmp.write(name, "x");
      // The fresh file keeps its current time and survives by age. The others are made an hour
      // old, so that only their names can be what saves them.
      if (name != "computers.json.Fr35h0.tmp") {
        set_written(tmp / name, hour_ago);
      }
    }
  }
  // A link named like a leftover, pointing at an old file: neither goes.
  std::filesystem::create_symlink(tmp / "target", tmp / "computers.json.L1nk00.tmp");
  // The link's own time must be old too; otherwise it would be kept for being young, not for being
  // a link.
  set_written(tmp / "computers.json.L1nk00.tmp", hour_ago);
  kept.push_back("computers.json.L1nk00.tmp");
  // A folder named like one.
  std::filesystem::create_directory(tmp / "computers.json.D1r000.tmp");
  set_written(tmp / "computers.json.D1r000.tmp", hour_ago);
  kept.push_back("computers.json.D1r000.tmp");
  // Another user's file (only a privileged test run can make one).
  tmp.write("computers.json.0ther0.tmp", "x");
  set_written(tmp / "computers.json.0ther0.tmp", hour_ago);
  // An ordinary user may not give a file away, so chown normally fails and the file is taken out,
  // since as the user's own stale temporary it would not be kept. When chown works, the
  // modification time stays an hour old and only the owner differs.
  if (::chown((tmp / "computers.json.0ther0.tmp").c_str(), ::geteuid() + 4242, ::getegid()) == 0) {
    kept.push_back("computers.json.0ther0.tmp");
  } else {
    std::filesystem::remove(tmp / "computers.json.0ther0.tmp");
  }
  // The names are compared position by position, so the expected list has to be in sorted order.
  std::sort(kept.begin(), kept.end());

  LogCapture log;
  auto store = ComputerStore::load(tmp / "computers.json");
  EXPECT_EQ(store.computers().size(), 1u);
  EXPECT_EQ(tmp.names(), kept);
  EXPECT_EQ(log.text(), "");
}

TEST(ComputerStoreTest, ATemporaryIsStaleTenMinutesAfterItsLastWrite) {
  TestFolder tmp;
  const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // The clock is passed in, so no waiting is needed. With ten minutes as the age, a file written
  // at 1700000000 stays at 1700000599 and goes at 1700000600. A clock behind the file gives a
  // negative age, which must not count as old.
  const struct {
    std::string name;
    std::chrono::system_clock::time_point now;
    std::size_t removed;
  } cases[] = {
      {"a second short of ten minutes", written + kStaleTemporaryAge - std::chrono::seconds(1), 0},
      {"a clock behind the file", written - std::chrono::hours(1), 0},
      {"ten minutes", written + kStaleTemporaryAge, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.write("computers.json.Ab3dE9.tmp", "x");
    set_written(tmp / "computers.json.Ab3dE9.tmp", written);
    EXPECT_EQ(remove_stale_temporaries(tmp / "computers.json", c.now), c.removed);
    EXPECT_EQ(tmp.names().size(), 1 - c.removed);
  }
}

TEST(ComputerStoreTest, AFolderFlushFailingAfterTheMoveIsLoggedAndTheSaveDone) {
  TestFolder tmp;
  auto store = ComputerStore::load(tmp / "computers.json");
  std::vector<std::filesystem::path> flushed;
  // Stands in for the step that flushes the folder after the move. It notes which folder it was
  // given and returns an errno value as its failure.
  store.set_folder_flush([&](const std::filesystem::path& folder) {
    flushed.push_back(folder);
    return EIO;
  });
  LogCapture log;
  auto saved = store.record_connection(123456789, "a", "", 1);
  // By the time the folder is flushed the new file is already in place, so the save counts as done
  // and the failure appears only in the log.
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(flushed, std::vector<std::filesystem::path>{tmp.path()});
  EXPECT_EQ(tmp.read("computers.json"), encode_computers_file(store.computers()));
  EXPECT_EQ(tmp.names(), std::vector<std::string>{"computers.json"});
  EXPECT_NE(log.text().find("computers file saved, but its folder was not flushed: "
                            "Input/output error"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("qerno_remote::computers"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace qerno::desktop
