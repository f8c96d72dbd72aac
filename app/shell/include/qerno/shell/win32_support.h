// Small pieces every Windows layer of the program needs: text between UTF-8
// (the program's) and UTF-16 (the system's), the system's error texts, and an
// owner of a kernel handle. Windows only; safe from several threads.
#pragma once

#ifndef _WIN32
#error "win32_support.h is part of the Windows build only"
#endif

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qerno::shell::win32 {

// UTF-16 of a UTF-8 text; bytes that are not well-formed UTF-8 become U+FFFD.
std::wstring to_utf16(std::string_view utf8);

// UTF-8 of a UTF-16 text; nullopt when it holds an unpaired surrogate, which
// no UTF-8 text can carry.
std::optional<std::string> to_utf8(std::wstring_view utf16);

// A path as UTF-8 text, for messages (an unpaired surrogate shows as U+FFFD).
std::string path_text(const std::filesystem::path& path);

// The system's own description of error `code` (GetLastError), without the
// line break it ends with; "error N" when the system has none.
std::string error_text(DWORD code);

// Owns a kernel handle and closes it when it goes away. Both "no handle"
// values of the API (null and INVALID_HANDLE_VALUE) count as empty.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.handle_, nullptr));
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  // Closes the handle now: 0, or the error of the close.
  DWORD close();
  void reset(HANDLE handle = nullptr);

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace qerno::shell::win32
