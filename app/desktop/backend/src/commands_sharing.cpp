// Sharing this computer: starting and stopping the run, ending its session,
// answering its questions.
#include <utility>

#include "command_bodies.h"
#include "qerno/peer/device_name.h"

namespace qerno::desktop::commands {

Reply start_sharing(const Backend& backend, shell::Invocation& call) {
  struct Args {
    std::string relay;
    bool view_only = false;
    std::optional<std::string> device_name;
  };
  auto args =
      read_args<Args>(call, Field{"relay", &Args::relay}, Field{"viewOnly", &Args::view_only},
                      Field{"deviceName", &Args::device_name});
  if (!args) {
    return std::unexpected(std::move(args.error()));
  }
  auto& state = *backend.state;
  // The lock is held until the function returns, so of two overlapping start calls the second
  // waits and then finds the first one's record.
  auto locked = lock_state(state.sharing);
  if (!locked) {
    return std::unexpected(std::move(locked.error()));
  }
  auto& sharing = *locked;
  // A start during a live run succeeds without doing anything: the new relay, view-only flag and
  // device name are ignored until the run has been stopped.
  if (sharing->has_value()) {
    if ((*sharing)->running()) {
      return Json(nullptr);
    }
    sharing->reset();  // a run that ended on its own
  }
  // An absent name is passed as an empty string. This comes before the run is built, so a failure
  // here rejects the call with nothing started.
  if (auto stored = backend.account->set_device_name(args->device_name.value_or("")); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // False means keep running; stop_sharing sends true through the sending end kept in the record.
  auto [stop, stop_receiver] = runtime::Watch<bool>::create(false);
  runtime::WakeSignal end_signal;
  // The run gets the receiving ends and the same two question slots that answer_approval and
  // answer_permission empty. The end signal is copied here because the original moves into the
  // record below.
  SharingRun run{std::move(args->relay),
                 args->view_only,
                 peer::default_device_name(),
                 std::move(stop_receiver),
                 end_signal,
                 backend.unattended->sender.subscribe(),
                 state.pending_approval,
                 state.pending_permission};
  if (auto started = backend.services->sharing->start(*call.app, *backend.account, std::move(run));
      !started) {
    return std::unexpected(std::move(started.error()));
  }
  // The record is stored only once the start succeeded, so a failed start leaves the slot empty
  // and the next attempt begins afresh.
  sharing->emplace(Sharing{std::move(stop), std::move(end_signal)});
  backend.account->sharing_started();
  return Json(nullptr);
}

Reply stop_sharing(const Backend& backend, shell::Invocation&) {
  auto sharing = lock_state(backend.state->sharing);
  if (!sharing) {
    return std::unexpected(std::move(sharing.error()));
  }
  // Taking the record out empties the slot in the same step, so a second stop finds nothing and
  // still answers null.
  if (auto record = std::exchange(**sharing, std::nullopt)) {
    record->stop.send(true);
  }
  return Json(nullptr);
}

Reply end_session(const Backend& backend, shell::Invocation&) {
  auto sharing = lock_state(backend.state->sharing);
  if (!sharing) {
    return std::unexpected(std::move(sharing.error()));
  }
  // Only the session is signalled. The record stays in the slot, so sharing itself is not stopped;
  // with no run the call does nothing.
  if ((*sharing)->has_value()) {
    (**sharing)->end_signal.notify();
  }
  return Json(nullptr);
}

namespace {

// Shared by both kinds of question; the caller chooses the slot. The argument is read before the
// lock is taken, so a bad one leaves the question waiting.
Reply answer_question(QuestionSlot& slot, shell::Invocation& call) {
  struct Args {
    bool allow = false;
  };
  auto args = read_args<Args>(call, Field{"allow", &Args::allow});
  if (!args) {
    return std::unexpected(std::move(args.error()));
  }
  auto question = lock_state(slot);
  if (!question) {
    return std::unexpected(std::move(question.error()));
  }
  // Moving the responder out means a question is answered at most once: a second click finds an
  // empty slot and gets null.
  if (auto responder = std::exchange(**question, std::nullopt)) {
    responder->send(args->allow);  // an asker that gave up drops it
  }
  return Json(nullptr);
}

}  // namespace

Reply answer_approval(const Backend& backend, shell::Invocation& call) {
  return answer_question(*backend.state->pending_approval, call);
}

Reply answer_permission(const Backend& backend, shell::Invocation& call) {
  return answer_question(*backend.state->pending_permission, call);
}

}  // namespace qerno::desktop::commands
