/*
 * Creates new files under random names and converts Windows file times. `write_temporary_file`
 * draws a name, opens it with `CREATE_NEW`, passes the handle to `write_all`, then flushes and
 * closes before it returns the path. The first error after the file is created wins, and it
 * removes the file again. `to_system_time` stands apart and keeps no state.
 */
#include "private_files_win32.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "qerno/session/random.h"
#include "qerno/shell/win32_support.h"

namespace qerno::desktop::detail {
namespace {

constexpr std::size_t kRandomChars = 6;
// A name taken by another file is drawn again, as mkstemp does.
constexpr int kNameAttempts = 100;
constexpr std::wstring_view kNameAlphabet =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::wstring random_chars() {
  std::array<std::uint8_t, kRandomChars> drawn{};
  session::os_random(drawn);
  std::wstring out;
  for (const std::uint8_t byte : drawn) {
    // The remainder picks one of 62 characters: byte 65 gives index 3, 'D'.
    out.push_back(kNameAlphabet[byte % kNameAlphabet.size()]);
  }
  return out;
}

// 0, or the error of the first write that fails.
DWORD write_all(HANDLE file, std::string_view bytes) {
  // `WriteFile` counts in a DWORD, so longer input goes out in several chunks. Empty input writes
  // nothing and returns 0.
  while (!bytes.empty()) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
      return ::GetLastError();
    }
    bytes.remove_prefix(written);
  }
  return 0;
}

}  // namespace

std::expected<std::filesystem::path, DWORD> write_temporary_file(std::wstring_view prefix,
                                                                 std::wstring_view suffix,
                                                                 std::string_view bytes) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::wstring name(prefix);
    name += random_chars();
    name += suffix;
    // No sharing while it is written: no one reads half a file.
    shell::win32::Handle file(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      const DWORD error = ::GetLastError();
      // Only a taken name is worth another draw. Other errors, such as a missing folder, would
      // come back under each name.
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        continue;
      }
      return std::unexpected(error);
    }
    DWORD error = write_all(file.get(), bytes);
    if (error == 0 && !::FlushFileBuffers(file.get())) {
      error = ::GetLastError();
    }
    // Closing comes before the delete below, which this unshared handle would block. A close error
    // counts only when nothing failed earlier.
    if (const DWORD closed = file.close(); error == 0) {
      error = closed;
    }
    if (error != 0) {
      ::DeleteFileW(name.c_str());
      return std::unexpected(error);
    }
    return std::filesystem::path(std::move(name));
  }
  return std::unexpected(static_cast<DWORD>(ERROR_FILE_EXISTS));
}

std::chrono::system_clock::time_point to_system_time(const FILETIME& time) {
  // 100 ns ticks from 1601-01-01 to 1970-01-01.
  constexpr std::uint64_t kTicksBefore1970 = 116444736000000000ULL;
  const std::uint64_t ticks =
      (std::uint64_t{time.dwHighDateTime} << 32) | std::uint64_t{time.dwLowDateTime};
  // Signed, so times before 1970 come out negative. 116444736010000000 ticks leave 10000000, one
  // second after 1970.
  const auto since_1970 = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
      static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kTicksBefore1970));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_1970));
}

}  // namespace qerno::desktop::detail
