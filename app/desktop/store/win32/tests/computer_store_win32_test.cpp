// The saved-computers store's Windows file layer: the system's texts, files
// other programs hold open, and what the sweep of leftovers passes over.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "qerno/desktop/computer_store.h"
#include "qerno/runtime_testing/log_capture.h"
#include "qerno/runtime_testing/test_folder.h"
#include "qerno/shell/win32_support.h"
#include "two_programs_saving.h"

namespace qerno::desktop {
namespace {

namespace win32 = shell::win32;
using runtime_testing::LogCapture;
using runtime_testing::TestFolder;

const std::string kOneComputer = R"({"version": 1, "computers": [{"id": 123456789}]})";

// Opens `path` as another program would, sharing only `share`.
win32::Handle hold(const std::filesystem::path& path, DWORD access, DWORD share) {
  return win32::Handle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST(ComputerStoreWin32Test, FailedSaveIsTheSystemsTextAndKeepsTheOldFile) {
  TestFolder tmp;
  // A non-empty folder where the file should be: the final move fails.
  tmp.write("computers.json/keep", "old");
  auto store = ComputerStore::load(tmp / "computers.json");
  auto saved = store.record_connection(123456789, "a", "", 1);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(),
            "Liste kaydedilemedi: " + win32::error_text(ERROR_ACCESS_DENIED));
  EXPECT_EQ(tmp.read("computers.json/keep"), "old");
  EXPECT_EQ(tmp.names(), std::vector<std::string>{"computers.json"}) << "no temporary file left";
  EXPECT_EQ(store.computers().size(), 1u);

  TestFolder other;
  other.write("data", "a file where the folder should be");
  ComputerStore blocked(other / "data/computers.json");
  EXPECT_EQ(blocked.save().error().message(),
            "Liste kaydedilemedi: " + win32::error_text(ERROR_DIRECTORY));
}

TEST(ComputerStoreWin32Test, AFileAnotherProgramLockedIsNotReadAndNotWarnedAbout) {
  TestFolder tmp;
  tmp.write("computers.json", kOneComputer);
  const auto locked = hold(tmp / "computers.json", GENERIC_WRITE, 0);
  ASSERT_TRUE(locked);
  LogCapture log;
  LoadOutcome outcome{};
  auto store = ComputerStore::load(tmp / "computers.json", outcome);
  EXPECT_EQ(outcome, LoadOutcome::CannotRead);
  EXPECT_TRUE(store.computers().empty());
  EXPECT_EQ(log.text(), "");
}

TEST(ComputerStoreWin32Test, ASaveWhileAnotherProgramHasTheFileOpenFailsAndTheNextOneWrites) {
  // Windows does not replace a file that is open without FILE_SHARE_DELETE
  // (Wine: one that is open at all): the save fails with the system's text,
  // the old file stays whole, and the change is written by the next save.
  TestFolder tmp;
  tmp.write("computers.json", kOneComputer);
  auto reader = hold(tmp / "computers.json", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader);
  auto store = ComputerStore::load(tmp / "computers.json");
  auto saved = store.record_connection(223456789, "b", "", 2);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message() ==
                  "Liste kaydedilemedi: " + win32::error_text(ERROR_ACCESS_DENIED) ||
              saved.error().message() ==
                  "Liste kaydedilemedi: " + win32::error_text(ERROR_SHARING_VIOLATION))
      << saved.error().message();
  EXPECT_EQ(tmp.names(), std::vector<std::string>{"computers.json"}) << "no temporary file left";
  reader.reset();
  EXPECT_EQ(tmp.read("computers.json"), kOneComputer);

  ASSERT_TRUE(store.save().has_value());
  EXPECT_EQ(ComputerStore::load(tmp / "computers.json").computers(), store.computers());
  EXPECT_EQ(store.computers().size(), 2u);
}

// The whole file, read the way the store's load reads it (every kind of
// sharing allowed).
std::string read_shared(const std::filesystem::path& path) {
  const auto file =
      hold(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  std::string text(kMaxComputersFileBytes, '\0');
  DWORD read = 0;
  if (!file ||
      !::ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr)) {
    return "unreadable: " + win32::error_text(::GetLastError());
  }
  text.resize(read);
  return text;
}

TEST(ComputerStoreWin32Test, TwoProgramsSavingAtOnceNeverMixTheirFiles) {
  TestFolder tmp;
  const auto path = tmp / "computers.json";
  desktop_testing::TwoProgramsSaving programs(path);
  ASSERT_NO_FATAL_FAILURE(programs.fill());
  auto& [a, b, a_text, b_text] = programs;

  // A save that meets the other program's move or the reader's open file
  // fails as the previous test shows; none may leave a mixed file.
  const std::string refused[] = {
      "Liste kaydedilemedi: " + win32::error_text(ERROR_ACCESS_DENIED),
      "Liste kaydedilemedi: " + win32::error_text(ERROR_SHARING_VIOLATION)};
  struct Outcome {
    int saved = 0;
    std::vector<std::string> other_failures;
  };
  auto saver = [&refused](ComputerStore& store, Outcome& outcome) {
    for (int i = 0; i < 100; ++i) {
      if (auto saved = store.save(); saved) {
        ++outcome.saved;
      } else if (saved.error().message() != refused[0] && saved.error().message() != refused[1]) {
        outcome.other_failures.push_back(saved.error().message());
      }
    }
  };
  Outcome first_outcome;
  Outcome second_outcome;
  std::thread first(saver, std::ref(a), std::ref(first_outcome));
  std::thread second(saver, std::ref(b), std::ref(second_outcome));
  for (int i = 0; i < 200; ++i) {
    const std::string now = read_shared(path);
    ASSERT_TRUE(now == a_text || now == b_text) << "a mixed or partial file: " << now.substr(0, 80);
  }
  first.join();
  second.join();
  EXPECT_GT(first_outcome.saved, 0);
  EXPECT_GT(second_outcome.saved, 0);
  EXPECT_EQ(first_outcome.other_failures, std::vector<std::string>{});
  EXPECT_EQ(second_outcome.other_failures, std::vector<std::string>{});
  EXPECT_EQ(tmp.names(), std::vector<std::string>{"computers.json"});
}

// Makes a symbolic link; false where none can be made (Wine reports success
// and makes nothing).
bool make_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return false;
  }
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEST(ComputerStoreWin32Test, TheSweepPassesOverLinksAndReadOnlyLeftoversItCannotRemove) {
  TestFolder tmp;
  const auto hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  tmp.write("target", "x");
  std::vector<std::string> kept = {"target"};
  // A link named like a leftover: neither it nor what it points at goes.
  if (make_link(tmp / "computers.json.L1nk00.tmp", tmp / "target")) {
    runtime_testing::set_last_written(tmp / "computers.json.L1nk00.tmp", hour_ago);
    kept.push_back("computers.json.L1nk00.tmp");
  }
  // A leftover that cannot be removed is passed over, not counted.
  tmp.write("computers.json.R3ad0n.tmp", "x");
  runtime_testing::set_last_written(tmp / "computers.json.R3ad0n.tmp", hour_ago);
  ASSERT_TRUE(
      ::SetFileAttributesW((tmp / "computers.json.R3ad0n.tmp").c_str(), FILE_ATTRIBUTE_READONLY));
  kept.push_back("computers.json.R3ad0n.tmp");
  tmp.write("computers.json.Ab3dE9.tmp", "x");
  runtime_testing::set_last_written(tmp / "computers.json.Ab3dE9.tmp", hour_ago);
  std::sort(kept.begin(), kept.end());

  EXPECT_EQ(remove_stale_temporaries(tmp / "computers.json", std::chrono::system_clock::now()), 1u);
  EXPECT_EQ(tmp.names(), kept);
  EXPECT_EQ(tmp.read("target"), "x");
  ::SetFileAttributesW((tmp / "computers.json.R3ad0n.tmp").c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace qerno::desktop
