/*
 * Converts between UTF-8 and UTF-16 and turns system error codes into UTF-8 text. Each conversion
 * calls Windows twice, first for the length and then to fill a string of exactly that size. The
 * error texts build on system_message(), whose empty result makes them fall back to the bare
 * number.
 */
#include "qerno/runtime/win32_text.h"

#include <windows.h>

#include <climits>
#include <memory>

namespace qerno::runtime::win32 {
namespace {

std::optional<std::string> utf8_with_flags(std::wstring_view utf16, DWORD flags) {
  // Handled apart because the API treats a zero length as an error, while an empty text is a valid
  // result here.
  if (utf16.empty()) {
    return std::string();
  }
  // The API takes lengths as int, so a longer text would not survive the cast below.
  if (utf16.size() > INT_MAX) {
    return std::nullopt;
  }
  const int size = static_cast<int>(utf16.size());
  // With an explicit input size, the returned length counts no terminating null.
  const int length =
      ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) {
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

// FormatMessageW allocates its buffer with LocalAlloc, so it has to be released with LocalFree.
struct LocalFreeDeleter {
  void operator()(wchar_t* text) const { ::LocalFree(text); }
};

}  // namespace

// An empty result can mean empty input, input over INT_MAX bytes or a failed conversion; callers
// cannot tell which. With flags 0, invalid bytes are replaced instead of failing.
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
  // WC_ERR_INVALID_CHARS: an unpaired surrogate fails rather than becoming U+FFFD.
  return utf8_with_flags(utf16, WC_ERR_INVALID_CHARS);
}

// Without the strict flag an unpaired surrogate becomes U+FFFD, so one bad character does not cost
// the whole text.
std::string to_utf8_replacing(std::wstring_view utf16) {
  return utf8_with_flags(utf16, 0).value_or(std::string());
}

// Inserts are ignored because no arguments are passed: a placeholder such as %1 stays in the text
// as it is.
std::string system_message(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system sizes the buffer: no message is ever cut.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Takes ownership before the checks, so the buffer is freed on every return. The view below
  // points into it and is converted before it goes.
  const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(buffer);
  if (length == 0 || buffer == nullptr) {
    return {};
  }
  std::wstring_view message(buffer, length);
  // System messages end in a line break, sometimes after a space.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'\t')) {
    message.remove_suffix(1);
  }
  return to_utf8_replacing(message);
}

// Gives the message alone, or "error 5" when code 5 has no message.
std::string error_text(unsigned long code) {
  std::string message = system_message(code);
  if (message.empty()) {
    return "error " + std::to_string(code);
  }
  return message;
}

// Keeps the number in both cases: the message followed by "(error 5)", or just "error 5".
std::string system_error_text(unsigned long code) {
  const std::string message = system_message(code);
  if (message.empty()) {
    return "error " + std::to_string(code);
  }
  return message + " (error " + std::to_string(code) + ")";
}

}  // namespace qerno::runtime::win32
