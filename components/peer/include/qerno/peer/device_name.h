// The name this computer shows to viewers and registers with when the user
// has not chosen one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qerno::peer {

// The shown name of the program, the last fall-back of the device name.
inline constexpr std::string_view kDisplayName = "qerno Remote";

// Reads one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
// The system's host name; nullopt when it cannot be had.
using HostNameLookup = std::function<std::optional<std::string>()>;

// "HOSTNAME" when it is set and valid UTF-8 (an empty value is returned as
// it is), else "COMPUTERNAME" under the same rule, else the system's host
// name when it is non-empty valid UTF-8 (Windows always sets COMPUTERNAME;
// Linux desktops seldom export HOSTNAME), else kDisplayName. Not cleaned.
std::string default_device_name(const EnvironmentLookup& environment,
                                const HostNameLookup& host_name);

// The same over this process's environment and the system's host name.
// Defined by the platform's source (device_name_posix.cpp: gethostname()).
std::string default_device_name();

}  // namespace qerno::peer
