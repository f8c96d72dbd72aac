// AppState: the backend's shared state, registered with the shell at
// start-up and handed to the commands. Four slots, each behind a lock of its
// own, all empty at launch:
//
//   pending_approval, pending_permission: the open yes/no question of the
//     sharing run (a reply sender); shared with the host-event forwarder.
//   sharing: the handles of the sharing run (Sharing).
//   viewer:  the link to the live viewer session (ViewerLink).
//
// Every lock is a PoisonLock: a holder that fails while holding it leaves it
// poisoned for good, and lock_state then answers "iç hata". Locks are held
// only for short steps that never wait; no code holds two of them at once.
// Safe from several threads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qerno/desktop/user_texts.h"
#include "qerno/desktop/viewer_link.h"
#include "qerno/runtime/poison_lock.h"
#include "qerno/runtime/reply.h"
#include "qerno/runtime/signal.h"
#include "qerno/runtime/watch.h"

namespace qerno::desktop {

// The handles of one sharing run.
struct Sharing {
  // Yes (or this sender dropped) ends the run. The run holds the receivers.
  runtime::WatchSender<bool> stop;
  // Ends the admitted host session of the run.
  runtime::WakeSignal end_signal;

  // Something of the run still listens to `stop`: it has not ended on its own.
  bool running() const { return stop.has_receivers(); }
};

using QuestionSlot = runtime::PoisonLock<std::optional<runtime::ReplySender<bool>>>;

struct AppState {
  std::shared_ptr<QuestionSlot> pending_approval = std::make_shared<QuestionSlot>();
  std::shared_ptr<QuestionSlot> pending_permission = std::make_shared<QuestionSlot>();
  runtime::PoisonLock<std::optional<Sharing>> sharing;
  runtime::PoisonLock<std::shared_ptr<ViewerLink>> viewer;
};

// The locked value, or kInternalErrorText when the lock is poisoned.
template <class T>
std::expected<typename runtime::PoisonLock<T>::Guard, std::string> lock_state(
    runtime::PoisonLock<T>& lock) {
  auto held = lock.lock();
  if (!held) {
    return std::unexpected(std::string(kInternalErrorText));
  }
  return std::move(*held);
}

// Yes while `sharing` holds the record of a run that is still running; no
// when it is empty, the run has ended on its own, or the lock is poisoned.
bool is_sharing(AppState& state);

}  // namespace qerno::desktop
