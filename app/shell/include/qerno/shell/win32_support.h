// Small pieces every Windows layer of the program needs: text between UTF-8
// (the program's) and UTF-16 (the system's), the system's error texts (both
// from the runtime's one implementation), and an owner of a kernel handle.
// Windows only; safe from several threads.
#pragma once

#ifndef _WIN32
#error "win32_support.h is part of the Windows build only"
#endif

#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>

#include "qerno/runtime/win32_text.h"

namespace qerno::shell::win32 {

using runtime::win32::to_utf16;
using runtime::win32::to_utf8;

// A path as UTF-8 text, for messages (an unpaired surrogate shows as U+FFFD).
std::string path_text(const std::filesystem::path& path);

// The system's own description of error `code` (GetLastError), without the
// line break it ends with; "error N" when the system has none.
using runtime::win32::error_text;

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
