// The one way a viewer connection ends for the page.
//
// finish_viewer_connection is the last step of every connection that
// `connect` completed: it closes the link, empties the `viewer` slot (when
// it still holds this connection's link) and only then emits "ended", so a
// `connect` that the page starts on receiving it is not refused. Safe from
// any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qerno/desktop/page_events.h"
#include "qerno/desktop/user_texts.h"
#include "qerno/desktop/viewer_link.h"
#include "qerno/shell/app.h"

namespace qerno::desktop {

// Closes `link`, empties `viewer` if it holds `link`, then emits "ended"
// with `reason`. A poisoned slot lock leaves the slot; "ended" goes out all
// the same.
void finish_viewer_connection(shell::App& app, const std::shared_ptr<ViewerLink>& link,
                              std::string reason);

}  // namespace qerno::desktop
