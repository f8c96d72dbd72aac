#include "qerno/shell/permissions.h"

#include <fmt/format.h>

namespace qerno::shell {
namespace {

struct Group {
  std::string_view name;
  std::vector<std::string_view> operations;
};

// The shell's default set, group by group.
const std::vector<Group>& default_set() {
  static const std::vector<Group> groups = {
      {"app",
       {"name", "version", "identifier", "shell_version", "bundle_type",
        "supports_multiple_windows", "register_listener", "remove_listener"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "create_default",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "is_checked",
        "set_checked",
        "set_accelerator",
        "set_icon",
        "set_as_app_menu",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_title", "set_tooltip", "set_visible",
        "set_show_menu_on_left_click", "set_temp_dir_path"}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows",
        "scale_factor",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "is_fullscreen",
        "is_minimized",
        "is_maximized",
        "is_focused",
        "is_decorated",
        "is_resizable",
        "is_maximizable",
        "is_minimizable",
        "is_closable",
        "is_visible",
        "is_enabled",
        "is_always_on_top",
        "title",
        "theme",
        "current_monitor",
        "primary_monitor",
        "available_monitors",
        "monitor_from_point",
        "cursor_position",
        "activity_name",
        "scene_identifier",
        "internal_toggle_maximize"}},
  };
  return groups;
}

// Beyond the default set (the second is also in it, so it gets a second grant).
constexpr std::string_view kExtraWindowOperations[] = {"set_fullscreen", "is_fullscreen",
                                                       "start_dragging"};

std::string operation_name(std::string_view group, std::string_view operation) {
  return fmt::format("{}{}{}{}", kOperationPrefix, group, kGroupMarker, operation);
}

PermissionGrant main_window_grant() {
  return {PageOrigin::Packaged, {"main"}, {}};
}

bool grant_matches(const PermissionGrant& grant, PageOrigin origin, std::string_view window) {
  if (grant.origin != origin) {
    return false;
  }
  for (const auto& pattern : grant.windows) {
    if (glob_match(pattern, window)) {
      return true;
    }
  }
  return false;
}

bool any_grant_matches(
    const std::map<std::string, std::vector<PermissionGrant>, std::less<>>& grants,
    std::string_view operation, PageOrigin origin, std::string_view window) {
  auto found = grants.find(operation);
  if (found == grants.end()) {
    return false;
  }
  for (const auto& grant : found->second) {
    if (grant_matches(grant, origin, window)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_shell_operation(std::string_view name) {
  return name.starts_with(kOperationPrefix) && name.find(kGroupMarker) != std::string_view::npos;
}

PagePermissions page_permissions() {
  PagePermissions permissions;
  for (const auto& group : default_set()) {
    for (auto operation : group.operations) {
      permissions.allowed[operation_name(group.name, operation)].push_back(main_window_grant());
    }
  }
  for (auto operation : kExtraWindowOperations) {
    permissions.allowed[operation_name("window", operation)].push_back(main_window_grant());
  }
  return permissions;
}

bool operation_allowed(const PagePermissions& permissions, std::string_view operation,
                       PageOrigin origin, std::string_view window) {
  return any_grant_matches(permissions.allowed, operation, origin, window) &&
         !any_grant_matches(permissions.denied, operation, origin, window);
}

bool command_allowed(const PagePermissions& permissions, PageOrigin origin) {
  (void)permissions;  // check_own_commands is off: only the page's origin counts
  return origin == PageOrigin::Packaged;
}

std::string refused_message(std::string_view operation) {
  return fmt::format("{} not allowed. Permissions associated with this command: none", operation);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

}  // namespace qerno::shell
