#include "qerno/shell/data_folder.h"

#include "qerno/runtime_testing/log_capture.h"
#include "qerno/runtime_testing/test_folder.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

namespace qerno::shell {
namespace {

namespace fs = std::filesystem;
using runtime_testing::TestFolder;

// Another user's IDs: whoever runs the tests (root included) is not them.
FolderOwner someone_else() {
  return FolderOwner{.uid = ::geteuid() + 1, .gid = ::getegid() + 1};
}

// The name of the user running the tests.
std::string user_name() {
  const passwd* user = ::getpwuid(::geteuid());
  return user == nullptr ? std::string() : std::string(user->pw_name);
}

// Whether the user's group is theirs alone: named after them, no one else in it.
bool users_group_is_private() {
  const group* own = ::getgrgid(::getegid());
  if (own == nullptr || user_name() != own->gr_name) {
    return false;
  }
  for (char** member = own->gr_mem; *member != nullptr; ++member) {
    if (user_name() != *member) {
      return false;
    }
  }
  return true;
}

// A group that others can share ("users", say) and that the tests can give
// a folder to: root any, another user one of its own groups.
std::optional<gid_t> a_shared_group() {
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<std::size_t>(
      std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  groups.push_back(::getegid());
  if (const group* users = ::getgrnam("users"); users != nullptr && ::geteuid() == 0) {
    groups.push_back(users->gr_gid);
  }
  for (const gid_t gid : groups) {
    if (const group* candidate = ::getgrgid(gid);
        candidate != nullptr && user_name() != candidate->gr_name) {
      return gid;
    }
  }
  return std::nullopt;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A folder at `path` with exactly `mode`, whatever the mask.
void make_folder(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(DataFolderTest, CreatesMissingFoldersForTheOwnerOnly) {
  TestFolder tmp;
  const auto folder = tmp / "a/b/com.quvaro.qerno.remote";
  const mode_t old_mask = ::umask(022);
  auto made = make_private_folder(folder);
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  for (const auto& path : {tmp / "a", tmp / "a/b", folder}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u) << path;
  }
  EXPECT_TRUE(make_private_folder(folder).has_value()) << "an existing folder of ours is fine";
}

TEST(DataFolderTest, AFileInTheWayIsTheSystemsError) {
  TestFolder tmp;
  std::ofstream(tmp / "file") << "x";
  fs::create_symlink(tmp / "file", tmp / "link-to-file");
  for (const auto& path : {tmp / "file/inner", tmp / "file", tmp / "link-to-file"}) {
    auto made = make_private_folder(path);
    ASSERT_FALSE(made.has_value()) << path;
    EXPECT_EQ(made.error().kind, FolderError::Kind::System);
    EXPECT_EQ(made.error().text, "Not a directory");
  }
}

TEST(DataFolderTest, AFolderOfAnotherUserIsRefusedAndLeftAlone) {
  TestFolder tmp;
  const auto folder = tmp / "com.quvaro.qerno.remote";
  make_folder(folder, 0755);
  auto made = make_private_folder(folder, someone_else());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, FolderError::Kind::NotOwned);
  EXPECT_EQ(made.error().text, "the data folder " + folder.string() + " belongs to another user");
  EXPECT_EQ(mode_of(folder), 0755u) << "another user's folder is not changed";
}

TEST(DataFolderTest, AFolderOthersCanWriteIsRefused) {
  struct Case {
    mode_t mode;
    FolderOwner owner;
    const char* why;
  };
  const FolderOwner me;
  const FolderOwner other_group{.uid = me.uid, .gid = me.gid + 1};
  const Case cases[] = {
      {0777, me, "anyone can write"},
      {0703, me, "others can write, though not read"},
      {0770, other_group, "a group that is not the user's own can write"},
      {01777, me, "a sticky shared folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestFolder tmp;
    const auto folder = tmp / "com.quvaro.qerno.remote";
    make_folder(folder, c.mode);
    runtime_testing::LogCapture log;
    auto made = make_private_folder(folder, c.owner);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, FolderError::Kind::OthersCanWrite);
    EXPECT_EQ(made.error().text.rfind(
                  "the data folder " + folder.string() + " can be changed by other users", 0),
              0u)
        << made.error().text;
    EXPECT_EQ(mode_of(folder), c.mode) << "a refused folder is not changed";
  }
}

// On a system without a group per user, the user's own group is one that
// others share: a folder it can write is not the user's alone.
TEST(DataFolderTest, AGroupOthersShareCanNotWriteEvenWhenItIsTheUsersOwn) {
  const auto shared = a_shared_group();
  if (!shared) {
    GTEST_SKIP() << "no group besides the user's own to give a folder to";
  }
  TestFolder tmp;
  const auto folder = tmp / "com.quvaro.qerno.remote";
  make_folder(folder, 0700);
  ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), *shared), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
  const FolderOwner owner{.uid = ::geteuid(), .gid = *shared};
  auto made = make_private_folder(folder, owner);
  ASSERT_FALSE(made.has_value()) << "a shared group's folder was taken as private";
  EXPECT_EQ(made.error().kind, FolderError::Kind::OthersCanWrite);
  EXPECT_EQ(mode_of(folder), 0770u) << "a refused folder is not changed";
}

TEST(DataFolderTest, AFolderOfOursWithAWiderModeIsNarrowedAndLogged) {
  std::vector<mode_t> modes = {0755, 0750, 0711, 0704};
  if (users_group_is_private()) {
    modes.push_back(0775);  // what a 002 mask makes: the user's own group can write
  }
  for (const mode_t mode : modes) {
    SCOPED_TRACE(mode);
    TestFolder tmp;
    const auto folder = tmp / "com.quvaro.qerno.remote";
    make_folder(folder, mode);
    runtime_testing::LogCapture log;
    auto made = make_private_folder(folder);
    ASSERT_TRUE(made.has_value()) << made.error().text;
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_NE(log.text().find("the data folder " + folder.string() + " was open to other users"),
              std::string::npos)
        << log.text();
  }
  TestFolder tmp;
  make_folder(tmp / "private", 0700);
  runtime_testing::LogCapture log;
  ASSERT_TRUE(make_private_folder(tmp / "private").has_value());
  EXPECT_EQ(log.text(), "") << "a private folder is taken as it is, without a word";
}

TEST(DataFolderTest, ALinkCountsOnlyWhenItAndItsFolderAreTheOwners) {
  TestFolder tmp;
  make_folder(tmp / "elsewhere", 0755);
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "com.quvaro.qerno.remote");
  ASSERT_TRUE(make_private_folder(tmp / "com.quvaro.qerno.remote").has_value());
  EXPECT_EQ(mode_of(tmp / "elsewhere"), 0700u) << "the folder it leads to is the one narrowed";

  // Another user's link could be turned to another folder at any time.
  if (::lchown((tmp / "com.quvaro.qerno.remote").c_str(), someone_else().uid,
               static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "giving a link to another user needs root";
  }
  auto made = make_private_folder(tmp / "com.quvaro.qerno.remote");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, FolderError::Kind::NotOwned);
}

}  // namespace
}  // namespace qerno::shell
