// The page's side of a viewer connection: the payloads of `viewer-event`,
// and the one way a connection ends for the page.
//
// finish_viewer_connection is the last step of every connection that
// `connect` completed: it closes the link, empties the `viewer` slot (when
// it still holds this connection's link) and only then emits "ended", so a
// `connect` that the page starts on receiving it is not refused. Safe from
// any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qerno/desktop/viewer_link.h"
#include "qerno/proto/peer_message.h"
#include "qerno/shell/app.h"

namespace qerno::desktop {

inline constexpr std::string_view kViewerEvent = "viewer-event";
inline constexpr std::string_view kComputersChanged = "computers-changed";
// The end reason when this side closed the connection.
inline constexpr std::string_view kClosedByUserText = "Bağlantı kapatıldı.";

// {name, os, shared, monitors: [{name, width, height, primary}]}
nlohmann::json host_info_view(const proto::HostInfo& info);
nlohmann::json monitor_views(const std::vector<proto::MonitorInfo>& monitors);

nlohmann::json info_payload(const proto::HostInfo& info);
nlohmann::json permissions_payload(bool control, bool elevated);
nlohmann::json permission_answer_payload(proto::PermissionKind kind, bool granted,
                                         std::optional<proto::Refusal> refusal);

// Closes `link`, empties `viewer` if it holds `link`, then emits "ended"
// with `reason`. A poisoned slot lock leaves the slot; "ended" goes out all
// the same.
void finish_viewer_connection(shell::App& app, const std::shared_ptr<ViewerLink>& link,
                              std::string reason);

}  // namespace qerno::desktop
