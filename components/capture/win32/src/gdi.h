// Owners of the GDI objects that one capture takes. Each gives its object
// back when it goes out of scope; when GDI refuses, that is logged and
// nothing else happens (a capture's result does not depend on it). A failed
// creation leaves the owner empty with the system's error code (0 when the
// call set none).
#pragma once

#include <windows.h>

namespace qerno::capture::win32 {

// Logs a GDI object that could not be given back, with the system's error.
void log_release_failure(const char* call);

// The window's DC including its non-client area (for the desktop window:
// the whole screen).
class WindowDc {
 public:
  explicit WindowDc(HWND window) : window_(window) {
    SetLastError(0);
    dc_ = GetWindowDC(window);
    error_ = dc_ == nullptr ? GetLastError() : 0;
  }
  ~WindowDc() {
    if (dc_ != nullptr && ReleaseDC(window_, dc_) == 0) {
      log_release_failure("ReleaseDC");
    }
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;

  HDC get() const { return dc_; }
  unsigned long error() const { return error_; }

 private:
  HWND window_;
  HDC dc_ = nullptr;
  unsigned long error_ = 0;
};

// A memory DC compatible with another DC.
class MemoryDc {
 public:
  explicit MemoryDc(HDC compatible_with) {
    SetLastError(0);
    dc_ = CreateCompatibleDC(compatible_with);
    error_ = dc_ == nullptr ? GetLastError() : 0;
  }
  ~MemoryDc() {
    if (dc_ != nullptr && DeleteDC(dc_) == 0) {
      log_release_failure("DeleteDC");
    }
  }
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;

  HDC get() const { return dc_; }
  unsigned long error() const { return error_; }

 private:
  HDC dc_ = nullptr;
  unsigned long error_ = 0;
};

// A bitmap in the format of a DC's device.
class CompatibleBitmap {
 public:
  CompatibleBitmap(HDC compatible_with, int width, int height) {
    SetLastError(0);
    bitmap_ = CreateCompatibleBitmap(compatible_with, width, height);
    error_ = bitmap_ == nullptr ? GetLastError() : 0;
  }
  ~CompatibleBitmap() {
    if (bitmap_ != nullptr && DeleteObject(bitmap_) == 0) {
      log_release_failure("DeleteObject");
    }
  }
  CompatibleBitmap(const CompatibleBitmap&) = delete;
  CompatibleBitmap& operator=(const CompatibleBitmap&) = delete;

  HBITMAP get() const { return bitmap_; }
  unsigned long error() const { return error_; }

 private:
  HBITMAP bitmap_ = nullptr;
  unsigned long error_ = 0;
};

// An object selected into a DC; the DC's previous object goes back in when
// this ends, so the object is free to be read or deleted after.
class Selection {
 public:
  Selection(HDC dc, HGDIOBJ object) : dc_(dc) {
    SetLastError(0);
    previous_ = SelectObject(dc, object);
    if (previous_ == HGDI_ERROR) {
      previous_ = nullptr;
    }
    error_ = previous_ == nullptr ? GetLastError() : 0;
  }
  ~Selection() {
    if (previous_ != nullptr && SelectObject(dc_, previous_) == nullptr) {
      log_release_failure("SelectObject");
    }
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  bool selected() const { return previous_ != nullptr; }
  unsigned long error() const { return error_; }

 private:
  HDC dc_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  unsigned long error_ = 0;
};

}  // namespace qerno::capture::win32
