/*
 * Builds the JSON objects that tell the page about a hosted session and a viewed one. Each event
 * object carries a `kind` string, plus the fields that kind needs; the forwarders emit these
 * objects as event payloads. Host events are dispatched by type to the payload_of overloads, while
 * viewer payloads are built from plain values by separate functions. Nothing here keeps state.
 */
#include "qerno/desktop/page_events.h"

#include <utility>

#include "qerno/proto/names.h"

namespace qerno::desktop {
namespace {

// Used both for the question and for its answer, so the two carry the same spelling. A kind other
// than Elevated reads as "control".
std::string_view permission_name(proto::PermissionKind kind) {
  return kind == proto::PermissionKind::Elevated ? "elevated" : "control";
}

using Json = nlohmann::json;
using Kinds = peer::HostEventKinds;

Json payload_of(const Kinds::Online& online) {
  return {{"kind", "online"}, {"id", proto::display_host_id(online.id)}};
}
Json payload_of(const Kinds::Account& account) {
  return {{"kind", "account"}, {"state", account_state_name(account.state)}};
}
Json payload_of(const Kinds::Offline& offline) {
  return {{"kind", "offline"}, {"error", offline.error}};
}
Json payload_of(const Kinds::Code& code) {
  return {{"kind", "code"}, {"code", proto::display_code(code.code)}};
}
Json payload_of(const Kinds::WrongCode&) {
  return {{"kind", "wrongCode"}};
}
Json payload_of(const Kinds::WrongPassword&) {
  return {{"kind", "wrongPassword"}};
}
Json payload_of(const Kinds::LockedOut&) {
  return {{"kind", "lockedOut"}};
}
Json payload_of(const Kinds::PasswordLockedOut&) {
  return {{"kind", "passwordLockedOut"}};
}
// The responder inside the event stays out of the payload; forward_host_events moves it to a
// question slot after this has run.
Json payload_of(const Kinds::Ask&) {
  return {{"kind", "ask"}};
}
Json payload_of(const Kinds::AskPermission& asking) {
  return {{"kind", "askPermission"}, {"permission", permission_name(asking.permission)}};
}
Json payload_of(const Kinds::Started& started) {
  return {{"kind", "started"}, {"password", started.password}};
}
Json payload_of(const Kinds::Ended& ended) {
  return {{"kind", "ended"}, {"reason", ended.reason}};
}

}  // namespace

std::string_view account_state_name(proto::AccountState state) {
  switch (state) {
    case proto::AccountState::Bound:
      return "bound";
    case proto::AccountState::Unbound:
      return "unbound";
    case proto::AccountState::Disabled:
      return "disabled";
    // Leaves the switch to share the final return, which also covers a value outside the enum.
    case proto::AccountState::Rejected:
      break;
  }
  return "rejected";
}

nlohmann::json host_event_payload(const peer::HostEvent& event) {
  // The overload is chosen at compile time, so a new event kind does not build until it has its
  // own payload_of.
  return std::visit([](const auto& kind) { return payload_of(kind); }, event.kind);
}

// Sent once the host's event queue has ended, whereas `ended` reports the end of a session within
// it.
nlohmann::json host_stopped_payload() {
  return {{"kind", "stopped"}};
}

nlohmann::json monitor_views(const std::vector<proto::MonitorInfo>& monitors) {
  // Starts as an array, since a default json value is null: without monitors the page still gets
  // an empty list.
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
  // Stays null when there is no refusal, so the `reason` key is present in every answer.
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
          {"permission", permission_name(kind)},
          {"granted", granted},
          {"reason", std::move(reason)}};
}

nlohmann::json viewer_ended_payload(std::string reason) {
  return {{"kind", "ended"}, {"reason", std::move(reason)}};
}

}  // namespace qerno::desktop
