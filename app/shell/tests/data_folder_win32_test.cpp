#include "qerno/shell/data_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "qerno/runtime_testing/test_folder.h"
#include "qerno/shell/win32_support.h"

namespace qerno::shell {
namespace {

namespace fs = std::filesystem;

using runtime_testing::TestFolder;

TEST(DataFolderWin32Test, MissingFoldersAreMadeWithTheirParents) {
  TestFolder tmp("qerno-folder");
  const auto folder = tmp.path() / "Roaming" / L"Çalışma" / "com.quvaro.qerno.remote";
  ASSERT_TRUE(make_private_folder(folder).has_value());
  EXPECT_TRUE(fs::is_directory(folder));
  // Made again: a folder that is there is fine, and what it holds stays.
  std::ofstream(folder / "device.key") << "kept";
  ASSERT_TRUE(make_private_folder(folder).has_value());
  EXPECT_TRUE(fs::exists(folder / "device.key"));
}

TEST(DataFolderWin32Test, AFileInTheWayIsTheSystemsError) {
  TestFolder tmp("qerno-folder");
  std::ofstream(tmp.path() / "data") << "a file where a folder should be";
  const struct {
    const char* why;
    fs::path folder;
    DWORD error;
  } cases[] = {
      {"the folder itself", tmp.path() / "data", ERROR_DIRECTORY},
      {"a parent", tmp.path() / "data" / "com.quvaro.qerno.remote", ERROR_DIRECTORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto made = make_private_folder(c.folder);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, FolderError::Kind::System);
    EXPECT_EQ(made.error().text, win32::error_text(c.error));
  }
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "data"));
}

TEST(DataFolderWin32Test, TheRoamingFolderWithTheIdentifier) {
  auto folder = roaming_data_folder("com.quvaro.qerno.remote");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(folder->filename(), fs::path(L"com.quvaro.qerno.remote"));
  // The same folder that the system names in the environment of every program.
  wchar_t appdata[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
  EXPECT_TRUE(fs::equivalent(folder->parent_path(), fs::path(appdata)));
}

TEST(Win32SupportTest, TextBetweenUtf8AndUtf16) {
  EXPECT_EQ(win32::to_utf16("Çalışma 😀"), L"Çalışma \U0001F600");
  EXPECT_EQ(win32::to_utf8(L"Çalışma \U0001F600"), "Çalışma 😀");
  EXPECT_EQ(win32::to_utf8(L""), "");
  // A lone surrogate has no UTF-8 form.
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  EXPECT_EQ(win32::to_utf8(std::wstring_view(lone, 3)), std::nullopt);
  EXPECT_EQ(win32::path_text(fs::path(std::wstring(lone, 3))),
            "a\xEF\xBF\xBD"
            "b");
  // Bytes that are not UTF-8 become U+FFFD, never text of another code page.
  EXPECT_EQ(win32::to_utf16("a\xFF"
                            "b"),
            L"a\uFFFD"
            "b");
}

TEST(Win32SupportTest, ErrorTextsAreTheSystemsWithoutTheLineBreak) {
  const std::string text = win32::error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  EXPECT_NE(text, win32::error_text(ERROR_ACCESS_DENIED));
  EXPECT_EQ(win32::error_text(0x3FFFFFFF), "error 1073741823");
}

TEST(Win32SupportTest, AHandleIsClosedOnce) {
  TestFolder tmp("qerno-folder");
  const auto file = tmp.path() / "held";
  win32::Handle held(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  // Opened without sharing: a second open fails while the handle lives.
  EXPECT_EQ(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  win32::Handle moved(std::move(held));
  EXPECT_FALSE(held);
  EXPECT_EQ(moved.close(), 0u);
  EXPECT_FALSE(moved);
  win32::Handle again(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace qerno::shell
