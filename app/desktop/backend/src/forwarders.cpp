#include "qerno/desktop/forwarders.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "qerno/desktop/page_events.h"
#include "qerno/desktop/texts.h"
#include "qerno/proto/names.h"
#include "qerno/runtime/log.h"
#include "qerno/runtime/select.h"

namespace qerno::desktop {
namespace {

// Debug lines on how long each frame took to reach the page.
constexpr std::string_view kFramesLogTarget = "qerno_remote::frames";

}  // namespace

std::optional<peer::Responder> store_question(QuestionSlot& slot, peer::Responder responder) {
  auto held = slot.lock();
  if (!held) {
    return std::optional<peer::Responder>(std::move(responder));
  }
  **held = std::move(responder);
  return std::nullopt;
}

boost::asio::awaitable<void> forward_host_events(shell::App& app, peer::HostEventReceiver events,
                                                 std::shared_ptr<QuestionSlot> approval,
                                                 std::shared_ptr<QuestionSlot> permission) {
  while (auto event = co_await events.receive()) {
    auto payload = host_event_payload(*event);
    std::optional<runtime::ReplySender<bool>> refused;  // dropped after the event
    if (auto* account = event->get_if<peer::HostEvent::Account>()) {
      if (account->state == proto::AccountState::Rejected) {
        if (auto service = app.managed().get<AccountService>()) {
          service->account_rejected();
        }
      }
    } else if (auto* ask = event->get_if<peer::HostEvent::Ask>()) {
      refused = store_question(*approval, std::move(ask->responder));
    } else if (auto* asking = event->get_if<peer::HostEvent::AskPermission>()) {
      refused = store_question(*permission, std::move(asking->responder));
    } else if (event->is<peer::HostEvent::Ended>()) {
      std::optional<runtime::ReplySender<bool>> open;
      if (auto held = permission->lock()) {
        open = std::exchange(**held, std::nullopt);
      }
      open.reset();  // its asker reads the question as refused
    }
    (void)app.emit(kHostEvent, std::move(payload));
  }
  (void)app.emit(kHostEvent, host_stopped_payload());
}

boost::asio::awaitable<void> pump_viewer_commands(std::shared_ptr<ViewerLink> link,
                                                  peer::ViewerCommandSender session,
                                                  ToSessionCommand convert) {
  while (auto command = co_await link->next()) {
    auto converted = convert(std::move(*command));
    auto sent = co_await session.send(std::move(converted));
    if (!sent) {
      link->close();
      co_return;
    }
  }
}

namespace {

// Everything of the connection that the forwarder holds, `run` among it,
// goes when this returns.
boost::asio::awaitable<void> forward_connection(ViewerForwarding run) {
  // The page that shows this connection may go (a reload, a navigation)
  // while no frame is being sent: the connection ends then, as `disconnect`
  // ends it, rather than at the next frame the host happens to send.
  run.frames->on_close([link = run.link] { (void)link->disconnect(); });
  FrameMailbox mailbox(run.frames);
  const auto frames_log = runtime::logger(kFramesLogTarget);
  bool recorded = false;
  bool stopped_early = false;
  // A frame whose message could not be had in memory: the connection ends
  // with it.
  std::optional<codec::CodecError> failure;
  std::optional<peer::ViewerEventReceiver> events(std::move(run.events));
  for (;;) {
    std::optional<peer::ViewerEvent> event;
    if (mailbox.has_pending()) {
      auto receive = events->receive();
      auto pause = run.clock.sleep_for(kFrameFlushInterval);
      auto woke = co_await runtime::wait_any(runtime::WaitOrder::Priority, std::move(receive),
                                             std::move(pause));
      auto& received = std::get<0>(woke.results);
      if (!received) {
        if (auto flushed = mailbox.flush(*run.image); !flushed) {
          failure = flushed.error().error;
          stopped_early = true;
          break;
        }
        continue;
      }
      event = std::move(*received);
    } else {
      event = co_await events->receive();
    }
    if (!event) {
      (void)mailbox.flush(*run.image);
      break;
    }
    if (auto* info = event->get_if<peer::ViewerEvent::Info>()) {
      if (!recorded) {
        recorded = true;
        if (auto computers = run.app.managed().get<SavedComputers>()) {
          std::optional<std::string_view> password;
          if (run.password_to_remember) {
            password = run.password_to_remember->password;
          }
          computers->remember(run.app, run.host_id, info->info, password);
        }
      }
      (void)run.app.emit(kViewerEvent, info_payload(info->info));
    } else if (auto* frame = event->get_if<peer::ViewerEvent::Frame>()) {
      const FrameUpdate update{frame->width, frame->height, frame->keyframe,
                               std::move(frame->rects)};
      // Measured for the debug line only.
      const auto began = std::chrono::steady_clock::now();
      if (auto delivered = mailbox.deliver(update, *run.image); !delivered) {
        failure = delivered.error().error;
        stopped_early = true;
        break;
      }
      if (frames_log->should_log(spdlog::level::debug)) {
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - began;
        frames_log->debug(
            "frame of {} rectangles {} in {:.1f} ms", update.rects.size(),
            mailbox.has_pending() ? "held back while the page is behind" : "handed to the page",
            took.count());
      }
    } else if (auto* rights = event->get_if<peer::ViewerEvent::Permissions>()) {
      (void)run.app.emit(kViewerEvent, permissions_payload(rights->control, rights->elevated));
    } else if (auto* answer = event->get_if<peer::ViewerEvent::PermissionAnswer>()) {
      (void)run.app.emit(kViewerEvent,
                         permission_answer_payload(answer->kind, answer->granted, answer->refusal));
    }
  }
  // Nobody reads the queue from here on: closing it lets the session go on
  // to its end instead of waiting for room.
  events.reset();
  if (stopped_early) {
    // Nothing can show this connection any more: close it, or it would
    // hold the `viewer` slot until the host ends it.
    (void)run.link->disconnect();
  }
  run.password_to_remember.reset();
  auto reason = co_await run.end_reason();
  if (failure) {
    // The session ended because this side closed it, for this reason.
    reason = peer_error_text(peer::PeerError::codec(std::move(*failure)));
  }
  finish_viewer_connection(run.app, run.link, std::move(reason));
}

}  // namespace

boost::asio::awaitable<void> forward_viewer_events(ViewerForwarding run) {
  auto release_memory = std::move(run.release_memory);
  co_await forward_connection(std::move(run));
  // The session ended before its end reason came, and with it went the
  // last of the connection's blocks: the room they leave is given back now
  // rather than kept until the next connection (see runtime/memory.h).
  if (release_memory) {
    release_memory();
  }
}

}  // namespace qerno::desktop
