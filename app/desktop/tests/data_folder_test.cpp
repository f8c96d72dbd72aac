/*
 * Checks on a real temporary folder that create_private_folders makes each missing level with mode
 * 0700, accepts folders already there and reports a file in the path with the system's text.
 */
#include "qerno/desktop/data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_folder.h"

namespace qerno::desktop {
namespace {

TEST(DataFolderTest, CreatesMissingFoldersForTheOwnerOnly) {
  testing::TestFolder tmp;
  const auto folder = tmp / "a/b/com.quvaro.qerno.remote";
  ASSERT_TRUE(create_private_folders(folder).has_value());
  for (const auto& made : {tmp / "a", tmp / "a/b", folder}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }
  EXPECT_TRUE(create_private_folders(folder).has_value()) << "an existing folder is fine";
}

TEST(DataFolderTest, AFileInTheWayIsTheSystemsError) {
  testing::TestFolder tmp;
  tmp.write("file", "x");
  auto made = create_private_folders(tmp / "file/inner");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "Not a directory");
  // The file is now the target itself, not a parent: existing is not enough, it must be a folder.
  auto over = create_private_folders(tmp / "file");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Not a directory");
}

}  // namespace
}  // namespace qerno::desktop
