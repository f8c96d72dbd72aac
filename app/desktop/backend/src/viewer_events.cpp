#include "qerno/desktop/viewer_events.h"

#include "qerno/desktop/app_state.h"

namespace qerno::desktop {

void finish_viewer_connection(shell::App& app, const std::shared_ptr<ViewerLink>& link,
                              std::string reason) {
  link->close();
  if (auto state = app.managed().get<AppState>()) {
    if (auto slot = state->viewer.lock(); slot && **slot == link) {
      (*slot)->reset();
    }
  }
  (void)app.emit(kViewerEvent, viewer_ended_payload(std::move(reason)));
}

}  // namespace qerno::desktop
