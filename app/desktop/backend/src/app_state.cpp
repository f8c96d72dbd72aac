/*
 * A lock that cannot be had or an empty slot counts as not sharing.
 */
#include "qerno/desktop/app_state.h"

namespace qerno::desktop {

bool is_sharing(AppState& state) {
  auto sharing = state.sharing.lock();
  return sharing && (*sharing)->has_value() && (**sharing)->running();
}

}  // namespace qerno::desktop
