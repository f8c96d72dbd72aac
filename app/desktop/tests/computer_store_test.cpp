/*
 * Checks the saved-computers store against real files, with a new temporary folder for each test.
 * Tests change a store through its operations, then compare the list in memory with the file's
 * text or with a second load from the same path. Log capture starts before the load it watches, so
 * silence can be checked as well as warnings. The tests of leftover temporary files set
 * last-written times or pass in the current time, so none of them has to wait.
 */
#include "qerno/desktop/computer_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "qerno/runtime_testing/log_capture.h"
#include "qerno/runtime_testing/test_folder.h"

namespace qerno::desktop {
namespace {

using runtime_testing::LogCapture;
using runtime_testing::TestFolder;

constexpr std::string_view kTooLarge = "computers file is too large, ignoring it";
constexpr std::string_view kUnreadable =
    "computers file is unreadable, starting with an empty list";

// One row of the load table. The warning is a view, so it must point at text that outlives the
// row, such as the constants above.
struct LoadCase {
  std::string name;
  std::optional<std::string> content;  // none: no file
  LoadOutcome outcome;
  std::size_t computers;
  std::string_view warning;  // empty: none
};

TEST(ComputerStoreTest, LoadOutcomesAndWarnings) {
  // The entry has nothing but an ID, so this also shows that the other fields may be absent from
  // the file.
  const std::string small = R"({"version": 1, "computers": [{"id": 123456789}]})";
  // Trailing spaces are legal JSON whitespace, so the padding changes the size but not the
  // meaning. The text comes out at exactly the limit, which is still read; one more space makes it
  // too large.
  const std::string at_limit = small + std::string(kMaxComputersFileBytes - small.size(), ' ');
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
    // A new folder for each row keeps an earlier row's file from being found by the next one.
    TestFolder tmp;
    if (c.content) {
      tmp.write("computers.json", *c.content);
    }
    LogCapture log;
    LoadOutcome outcome{};
    auto store = ComputerStore::load(tmp / "computers.json", outcome);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(store.computers().size(), c.computers);
    EXPECT_EQ(store.path(), tmp / "computers.json");
    // A missing file is as silent as a good one, since a first start is no fault.
    if (c.warning.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
      EXPECT_NE(log.text().find("qerno_remote::computers"), std::string::npos) << log.text();
    }
    // This holds for rejected files too: an unreadable or oversized file stays on disk byte for
    // byte after the load.
    if (c.content) {
      EXPECT_EQ(tmp.read("computers.json"), *c.content) << "loading never writes";
    }
  }
}

TEST(ComputerStoreTest, FirstRecordCreatesFolderAndFile) {
  TestFolder tmp;
  // Neither folder exists yet. The load accepts that, and the first save creates both levels.
  auto store = ComputerStore::load(tmp / "data/com.quvaro.qerno.remote/computers.json");
  ASSERT_TRUE(
      store.record_connection(123456789, " Ofis PC ", "Windows 11", 1700000000).has_value());
  // The spaces around the name are gone, and a plain record leaves both flags off and the nickname
  // unset.
  const Computer expected{123456789, "Ofis PC",    "Windows 11", 1700000000,
                          false,     std::nullopt, false};
  EXPECT_EQ(store.computers(), std::vector<Computer>{expected});
  EXPECT_EQ(tmp.read("data/com.quvaro.qerno.remote/computers.json"),
            encode_computers_file({expected}));
  // A second load must give an equal list, so every field survives the trip through the file.
  EXPECT_EQ(ComputerStore::load(store.path()).computers(), store.computers());
}

TEST(ComputerStoreTest, RecordKeepsTheUsersFlagsAndMovesToTheFront) {
  TestFolder tmp;
  auto store = ComputerStore::load(tmp / "computers.json");
  ASSERT_TRUE(store.record_connection(123456789, "old", "old os", 100).has_value());
  ASSERT_TRUE(store.set_saved_password(123456789, true).has_value());
  ASSERT_TRUE(store.set_nickname(123456789, "Ev").has_value());
  ASSERT_TRUE(store.record_connection(223456789, "other", "", 200).has_value());

  // A known ID updates its entry instead of adding one: name, system and time are replaced, while
  // flags and nickname stay. Time 300 is newer than 200, so the entry comes first.
  ASSERT_TRUE(store.record_connection(123456789, "new", "new os", 300).has_value());
  ASSERT_EQ(store.computers().size(), 2u);
  // Both flags are true although the test only asked for a saved password: saving one also marks
  // the computer as a favourite.
  EXPECT_EQ(store.computers()[0], (Computer{123456789, "new", "new os", 300, true, "Ev", true}));

  // A clock set back: the computer goes behind the newer one.
  ASSERT_TRUE(store.record_connection(123456789, "new", "new os", 50).has_value());
  // The list is ordered by time, newest first, not by which call came last: 200 stands before 50.
  EXPECT_EQ(store.computers()[0].id, 223456789u);
  EXPECT_EQ(store.computers()[1].id, 123456789u);
}

TEST(ComputerStoreTest, RememberedRecordIsAFavouriteBeforeTrimming) {
  TestFolder tmp;
  auto store = ComputerStore::load(tmp / "computers.json");
  // Fills the list to its limit with favourites only. Times rise with the index, so ID 100000000
  // is the oldest.
  for (std::uint32_t i = 0; i < kMaxComputers; ++i) {
    ASSERT_TRUE(store.record_connection(100000000 + i, "", "", 100 + i).has_value());
    ASSERT_TRUE(store.set_saved_password(100000000 + i, true).has_value());
  }
  // The list is full, so this entry forces a cut. Were it marked only after trimming, it would be
  // the one non-favourite in the list at that moment.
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
  // IDs have nine digits. 99999999 is one below the smallest, 100000000, and 1000000000 further
  // down is one above the largest, 999999999.
  auto invalid = store.record_connection(99999999, "x", "", 1);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "geçersiz ID");
  EXPECT_FALSE(store.record_connection(1000000000, "x", "", 1).has_value());
  // A refused ID changes nothing in memory, unlike a failed save, which keeps the change.
  EXPECT_TRUE(store.computers().empty());

  EXPECT_EQ(store.set_nickname(123456789, "x").error().message(), "Bu bilgisayar listede yok.");
  EXPECT_EQ(store.set_saved_password(123456789, true).error().message(),
            "Bu bilgisayar listede yok.");
  // Removing an unknown computer is a success with an empty result, while the two setters above
  // report an error for the same ID.
  auto removed = store.remove(123456789);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, std::nullopt);
  EXPECT_TRUE(tmp.names().empty()) << "nothing was written";
}

TEST(ComputerStoreTest, NicknamesAreCleanedOrRemoved) {
  TestFolder tmp;
  auto store = ComputerStore::load(tmp / "computers.json");
  ASSERT_TRUE(store.record_connection(123456789, "", "", 1).has_value());
  // Fifty characters are cut to forty; a long nickname is shortened, not refused.
  ASSERT_TRUE(store.set_nickname(123456789, std::string(50, 'n')).has_value());
  EXPECT_EQ(store.computers()[0].nickname, std::string(40, 'n'));
  // Once blanks and the control character are taken away nothing is left, and an empty nickname
  // clears the old one.
  ASSERT_TRUE(store.set_nickname(123456789, " \t\x01 ").has_value());
  EXPECT_EQ(store.computers()[0].nickname, std::nullopt);
  // The key stays in the file with a null value instead of being left out.
  EXPECT_NE(tmp.read("computers.json").find("\"nickname\": null"), std::string::npos);
}

TEST(ComputerStoreTest, RemoveSavesWithoutTheComputer) {
  TestFolder tmp;
  auto store = ComputerStore::load(tmp / "computers.json");
  ASSERT_TRUE(store.record_connection(123456789, "a", "", 1).has_value());
  ASSERT_TRUE(store.record_connection(223456789, "b", "", 2).has_value());
  // The result has two layers: the outer one tells whether the call succeeded, the inner one holds
  // the removed entry, if there was one.
  auto removed = store.remove(123456789);
  ASSERT_TRUE(removed.has_value());
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ((*removed)->name, "a");
  EXPECT_EQ(ComputerStore::load(store.path()).computers(), store.computers());
  EXPECT_EQ(store.computers().size(), 1u);
}

TEST(ComputerStoreTest, LoadRemovesOnlyItsOwnStaleTemporaries) {
  TestFolder tmp;
  const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  tmp.write("computers.json", R"({"version": 1, "computers": [{"id": 123456789}]})");
  for (const auto& name : {"computers.json.Ab3dE9.tmp", "computers.json.ZZZZZZ.tmp"}) {
    // Half a JSON text, as an interrupted save could leave. The time is set after the write
    // because writing would renew it.
    tmp.write(name, "{\"version\": 1, \"comp");
    runtime_testing::set_last_written(tmp / name, hour_ago);
  }
  // Apart from the list itself and the young file, each of these is old enough to go, so only its
  // name keeps it.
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
  };
  for (const auto& name : kept) {
    // The real list was written above; overwriting it with "x" would make the load below come back
    // empty.
    if (name != "computers.json") {
      tmp.write(name, "x");
      if (name != "computers.json.Fr35h0.tmp") {
        runtime_testing::set_last_written(tmp / name, hour_ago);
      }
    }
  }
  // A folder named like one.
  std::filesystem::create_directory(tmp / "computers.json.D1r000.tmp");
  // The name fits and the age is past the limit, so only being a folder keeps this one.
  runtime_testing::set_last_written(tmp / "computers.json.D1r000.tmp", hour_ago);
  kept.push_back("computers.json.D1r000.tmp");
  std::sort(kept.begin(), kept.end());

  LogCapture log;
  auto store = ComputerStore::load(tmp / "computers.json");
  EXPECT_EQ(store.computers().size(), 1u);
  EXPECT_EQ(tmp.names(), kept);
  // Clearing away leftovers is routine and logs nothing.
  EXPECT_EQ(log.text(), "");
}

TEST(ComputerStoreTest, ATemporaryIsStaleTenMinutesAfterItsLastWrite) {
  TestFolder tmp;
  // The clock is a parameter of the removal, so a fixed moment makes the limit testable to the
  // second.
  const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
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
    // The folder is shared by the cases, so each one writes the file anew and sets its time again.
    tmp.write("computers.json.Ab3dE9.tmp", "x");
    runtime_testing::set_last_written(tmp / "computers.json.Ab3dE9.tmp", written);
    EXPECT_EQ(remove_stale_temporaries(tmp / "computers.json", c.now), c.removed);
    EXPECT_EQ(tmp.names().size(), 1 - c.removed);
  }
}

}  // namespace
}  // namespace qerno::desktop
