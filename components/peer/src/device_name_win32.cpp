#include "qerno/peer/device_name.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "qerno/runtime/win32_text.h"

// The device's name from the environment and the computer's DNS host name,
// both read as UTF-16 (the C runtime's getenv would give the ANSI code page's
// bytes, and lose every character outside it).
namespace qerno::peer {
namespace {

// The variable's value; nullopt when it is not set. A value that is not
// valid Unicode is returned as bytes that are not UTF-8, which the caller's
// check refuses.
std::optional<std::string> environment_value(const char* name) {
  const std::wstring wide_name = runtime::win32::to_utf16(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                   static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::string();  // set, and empty
    }
    if (length < buffer.size()) {
      if (auto text = runtime::win32::to_utf8(std::wstring_view(buffer.data(), length))) {
        return text;
      }
      return std::string("\xFF");  // not valid Unicode
    }
    buffer.resize(length);
  }
}

std::optional<std::string> dns_host_name() {
  DWORD length = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &length);
  if (length == 0) {
    return std::nullopt;
  }
  std::vector<wchar_t> buffer(length);
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer.data(), &length)) {
    return std::nullopt;
  }
  return runtime::win32::to_utf8(std::wstring_view(buffer.data(), length));
}

}  // namespace

std::string default_device_name() {
  return default_device_name(environment_value, dns_host_name);
}

}  // namespace qerno::peer
