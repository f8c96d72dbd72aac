// The events the backend sends the page, and the payload of each: the
// names of the three events and pure functions from the lower layers'
// values to their JSON.
//
//   host-event       {"kind": "online" | "account" | "offline" | "code" |
//                     "wrongCode" | "wrongPassword" | "lockedOut" |
//                     "passwordLockedOut" | "ask" | "askPermission" |
//                     "started" | "ended" | "stopped", ...}
//   viewer-event     {"kind": "info" | "permissions" | "permissionAnswer" |
//                     "ended", ...}
//   computers-changed  no payload
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qerno/peer/types.h"
#include "qerno/proto/peer_message.h"
#include "qerno/proto/relay_message.h"

namespace qerno::desktop {

inline constexpr std::string_view kHostEvent = "host-event";
inline constexpr std::string_view kViewerEvent = "viewer-event";
inline constexpr std::string_view kComputersChanged = "computers-changed";

// ----- host-event -----

// The `state` word of an account binding.
std::string_view account_state_name(proto::AccountState state);

// The payload of one event of a sharing run.
nlohmann::json host_event_payload(const peer::HostEvent& event);

// The last payload of a sharing run, once every writer of its events is gone.
nlohmann::json host_stopped_payload();

// ----- viewer-event -----

// {name, os, shared, monitors: [{name, width, height, primary}]}
nlohmann::json host_info_view(const proto::HostInfo& info);
nlohmann::json monitor_views(const std::vector<proto::MonitorInfo>& monitors);

nlohmann::json info_payload(const proto::HostInfo& info);
nlohmann::json permissions_payload(bool control, bool elevated);
nlohmann::json permission_answer_payload(proto::PermissionKind kind, bool granted,
                                         std::optional<proto::Refusal> refusal);
nlohmann::json viewer_ended_payload(std::string reason);

}  // namespace qerno::desktop
