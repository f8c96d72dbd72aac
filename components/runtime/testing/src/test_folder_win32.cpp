/*
 * Sets the last-written time of a file or folder through the Windows API. The time point becomes a
 * FILETIME, which is written through a handle opened for that purpose; a failure to open or to set
 * throws std::runtime_error.
 */
#include <windows.h>

#include <cstdint>
#include <stdexcept>

#include "qerno/runtime_testing/test_folder.h"

namespace qerno::runtime_testing {

// Through a handle of its own: the C runtime cannot set a folder's times.
void set_last_written(const std::filesystem::path& path,
                      std::chrono::system_clock::time_point when) {
  constexpr std::int64_t kTicksBefore1970 = 116444736000000000LL;  // 100 ns from 1601
  // One second after the start of 1970 becomes 10000000 + 116444736000000000 = 116444736010000000
  // ticks.
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
          when.time_since_epoch())
          .count() +
      kTicksBefore1970;
  FILETIME time{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened, and OPEN_EXISTING keeps a
  // missing path from being created.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot open " + path.string() + " to set its time");
  }
  // The null arguments leave the creation and access times alone. The result is kept so that the
  // handle is closed before any throw.
  const BOOL set = ::SetFileTime(handle, nullptr, nullptr, &time);
  ::CloseHandle(handle);
  if (!set) {
    throw std::runtime_error("cannot set the time of " + path.string());
  }
}

}  // namespace qerno::runtime_testing
