#include "win32_text.h"

#include <windows.h>

#include <array>
#include <climits>
#include <cwctype>

namespace qerno::capture::win32 {

namespace {

// Long enough for any system message; a longer one is cut, not lost.
constexpr std::size_t kMessageChars = 512;

}  // namespace

std::string utf8(std::wstring_view text) {
  if (const auto end = text.find(L'\0'); end != std::wstring_view::npos) {
    text = text.substr(0, end);
  }
  if (text.empty() || text.size() > INT_MAX) {
    return {};
  }
  const int wide_length = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), wide_length, nullptr, 0, nullptr, nullptr);
  if (length <= 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), wide_length, out.data(), length, nullptr, nullptr);
  return out;
}

std::string failure_text(std::string_view call, unsigned long code) {
  std::string text(call);
  text += " failed";
  if (code == 0) {
    return text;
  }
  std::array<wchar_t, kMessageChars> message{};
  const DWORD written =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     message.data(), static_cast<DWORD>(message.size()), nullptr);
  std::wstring_view said(message.data(), written);
  // System messages end in a line break.
  while (!said.empty() && std::iswspace(static_cast<wint_t>(said.back())) != 0) {
    said.remove_suffix(1);
  }
  if (!said.empty()) {
    text += ": ";
    text += utf8(said);
  }
  text += " (error " + std::to_string(code) + ")";
  return text;
}

}  // namespace qerno::capture::win32
