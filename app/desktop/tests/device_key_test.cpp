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

#include "qerno/runtime_testing/test_folder.h"

namespace qerno::desktop {
namespace {

using runtime_testing::TestFolder;

// RFC 8032, section 7.1, test 1.
constexpr std::array<std::uint8_t, 32> kRfcSeed = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
constexpr proto::DevicePublicKey kRfcPublic = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

std::string as_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A random source that hands out kRfcSeed and counts its calls.
struct FixedRandom {
  int* calls;
  void operator()(std::span<std::uint8_t> out) const {
    ++*calls;
    std::copy_n(kRfcSeed.begin(), out.size(), out.begin());
  }
};

TEST(DeviceKeyTest, FirstLoadCreatesTheFileOnceForTheOwnerOnly) {
  TestFolder tmp;
  const auto folder = tmp / "data/com.quvaro.qerno.remote";  // missing folders too
  int draws = 0;
  auto first = load_device_key(folder, FixedRandom{&draws});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->public_key(), kRfcPublic);
  EXPECT_EQ(draws, 1);

  const auto file = folder / "device.key";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 32);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::directory_iterator(folder)->path().filename(), "device.key");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1)
      << "no temporary file is left behind";

  auto second = load_device_key(folder, FixedRandom{&draws});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(draws, 1) << "an existing key is never replaced";
}

TEST(DeviceKeyTest, AGivenFileAlwaysGivesItsStandardKey) {
  TestFolder tmp;
  tmp.write("device.key", as_text(kRfcSeed));
  int draws = 0;
  for (int i = 0; i < 2; ++i) {
    auto key = load_device_key(tmp.path(), FixedRandom{&draws});
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->public_key(), kRfcPublic);
  }
  EXPECT_EQ(draws, 0);
}

TEST(DeviceKeyTest, WrongLengthIsCorruptAndKeepsTheFile) {
  for (std::size_t size : {0u, 1u, 31u, 33u, 4096u}) {
    TestFolder tmp;
    std::string content(size, '\x5a');
    tmp.write("device.key", content);
    int draws = 0;
    auto key = load_device_key(tmp.path(), FixedRandom{&draws});
    ASSERT_FALSE(key.has_value()) << size;
    EXPECT_EQ(key.error(), "Cihaz anahtarı bozuk.");
    EXPECT_EQ(tmp.read("device.key"), content);
    EXPECT_EQ(draws, 0);
  }
}

TEST(DeviceKeyTest, AnUnreadableKeyIsReportedAndNothingIsWritten) {
  TestFolder tmp;
  std::filesystem::create_directory(tmp / "device.key");  // present, cannot be read as a file
  int draws = 0;
  auto key = load_device_key(tmp.path(), FixedRandom{&draws});
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "device.key"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
  EXPECT_EQ(draws, 0);
}

TEST(DeviceKeyTest, FolderThatCannotBeMadeIsTheSystemsError) {
  TestFolder tmp;
  tmp.write("data", "a file where the folder should be");
  int draws = 0;
  auto key = load_device_key(tmp / "data/com.quvaro.qerno.remote", FixedRandom{&draws});
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "Not a directory");
}

TEST(DeviceKeyTest, AKeyCreatedMeanwhileByAnotherStartWins) {
  TestFolder tmp;
  std::array<std::uint8_t, 32> other{};
  other.fill(0x42);
  // The other start writes its key while this one draws its seed.
  auto racing = [&](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0x17);
    tmp.write("device.key", as_text(other));
  };
  auto key = load_device_key(tmp.path(), racing);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(tmp.read("device.key"), as_text(other)) << "the first key is never overwritten";
  EXPECT_EQ(key->public_key(), relay::DeviceSigningKey::from_seed(other).public_key());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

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

TEST(DeviceKeyTest, OnlyARegularFileIsTakenNeverThroughALink) {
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

TEST(DeviceKeyTest, AFifoOrSocketIsRefusedWithoutWaiting) {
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

TEST(DeviceKeyTest, AKeyOfAnotherUserIsRefused) {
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

TEST(DeviceKeyTest, AKeyInAFolderThatIsNotTheUsersAloneIsRefused) {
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
