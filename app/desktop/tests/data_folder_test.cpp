#include "qerno/desktop/data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_folder.h"

namespace qerno::desktop {
namespace {

struct FolderCase {
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::optional<std::string> expected;  // none: no folder
};

TEST(DataFolderTest, FromEnvironmentValues) {
  const FolderCase cases[] = {
      {"/x/data", "/home/u", "/x/data/com.quvaro.qerno.remote"},
      {std::nullopt, "/home/u", "/home/u/.local/share/com.quvaro.qerno.remote"},
      {"", "/home/u", "/home/u/.local/share/com.quvaro.qerno.remote"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.quvaro.qerno.remote"},
      {"/x/data", std::nullopt, "/x/data/com.quvaro.qerno.remote"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
      {"", "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    auto opt = [](const std::optional<std::string>& v) {
      return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    auto folder = data_folder_for(opt(c.xdg_data_home), opt(c.home));
    SCOPED_TRACE(c.xdg_data_home.value_or("<unset>") + " / " + c.home.value_or("<unset>"));
    if (c.expected) {
      ASSERT_TRUE(folder.has_value()) << folder.error();
      EXPECT_EQ(folder->string(), *c.expected);
    } else {
      ASSERT_FALSE(folder.has_value());
      EXPECT_EQ(folder.error(), kNoDataFolderText);
    }
  }
}

TEST(DataFolderTest, CreatesMissingFoldersForTheOwnerOnly) {
  testing::TestFolder tmp;
  const auto folder = tmp / "a/b/com.quvaro.qerno.remote";
  ASSERT_TRUE(create_private_folders(folder).has_value());
  for (const auto& made : {tmp / "a", tmp / "a/b", folder}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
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
  auto over = create_private_folders(tmp / "file");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Not a directory");
}

}  // namespace
}  // namespace qerno::desktop
