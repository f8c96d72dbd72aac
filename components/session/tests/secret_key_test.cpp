/*
 * Checks that a SecretKey hands its bytes on when moved and leaves zeros behind, both in a
 * moved-from key and in the storage of a destroyed one.
 */
#include "qerno/session/secret_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace qerno::session {
namespace {

// Counts up from C0, so for keys of up to 64 bytes no byte is zero and a cleared key cannot be
// mistaken for an untouched one.
constexpr std::array<std::uint8_t, kKeyBytes> kBytes = [] {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(0xC0 + i);
  }
  return bytes;
}();

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(SecretKeyTest, MovingLeavesNoCopyBehind) {
  SecretKey source(kBytes);
  SecretKey moved(std::move(source));
  EXPECT_TRUE(std::equal(kBytes.begin(), kBytes.end(), moved.bytes().begin()));
  EXPECT_TRUE(all_zero(source.bytes()));  // NOLINT(bugprone-use-after-move)

  SecretKey assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(std::equal(kBytes.begin(), kBytes.end(), assigned.bytes().begin()));
  EXPECT_TRUE(all_zero(moved.bytes()));  // NOLINT(bugprone-use-after-move)
}

TEST(SecretKeyTest, DyingOverwritesTheBytes) {
  // The key lives in storage the test owns, so the bytes it leaves behind
  // when it dies can be looked at.
  alignas(SecretKey) std::array<std::uint8_t, sizeof(SecretKey)> storage{};
  auto* key = new (storage.data()) SecretKey(kBytes);
  // The storage began as zeros, so this shows the key really was written there before its
  // destruction is judged.
  ASSERT_FALSE(all_zero(storage));
  std::destroy_at(key);
  EXPECT_TRUE(all_zero(storage));
}

}  // namespace
}  // namespace qerno::session
