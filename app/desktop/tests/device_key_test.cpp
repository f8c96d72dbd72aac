/*
 * Checks how load_device_key finds, creates or refuses "device.key" in a data folder. Each test
 * prepares a temporary folder, loads with a random source it controls, and then looks at the key,
 * the error and the files left behind. FixedRandom counts its calls through a pointer, so a count
 * of 0 shows that no new seed was drawn. The cases with a bad file or folder also check that what
 * was there is still there.
 */
#include "qerno/desktop/device_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "device_key_test_support.h"
#include "qerno/runtime_testing/test_folder.h"

namespace qerno::desktop {
namespace {

using desktop_testing::as_text;
using desktop_testing::FixedRandom;
using desktop_testing::kRfcPublic;
using desktop_testing::kRfcSeed;
using runtime_testing::TestFolder;

TEST(DeviceKeyTest, FirstLoadCreatesTheFileOnce) {
  TestFolder tmp;
  const auto folder = tmp / "data/com.quvaro.qerno.remote";  // missing folders too
  int draws = 0;
  auto first = load_device_key(folder, FixedRandom{&draws});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->public_key(), kRfcPublic);
  EXPECT_EQ(draws, 1);

  EXPECT_EQ(std::filesystem::file_size(folder / "device.key"), 32u);
  // Reads just the first entry; the count below makes it the only one.
  EXPECT_EQ(std::filesystem::directory_iterator(folder)->path().filename(), "device.key");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1)
      << "no temporary file is left behind";

  // The file now exists, so this load must read it: the count stays at 1 and the public key is the
  // same.
  auto second = load_device_key(folder, FixedRandom{&draws});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(draws, 1) << "an existing key is never replaced";
}

TEST(DeviceKeyTest, AGivenFileAlwaysGivesItsStandardKey) {
  TestFolder tmp;
  tmp.write("device.key", as_text(kRfcSeed));
  int draws = 0;
  // The second round shows that loading leaves the file usable and gives the same key again.
  for (int i = 0; i < 2; ++i) {
    auto key = load_device_key(tmp.path(), FixedRandom{&draws});
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->public_key(), kRfcPublic);
  }
  EXPECT_EQ(draws, 0);
}

TEST(DeviceKeyTest, WrongLengthIsCorruptAndKeepsTheFile) {
  // The only good length is 32 bytes: 31 and 33 are its neighbours, and an empty file counts as
  // corrupt, not as missing.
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
  // A key that cannot be read must not be reported as corrupt, which is the text for a wrong
  // length.
  EXPECT_NE(key.error(), kDeviceKeyCorruptText);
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
  // Only some text is asked for here, as the system's wording differs between platforms.
  EXPECT_FALSE(key.error().empty());
  EXPECT_EQ(draws, 0);
  EXPECT_EQ(tmp.read("data"), "a file where the folder should be");
}

TEST(DeviceKeyTest, AKeyCreatedMeanwhileByAnotherStartWins) {
  TestFolder tmp;
  std::array<std::uint8_t, 32> other{};
  other.fill(0x42);
  // The other start writes its key while this one draws its seed.
  auto racing = [&](std::span<std::uint8_t> out) {
    // This seed differs from the other start's 0x42 bytes, so the public key below tells which of
    // the two was used.
    std::fill(out.begin(), out.end(), 0x17);
    // Writing from inside the draw places the file after the load found no key and before it can
    // store its own.
    tmp.write("device.key", as_text(other));
  };
  auto key = load_device_key(tmp.path(), racing);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(tmp.read("device.key"), as_text(other)) << "the first key is never overwritten";
  EXPECT_EQ(key->public_key(), relay::DeviceSigningKey::from_seed(other).public_key());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

}  // namespace
}  // namespace qerno::desktop
