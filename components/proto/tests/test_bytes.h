// Small helpers for writing byte fixtures in tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace qerno::proto_testing {

using Bytes = std::vector<std::uint8_t>;

// Concatenates byte runs: cat({0x05}, key, {0x00}).
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

inline Bytes ascii(std::string_view text) {
  return {text.begin(), text.end()};
}

// n bytes counting up from `first` (wrapping), so a fixture shows where each
// byte went.
inline Bytes run(std::size_t n, std::uint8_t first) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(first + i);
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_of(const Bytes& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

}  // namespace qerno::proto_testing
