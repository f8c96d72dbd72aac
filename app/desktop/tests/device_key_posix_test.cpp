// "device.key" on POSIX: links, FIFOs, sockets, modes and owners.
#include "qerno/desktop/device_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <string_view>
#include <utility>

#include "device_key_test_support.h"
#include "qerno/runtime_testing/test_folder.h"

namespace qerno::desktop {
namespace {

using desktop_testing::as_text;
using desktop_testing::FixedRandom;
using desktop_testing::kRfcSeed;
using runtime_testing::TestFolder;

// What must be true after a key at "device.key" was refused: the load
// failed with `text`, drew no seed and wrote nothing.
void expect_refused(const std::expected<relay::DeviceSigningKey, std::string>& key,
                    std::string_view text, int draws, const std::vector<std::string>& names,
                    const TestFolder& tmp) {
  ASSERT_FALSE(key.has_value()) << "adopted a key that is not ours";
  EXPECT_EQ(key.error(), text);
  EXPECT_EQ(draws, 0);
  EXPECT_EQ(tmp.names(), names) << "nothing is written";
}

TEST(DeviceKeyPosixTest, TheNewFileIsTheOwnersAlone) {
  TestFolder tmp;
  int draws = 0;
  auto key = load_device_key(tmp.path(), FixedRandom{&draws});
  ASSERT_TRUE(key.has_value()) << key.error();
  struct stat info {};
  ASSERT_EQ(::stat((tmp / "device.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(DeviceKeyPosixTest, TheSystemsTextsForWhatCannotBeUsed) {
  int draws = 0;
  TestFolder folder_there;
  std::filesystem::create_directory(folder_there / "device.key");
  EXPECT_EQ(load_device_key(folder_there.path(), FixedRandom{&draws}).error(), "Is a directory");
  TestFolder file_in_the_way;
  file_in_the_way.write("data", "a file where the folder should be");
  EXPECT_EQ(load_device_key(file_in_the_way / "data/com.quvaro.qerno.remote", FixedRandom{&draws})
                .error(),
            "Not a directory");
  EXPECT_EQ(draws, 0);
}

TEST(DeviceKeyPosixTest, OnlyARegularFileIsTakenNeverThroughALink) {
  TestFolder tmp;
  tmp.write("elsewhere/device.key", as_text(kRfcSeed));  // a valid key, but not here
  std::filesystem::create_symlink(tmp / "elsewhere/device.key", tmp / "device.key");
  int draws = 0;
  auto key = load_device_key(tmp.path(), FixedRandom{&draws});
  expect_refused(key, kDeviceKeyNotAFileText, draws, {"device.key", "elsewhere"}, tmp);
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "device.key"));

  // A dangling link is no absent key either: the load would write through it.
  TestFolder dangling;
  std::filesystem::create_symlink(dangling / "nowhere", dangling / "device.key");
  key = load_device_key(dangling.path(), FixedRandom{&draws});
  expect_refused(key, kDeviceKeyNotAFileText, draws, {"device.key"}, dangling);
  EXPECT_FALSE(std::filesystem::exists(dangling / "nowhere"));
}

TEST(DeviceKeyPosixTest, AFifoOrSocketIsRefusedWithoutWaiting) {
  TestFolder fifo;
  ASSERT_EQ(::mkfifo((fifo / "device.key").c_str(), 0600), 0);
  TestFolder socket_folder;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (socket_folder / "device.key").string();
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

  // A FIFO opens and would read as an empty key: it is refused as no file. A
  // socket cannot be opened at all: that is the system's error, as any
  // other key that cannot be read.
  const std::pair<const TestFolder*, std::string_view> cases[] = {
      {&fifo, kDeviceKeyNotAFileText},
      {&socket_folder, "No such device or address"},
  };
  for (const auto& [tmp, text] : cases) {
    SCOPED_TRACE(tmp->path());
    int draws = 0;
    auto loading = std::async(std::launch::async,
                              [&] { return load_device_key(tmp->path(), FixedRandom{&draws}); });
    // A reader that waits for a writer would never return: give it one, so
    // the test ends either way, and fail.
    if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      const int writer = ::open((*tmp / "device.key").c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) {
        ::close(writer);  // the waiting reader then reads the end of the stream
      }
      loading.wait();
      FAIL() << "the load waited on the FIFO";
    }
    expect_refused(loading.get(), text, draws, {"device.key"}, *tmp);
  }
  ::close(sock);
}

TEST(DeviceKeyPosixTest, AKeyOfAnotherUserIsRefused) {
  TestFolder tmp;
  tmp.write("device.key", as_text(kRfcSeed));
  // Tests run as root in CI, where the planted file can be given away.
  if (::chown((tmp / "device.key").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  int draws = 0;
  auto key = load_device_key(tmp.path(), FixedRandom{&draws});
  expect_refused(key, kDeviceKeyNotOwnedText, draws, {"device.key"}, tmp);
  EXPECT_EQ(tmp.read("device.key"), as_text(kRfcSeed));
}

TEST(DeviceKeyPosixTest, AKeyInAFolderThatIsNotTheUsersAloneIsRefused) {
  struct Case {
    const char* why;
    mode_t mode;
    shell::FolderOwner owner;
    std::string_view text;
  };
  const shell::FolderOwner me;
  const Case cases[] = {
      {"made by another user", 0755, shell::FolderOwner{.uid = me.uid + 1, .gid = me.gid},
       " belongs to another user"},
      {"anyone can write in it", 0777, me, " can be changed by other users (mode 0777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestFolder tmp;
    const auto folder = tmp / "com.quvaro.qerno.remote";
    tmp.write("com.quvaro.qerno.remote/device.key", as_text(kRfcSeed));
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    int draws = 0;
    auto key = load_device_key(folder, FixedRandom{&draws}, c.owner);
    ASSERT_FALSE(key.has_value()) << c.why;
    EXPECT_EQ(key.error(), "the data folder " + folder.string() + std::string(c.text));
    EXPECT_EQ(draws, 0);

    // Without a key yet, none is made there either.
    std::filesystem::remove(folder / "device.key");
    key = load_device_key(folder, FixedRandom{&draws}, c.owner);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(draws, 0);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

}  // namespace
}  // namespace qerno::desktop
