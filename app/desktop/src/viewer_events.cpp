/*
 * Turns host, monitor and permission values into the JSON objects for viewer events, and ends a
 * viewer connection. Objects built as payloads carry a "kind" field that tells them apart; the
 * info payload nests the host view, which nests the monitor views. The builders work on their
 * arguments alone, while finish_viewer_connection changes the viewer slot shared through AppState.
 */
#include "qerno/desktop/viewer_events.h"

#include "qerno/desktop/app_state.h"
#include "qerno/desktop/forwarders.h"

namespace qerno::desktop {

nlohmann::json monitor_views(const std::vector<proto::MonitorInfo>& monitors) {
  // Starting from an explicit array makes an empty monitor list come out as [] and not as null.
  auto views = nlohmann::json::array();
  for (const auto& monitor : monitors) {
    views.push_back({{"name", monitor.name},
                     {"width", monitor.width},
                     {"height", monitor.height},
                     {"primary", monitor.primary}});
  }
  return views;
}

nlohmann::json host_info_view(const proto::HostInfo& info) {
  return {{"name", info.name},
          {"os", info.os},
          {"shared", info.shared},
          {"monitors", monitor_views(info.monitors)}};
}

nlohmann::json info_payload(const proto::HostInfo& info) {
  return {{"kind", "info"}, {"info", host_info_view(info)}};
}

nlohmann::json permissions_payload(bool control, bool elevated) {
  return {{"kind", "permissions"}, {"control", control}, {"elevated", elevated}};
}

nlohmann::json permission_answer_payload(proto::PermissionKind kind, bool granted,
                                         std::optional<proto::Refusal> refusal) {
  // Stays null without a refusal, so the "reason" key is present in every answer.
  nlohmann::json reason = nullptr;
  if (refusal) {
    switch (*refusal) {
      case proto::Refusal::Declined:
        reason = "declined";
        break;
      case proto::Refusal::Unsupported:
        reason = "unsupported";
        break;
      case proto::Refusal::Pending:
        reason = "pending";
        break;
    }
  }
  return {{"kind", "permissionAnswer"},
          {"permission", kind == proto::PermissionKind::Elevated ? "elevated" : "control"},
          {"granted", granted},
          {"reason", std::move(reason)}};
}

std::string_view account_state_name(proto::AccountState state) {
  switch (state) {
    case proto::AccountState::Bound:
      return "bound";
    case proto::AccountState::Unbound:
      return "unbound";
    case proto::AccountState::Disabled:
      return "disabled";
    // Leaves the switch for the return below, which also covers a value outside the enumerators.
    case proto::AccountState::Rejected:
      break;
  }
  return "rejected";
}

void finish_viewer_connection(shell::App& app, const std::shared_ptr<ViewerLink>& link,
                              std::string reason) {
  link->close();
  if (auto state = app.managed().get<AppState>()) {
    // The slot is cleared only while it still holds this link, so a late end of an old connection
    // leaves a newer one in place. The lock's result goes out of scope before the event is
    // emitted, and the event goes out even when nothing was cleared.
    if (auto slot = state->viewer.lock(); slot && **slot == link) {
      (*slot)->reset();
    }
  }
  (void)app.emit(kViewerEvent, {{"kind", "ended"}, {"reason", std::move(reason)}});
}

}  // namespace qerno::desktop
