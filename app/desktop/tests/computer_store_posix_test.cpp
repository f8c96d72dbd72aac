// The saved-computers store's POSIX file layer: FIFOs, links, other users'
// files, the system's texts and the flush of the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "qerno/desktop/computer_store.h"
#include "qerno/runtime_testing/log_capture.h"
#include "qerno/runtime_testing/test_folder.h"
#include "two_programs_saving.h"

namespace qerno::desktop {
namespace {

using runtime_testing::LogCapture;
using runtime_testing::TestFolder;

// Sets the last-written time of `path` itself (a link is not followed).
void set_written(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  // Dropping the fraction makes the stored time up to a second older than asked, which cannot
  // matter to callers that age files by an hour.
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds.count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // Without the no-follow flag the target would be aged and the link itself would stay fresh. A
  // failed assertion here returns only from this helper; the calling test runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ComputerStorePosixTest, OnlyARegularFileIsRead) {
  TestFolder tmp;
  // A FIFO with no writer would block a plain open; a folder cannot be read.
  ASSERT_EQ(::mkfifo((tmp / "computers.json").c_str(), 0600), 0);
  std::filesystem::create_directory(tmp / "folder");
  LogCapture log;
  for (const auto& path : {tmp / "computers.json", tmp / "folder"}) {
    LoadOutcome outcome{};
    auto store = ComputerStore::load(path, outcome);
    EXPECT_EQ(outcome, LoadOutcome::CannotRead) << path;
    EXPECT_TRUE(store.computers().empty());
  }
  // The failure is reported through the outcome alone; nothing is logged for either path.
  EXPECT_EQ(log.text(), "");
}

TEST(ComputerStorePosixTest, FailedSaveKeepsTheOldFileAndTheChangeInMemory) {
  TestFolder tmp;
  // A non-empty folder where the file should be: the final move fails.
  tmp.write("computers.json/keep", "old");
  // Loading from a path that is a folder still gives a usable store, so the failure under test
  // comes from the save.
  auto store = ComputerStore::load(tmp / "computers.json");
  auto saved = store.record_connection(123456789, "a", "", 1);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, StoreError::Kind::SaveFailed);
  EXPECT_EQ(saved.error().message(), "Liste kaydedilemedi: Is a directory");
  EXPECT_EQ(tmp.read("computers.json/keep"), "old");
  // The list holds top-level names only, so the `keep` file inside the folder does not show up.
  EXPECT_EQ(tmp.names(), std::vector<std::string>{"computers.json"}) << "no temporary file left";
  // A failed save does not roll back: the new entry stays in the list although the call returned
  // an error.
  EXPECT_EQ(store.computers().size(), 1u);

  TestFolder other;
  other.write("data", "a file where the folder should be");
  // Here a parent of the path is a plain file, so the save fails earlier, with a different system
  // text after the same prefix.
  ComputerStore blocked(other / "data/computers.json");
  EXPECT_EQ(blocked.save().error().message(), "Liste kaydedilemedi: Not a directory");
}

TEST(ComputerStorePosixTest, TwoProgramsSavingAtOnceNeverMixTheirFiles) {
  TestFolder tmp;
  desktop_testing::TwoProgramsSaving programs(tmp / "computers.json");
  // The first read below may come before either thread has saved, so the file must already hold
  // one of the two texts at this point.
  ASSERT_NO_FATAL_FAILURE(programs.fill());
  auto& [a, b, a_text, b_text] = programs;

  // Each thread saves its own store; the two share nothing but the file on disk. The lambda must
  // return void for the assertion to compile.
  auto saver = [](ComputerStore& store) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(store.save().has_value());
    }
  };
  std::thread first(saver, std::ref(a));
  std::thread second(saver, std::ref(b));
  for (int i = 0; i < 200; ++i) {
    const std::string now = tmp.read("computers.json");
    ASSERT_TRUE(now == a_text || now == b_text) << "a mixed or partial file";
  }
  first.join();
  second.join();
  EXPECT_EQ(tmp.names(), std::vector<std::string>{"computers.json"});
}

TEST(ComputerStorePosixTest, ALinkOrAnotherUsersFileNamedLikeALeftoverStays) {
  TestFolder tmp;
  // One hour is well past the ten-minute limit, so age protects none of these files and whatever
  // stays does so for another reason.
  const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  tmp.write("computers.json.Ab3dE9.tmp", "x");
  set_written(tmp / "computers.json.Ab3dE9.tmp", hour_ago);
  tmp.write("target", "x");
  set_written(tmp / "target", hour_ago);
  std::vector<std::string> kept = {"target"};
  // A link named like a leftover, pointing at an old file: neither goes.
  std::filesystem::create_symlink(tmp / "target", tmp / "computers.json.L1nk00.tmp");
  set_written(tmp / "computers.json.L1nk00.tmp", hour_ago);
  kept.push_back("computers.json.L1nk00.tmp");
  // Another user's file (only a privileged test run can make one).
  tmp.write("computers.json.0ther0.tmp", "x");
  set_written(tmp / "computers.json.0ther0.tmp", hour_ago);
  // When the owner cannot be changed, the file is still our own stale leftover. Left in place it
  // would be removed too, and the count below would be 2 instead of 1.
  if (::chown((tmp / "computers.json.0ther0.tmp").c_str(), ::geteuid() + 4242, ::getegid()) == 0) {
    kept.push_back("computers.json.0ther0.tmp");
  } else {
    std::filesystem::remove(tmp / "computers.json.0ther0.tmp");
  }
  // The folder's names come back sorted, so the expected list has to be sorted as well.
  std::sort(kept.begin(), kept.end());

  // Only `Ab3dE9` is removed: a regular file, old enough and owned by the user running the test.
  EXPECT_EQ(remove_stale_temporaries(tmp / "computers.json", std::chrono::system_clock::now()), 1u);
  EXPECT_EQ(tmp.names(), kept);
}

TEST(ComputerStorePosixTest, AFolderFlushFailingAfterTheMoveIsLoggedAndTheSaveDone) {
  TestFolder tmp;
  auto store = ComputerStore::load(tmp / "computers.json");
  std::vector<std::filesystem::path> flushed;
  // The hook stands in for the real flush and returns an error number. By then the new file is
  // already in place, so the save still counts as done.
  store.set_folder_flush([&](const std::filesystem::path& folder) {
    flushed.push_back(folder);
    return EIO;
  });
  LogCapture log;
  auto saved = store.record_connection(123456789, "a", "", 1);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // One save flushes once, and it is the folder holding the file that is passed, not the file.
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
