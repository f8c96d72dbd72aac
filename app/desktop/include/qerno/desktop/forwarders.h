// The two forwarders that carry a sharing run's and a viewer session's
// events to the page, and the pump that carries the viewer commands from
// the connection's link to its session.
//
// They are templates over the peer sessions' event and command types (the
// shapes of HostEvent, ViewerEvent and ViewerCommand: a `kind` variant read
// with get_if<>), so they are written and tested here once and run
// unchanged on the sessions' own types. Each runs as one task on the
// runtime (Runtime::spawn gives it a strand).
//
// forward_host_events: one `host-event` per event, in queue order, then
//   "stopped" when every writer is gone. Fills `pending_approval` and
//   `pending_permission` with the reply senders of Ask and AskPermission
//   (an older one is dropped, which its asker reads as no), drops the open
//   permission question on Ended, and tells the account of a rejected
//   binding before the event is emitted.
//
// forward_viewer_events: frame messages from the shared image through a
//   FrameMailbox (merged while the page is behind, flushed every
//   kFrameFlushInterval while something waits), the computer recorded on the
//   first Info, `viewer-event` "info", "permissions", "permissionAnswer";
//   when the queue ends, or forwarding stops early (the page is gone or the
//   image lock is poisoned: the queue is then closed so the session never
//   waits on it, and the link asks the session to close), it waits for the
//   session's end reason and finishes with
//   finish_viewer_connection: `viewer` emptied, then exactly one "ended".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qerno/codec/frame_buffer.h"
#include "qerno/desktop/app_state.h"
#include "qerno/desktop/frame_message.h"
#include "qerno/desktop/services.h"
#include "qerno/desktop/viewer_events.h"
#include "qerno/desktop/viewer_link.h"
#include "qerno/proto/names.h"
#include "qerno/proto/relay_message.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/poison_lock.h"
#include "qerno/runtime/queue.h"
#include "qerno/runtime/select.h"
#include "qerno/shell/app.h"

namespace qerno::desktop {

inline constexpr std::string_view kHostEvent = "host-event";
inline constexpr auto kFrameFlushInterval = std::chrono::milliseconds(20);

using SharedImage = std::shared_ptr<runtime::PoisonLock<codec::FrameBuffer>>;

// The `state` word of an account binding.
std::string_view account_state_name(proto::AccountState state);

// Puts `responder` into `slot`, dropping an older one. When the slot's lock
// is poisoned the responder is handed back, to be dropped after the event.
template <class Responder>
std::optional<Responder> store_question(QuestionSlot& slot, Responder responder) {
  auto held = slot.lock();
  if (!held) {
    return std::optional<Responder>(std::move(responder));
  }
  **held = std::move(responder);
  return std::nullopt;
}

template <class Event>
boost::asio::awaitable<void> forward_host_events(shell::App& app,
                                                 runtime::QueueReceiver<Event> events,
                                                 std::shared_ptr<QuestionSlot> approval,
                                                 std::shared_ptr<QuestionSlot> permission) {
  using Json = nlohmann::json;
  while (auto event = co_await events.receive()) {
    Json payload;
    std::optional<runtime::ReplySender<bool>> refused;  // dropped after the event
    if (auto* online = event->template get_if<typename Event::Online>()) {
      payload = {{"kind", "online"}, {"id", proto::display_host_id(online->id)}};
    } else if (auto* account = event->template get_if<typename Event::Account>()) {
      if (account->state == proto::AccountState::Rejected) {
        if (auto service = app.managed().template get<AccountService>()) {
          service->account_rejected();
        }
      }
      payload = {{"kind", "account"}, {"state", account_state_name(account->state)}};
    } else if (auto* offline = event->template get_if<typename Event::Offline>()) {
      payload = {{"kind", "offline"}, {"error", offline->error}};
    } else if (auto* code = event->template get_if<typename Event::Code>()) {
      payload = {{"kind", "code"}, {"code", proto::display_code(code->code)}};
    } else if (event->template is<typename Event::WrongCode>()) {
      payload = {{"kind", "wrongCode"}};
    } else if (event->template is<typename Event::WrongPassword>()) {
      payload = {{"kind", "wrongPassword"}};
    } else if (event->template is<typename Event::LockedOut>()) {
      payload = {{"kind", "lockedOut"}};
    } else if (event->template is<typename Event::PasswordLockedOut>()) {
      payload = {{"kind", "passwordLockedOut"}};
    } else if (auto* ask = event->template get_if<typename Event::Ask>()) {
      refused = store_question(*approval, std::move(ask->responder));
      payload = {{"kind", "ask"}};
    } else if (auto* asking = event->template get_if<typename Event::AskPermission>()) {
      refused = store_question(*permission, std::move(asking->responder));
      payload = {{"kind", "askPermission"},
                 {"permission",
                  asking->permission == proto::PermissionKind::Elevated ? "elevated" : "control"}};
    } else if (auto* started = event->template get_if<typename Event::Started>()) {
      payload = {{"kind", "started"}, {"password", started->password}};
    } else if (auto* ended = event->template get_if<typename Event::Ended>()) {
      std::optional<runtime::ReplySender<bool>> open;
      if (auto held = permission->lock()) {
        open = std::exchange(**held, std::nullopt);
      }
      open.reset();  // its asker reads the question as refused
      payload = {{"kind", "ended"}, {"reason", ended->reason}};
    }
    (void)app.emit(kHostEvent, std::move(payload));
  }
  (void)app.emit(kHostEvent, Json{{"kind", "stopped"}});
}

// Carries the link's commands to the session's queue in order, each made
// by `convert`; ends when the link closes or the session's queue is gone
// (it then closes the link).
template <class Command, class Convert>
boost::asio::awaitable<void> pump_viewer_commands(std::shared_ptr<ViewerLink> link,
                                                  runtime::QueueSender<Command> session,
                                                  Convert convert) {
  while (auto command = co_await link->next()) {
    auto converted = convert(std::move(*command));
    auto sent = co_await session.send(std::move(converted));
    if (!sent) {
      link->close();
      co_return;
    }
  }
}

// What one viewer-event forwarder is handed by `connect`.
template <class Event>
struct ViewerForwarding {
  shell::App& app;
  std::uint32_t host_id = 0;
  // Wiped when the forwarder ends, however it ends.
  std::optional<session::secret::Typed> password_to_remember;
  runtime::QueueReceiver<Event> events;
  SharedImage image;
  std::shared_ptr<shell::FrameChannel> frames;
  std::shared_ptr<ViewerLink> link;
  // Waits for the session's end and gives the reason the page shows.
  std::function<boost::asio::awaitable<std::string>()> end_reason;
  runtime::Clock& clock;
};

template <class Event>
boost::asio::awaitable<void> forward_viewer_events(ViewerForwarding<Event> run) {
  FrameMailbox mailbox(run.frames);
  bool recorded = false;
  bool stopped_early = false;
  std::optional<runtime::QueueReceiver<Event>> events(std::move(run.events));
  for (;;) {
    std::optional<Event> event;
    if (mailbox.has_pending()) {
      auto receive = events->receive();
      auto pause = run.clock.sleep_for(kFrameFlushInterval);
      auto woke = co_await runtime::wait_any(runtime::WaitOrder::Priority, std::move(receive),
                                             std::move(pause));
      auto& received = std::get<0>(woke.results);
      if (!received) {
        if (!mailbox.flush(*run.image)) {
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
    if (auto* info = event->template get_if<typename Event::Info>()) {
      if (!recorded) {
        recorded = true;
        if (auto computers = run.app.managed().template get<SavedComputers>()) {
          std::optional<std::string_view> password;
          if (run.password_to_remember) {
            password = run.password_to_remember->password;
          }
          computers->remember(run.app, run.host_id, info->info, password);
        }
      }
      (void)run.app.emit(kViewerEvent, info_payload(info->info));
    } else if (auto* frame = event->template get_if<typename Event::Frame>()) {
      FrameUpdate update{frame->width, frame->height, frame->keyframe, frame->rects};
      if (!mailbox.deliver(std::move(update), *run.image)) {
        stopped_early = true;
        break;
      }
    } else if (auto* rights = event->template get_if<typename Event::Permissions>()) {
      (void)run.app.emit(kViewerEvent, permissions_payload(rights->control, rights->elevated));
    } else if (auto* answer = event->template get_if<typename Event::PermissionAnswer>()) {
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
  finish_viewer_connection(run.app, run.link, std::move(reason));
}

}  // namespace qerno::desktop
