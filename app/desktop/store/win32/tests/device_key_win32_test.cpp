// "device.key" on Windows: the system's texts, a key another program holds,
// and links.
#include <windows.h>

#include <gtest/gtest.h>

#include "device_key_test_support.h"
#include "qerno/desktop/device_key.h"
#include "qerno/runtime_testing/test_folder.h"
#include "qerno/shell/win32_support.h"

namespace qerno::desktop {
namespace {

namespace win32 = shell::win32;
using desktop_testing::as_text;
using desktop_testing::FixedRandom;
using desktop_testing::kRfcSeed;
using runtime_testing::TestFolder;

// Each case plants an obstacle, asks for the key and expects the text of one system error. An
// unreadable key must not be taken for a missing one, or a new key would replace the device's
// identity.
TEST(DeviceKeyWin32Test, WhatCannotBeReadIsTheSystemsTextAndNothingIsWritten) {
  const struct {
    const char* why;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    void (*plant)(const TestFolder&);
    std::string folder;  // inside the test folder
    DWORD error;
    std::vector<std::string> names;  // what the test folder holds afterwards
  } cases[] = {
      {"a folder named device.key",
       [](const TestFolder& tmp) { std::filesystem::create_directory(tmp / "device.key"); },
       "",
       ERROR_ACCESS_DENIED,
       {"device.key"}},
      {"a file where the data folder should be",
       [](const TestFolder& tmp) { tmp.write("data", "not a folder"); },
       "data/com.quvaro.qerno.remote",
       ERROR_DIRECTORY,
       {"data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestFolder tmp;
    c.plant(tmp);
    int draws = 0;
    // An empty `folder` stands for the test folder itself. `draws` staying 0 shows that no random
    // bytes were asked for, so no new key was begun.
    auto key = load_device_key(c.folder.empty() ? tmp.path() : tmp / c.folder, FixedRandom{&draws});
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), win32::error_text(c.error));
    EXPECT_EQ(draws, 0);
    EXPECT_EQ(tmp.names(), c.names);
  }
}

TEST(DeviceKeyWin32Test, AKeyAnotherProgramHoldsLockedIsNotReplaced) {
  TestFolder tmp;
  tmp.write("device.key", as_text(kRfcSeed));
  // Share mode 0 refuses every later open while this handle lives, so the load meets a sharing
  // violation although the key in the file is valid.
  win32::Handle locked(::CreateFileW((tmp / "device.key").c_str(), GENERIC_READ, 0, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(locked);
  int draws = 0;
  auto key = load_device_key(tmp.path(), FixedRandom{&draws});
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), win32::error_text(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(draws, 0);
  // The lock must go first, or the test's own read of the file would be refused too.
  locked.reset();
  EXPECT_EQ(tmp.read("device.key"), as_text(kRfcSeed));
  EXPECT_EQ(tmp.names(), std::vector<std::string>{"device.key"});
}

// The link leads to a well-formed key, so a refusal can only come from the link itself and not
// from the contents.
TEST(DeviceKeyWin32Test, AKeyIsNeverTakenThroughALink) {
  TestFolder tmp;
  tmp.write("elsewhere/device.key", as_text(kRfcSeed));
  const auto link = tmp / "device.key";
  // Wine answers CreateSymbolicLinkW with success and makes nothing.
  if (!::CreateSymbolicLinkW(link.c_str(), (tmp / "elsewhere/device.key").c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      (::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
      ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // `INVALID_FILE_ATTRIBUTES` has every bit set and would pass the reparse-point test, which is
    // why the condition compares it separately.
    GTEST_SKIP() << "no symbolic link can be made here";
  }
  int draws = 0;
  auto key = load_device_key(tmp.path(), FixedRandom{&draws});
  ASSERT_FALSE(key.has_value()) << "adopted a key through a link";
  EXPECT_EQ(key.error(), kDeviceKeyNotAFileText);
  EXPECT_EQ(draws, 0);
  EXPECT_EQ(tmp.names(), (std::vector<std::string>{"device.key", "elsewhere"}));
}

}  // namespace
}  // namespace qerno::desktop
