// The shell operations the page may call, and from where. An operation name
// is "shell:<group>|<operation>"; the marker sets it apart from the
// program's own command names, which are never tested against the list.
//
// Immutable once built; safe to read from several threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qerno::shell {

enum class PageOrigin { Packaged, Remote };

struct PermissionGrant {
  PageOrigin origin = PageOrigin::Packaged;
  std::vector<std::string> windows;   // glob patterns for the window label
  std::vector<std::string> webviews;  // glob patterns for the web view label
};

struct PagePermissions {
  std::map<std::string, std::vector<PermissionGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<PermissionGrant>, std::less<>> denied;
  bool check_own_commands = false;
};

inline constexpr std::string_view kOperationPrefix = "shell:";
inline constexpr char kGroupMarker = '|';

// True for a shell operation name (as opposed to a program command).
bool is_shell_operation(std::string_view name);

// The program's list: the shell's default set of every group, plus setting
// full screen and starting a window drag, for the packaged page in "main".
PagePermissions page_permissions();

// Whether `operation` may run for a page of `origin` in the window `window`.
bool operation_allowed(const PagePermissions& permissions, std::string_view operation,
                       PageOrigin origin, std::string_view window);

// Whether a program command may run for a page of `origin`.
bool command_allowed(const PagePermissions& permissions, PageOrigin origin);

// The text of a refused call.
std::string refused_message(std::string_view operation);

// Glob match with '*' (any run) and '?' (one character).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace qerno::shell
