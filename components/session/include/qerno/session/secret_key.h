// A 32-byte secret (a channel key, or a piece of key-exchange state) that is
// overwritten with zeros when it dies or is moved from, so no copy outlives
// its use. Move-only; not thread-safe to mutate from several threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qerno::session {

inline constexpr std::size_t kKeyBytes = 32;

class SecretKey {
 public:
  SecretKey() = default;  // all zeros
  explicit SecretKey(std::span<const std::uint8_t, kKeyBytes> bytes);
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { wipe(); }

  std::span<const std::uint8_t, kKeyBytes> bytes() const { return bytes_; }
  std::span<std::uint8_t, kKeyBytes> mutable_bytes() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }

  // Overwrites the bytes with zeros now.
  void wipe();

 private:
  std::array<std::uint8_t, kKeyBytes> bytes_{};
};

}  // namespace qerno::session
