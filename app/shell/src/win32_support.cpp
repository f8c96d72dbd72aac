#include "qerno/shell/win32_support.h"

#include <climits>

namespace qerno::shell::win32 {

std::wstring to_utf16(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) {
    return {};
  }
  const int size = static_cast<int>(utf8.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (length <= 0) {
    return {};
  }
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
  return out;
}

std::optional<std::string> to_utf8(std::wstring_view utf16) {
  if (utf16.empty()) {
    return std::string();
  }
  if (utf16.size() > INT_MAX) {
    return std::nullopt;
  }
  const int size = static_cast<int>(utf16.size());
  // WC_ERR_INVALID_CHARS: an unpaired surrogate fails rather than becoming U+FFFD.
  const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size,
                                           nullptr, 0, nullptr, nullptr);
  if (length <= 0) {
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size, out.data(), length,
                        nullptr, nullptr);
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (auto text = to_utf8(wide)) {
    return *text;
  }
  // Flags 0: unpaired surrogates become U+FFFD.
  const int size = static_cast<int>(wide.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), length, nullptr, nullptr);
  }
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::optional<std::string> text;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view message(buffer, length);
    while (!message.empty() &&
           (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
      message.remove_suffix(1);
    }
    text = to_utf8(message);
  }
  if (buffer != nullptr) {
    ::LocalFree(buffer);
  }
  if (!text || text->empty()) {
    return "error " + std::to_string(code);
  }
  return *text;
}

DWORD Handle::close() {
  if (!*this) {
    handle_ = nullptr;
    return 0;
  }
  const BOOL closed = ::CloseHandle(std::exchange(handle_, nullptr));
  return closed ? 0 : ::GetLastError();
}

void Handle::reset(HANDLE handle) {
  if (*this) {
    ::CloseHandle(handle_);
  }
  handle_ = handle;
}

}  // namespace qerno::shell::win32
