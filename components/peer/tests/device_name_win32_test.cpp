// default_device_name() over the Windows environment and computer name.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qerno/peer/device_name.h"

namespace qerno::peer {
namespace {

// Sets (or, with nullopt, removes) a variable of this process for the
// lifetime of the object.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    wchar_t old[1024];
    const DWORD length = ::GetEnvironmentVariableW(name, old, 1024);
    if (length > 0 && length < 1024) {
      old_ = std::wstring(old, length);
    }
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(DeviceNameWin32Test, TheEnvironmentAsUnicodeInOrder) {
  const std::wstring lone_surrogate = {L'p', L'c', static_cast<wchar_t>(0xDC00)};
  const struct {
    const char* name;
    std::optional<std::wstring> hostname;
    std::optional<std::wstring> computername;
    std::string expected;
  } cases[] = {
      {"HOSTNAME first", L"alpha", L"beta", "alpha"},
      // Outside every ANSI code page at once: read as UTF-16, kept whole.
      {"non-ASCII HOSTNAME", L"Çalışma-ΠΣ-😀", L"beta", "Çalışma-ΠΣ-😀"},
      {"non-ASCII COMPUTERNAME", std::nullopt, L"Ofis-Şube", "Ofis-Şube"},
      {"HOSTNAME that is not Unicode skipped", lone_surrogate, L"beta", "beta"},
      {"empty HOSTNAME kept", L"", L"beta", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVariable hostname(L"HOSTNAME", c.hostname);
    ScopedVariable computername(L"COMPUTERNAME", c.computername);
    EXPECT_EQ(default_device_name(), c.expected);
  }
}

TEST(DeviceNameWin32Test, WithoutTheVariablesTheComputersHostName) {
  ScopedVariable hostname(L"HOSTNAME", std::nullopt);
  ScopedVariable computername(L"COMPUTERNAME", std::nullopt);
  wchar_t expected[256];
  DWORD length = 256;
  ASSERT_TRUE(::GetComputerNameExW(ComputerNameDnsHostname, expected, &length));
  ASSERT_GT(length, 0u);
  const std::string name = default_device_name();
  EXPECT_NE(name, kDisplayName);
  // The host name is ASCII (DNS), so its UTF-8 is its UTF-16 narrowed.
  EXPECT_EQ(name, std::string(expected, expected + length));
}

}  // namespace
}  // namespace qerno::peer
