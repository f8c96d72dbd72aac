// The window's data folder: what the page stores survives a restart, stays
// the user's alone, and goes nowhere others could change it.
#include "qerno/shell/shell.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "window_fixture.h"

namespace qerno::shell {
namespace {

using namespace window_testing;

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
  open();
  run_test("setStorage('kalıcı')");
  ASSERT_EQ(wait_report("stored"), "kalıcı");
  shell_.reset();
  // The value went to the data folder, not to memory only. WebKit's storage
  // process writes it on its own schedule, and a window opened before that
  // would read the old state: wait for the value in the files (as UTF-16 or
  // UTF-8) first, as a restart some time later would find it.
  EXPECT_TRUE(wait_until_stored(data_dir_ / "webview"));
  reports_.clear();
  open();
  run_test("getStorage()");
  EXPECT_EQ(wait_report("storage"), "kalıcı");
}

TEST_F(WindowTest, TheDataFolderAndAllInItAreTheUsersAlone) {
  // A fresh data home, under the mask most sessions have.
  data_folder_ = data_dir_ / "home" / "com.quvaro.qerno.remote";
  const mode_t old_mask = ::umask(022);
  open();
  run_test("setStorage('kalıcı')");
  ASSERT_EQ(wait_report("stored"), "kalıcı");
  EXPECT_TRUE(wait_until_stored(data_folder_));
  shell_.reset();
  ::umask(old_mask);

  std::size_t files = 0;
  auto check = [&](const std::filesystem::path& path) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    const auto mode = info.st_mode & 07777;
    if (S_ISDIR(info.st_mode)) {
      EXPECT_EQ(mode, 0700u) << path << " has mode " << std::oct << mode;
    } else if (S_ISREG(info.st_mode)) {
      EXPECT_EQ(mode, 0600u) << path << " has mode " << std::oct << mode;
      ++files;
    } else {
      ADD_FAILURE() << path << " is neither a folder nor a file";
    }
  };
  check(data_dir_ / "home");
  check(data_folder_);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_folder_)) {
    check(entry.path());
  }
  EXPECT_GT(files, 0u) << "the web view stored nothing to check";
}

TEST_F(WindowTest, ADataFolderOthersCanChangeIsNotUsed) {
  data_folder_ = data_dir_ / "com.quvaro.qerno.remote";
  ASSERT_TRUE(std::filesystem::create_directory(data_folder_));
  ASSERT_EQ(::chmod(data_folder_.c_str(), 0777), 0);
  std::optional<std::string> refusal;
  open([&](App& app) -> std::expected<void, std::string> {
    auto folder = app.data_dir();
    refusal = folder ? std::string() : folder.error();
    return {};
  });
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "the data folder " + data_folder_.string() +
                          " can be changed by other users (mode 0777)");

  // The page still works, its data kept in memory only.
  run_test("setStorage('kalıcı')");
  ASSERT_EQ(wait_report("stored"), "kalıcı");
  shell_.reset();
  EXPECT_TRUE(std::filesystem::is_empty(data_folder_));
}

}  // namespace
}  // namespace qerno::shell
