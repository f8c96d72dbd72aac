// The two forwarders that carry a sharing run's and a viewer session's
// events to the page, and the pump that carries the viewer commands from
// the connection's link to its session.
//
// Each runs as one task on the runtime (Runtime::spawn gives it a strand).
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
//   the page's going (the channel's on_close) asks the session to close as
//   `disconnect` does; when the queue ends, or forwarding stops early (the
//   page is gone, the image lock is poisoned, or a frame message cannot be
//   had in memory: the queue is then closed so the session never waits on
//   it, and the link asks the session to close), it waits for the session's
//   end reason and finishes with finish_viewer_connection: `viewer` emptied,
//   then exactly one "ended", whose reason is the memory error's text when
//   that stopped it. Last, with the whole connection let go of, it runs
//   `release_memory`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qerno/codec/frame_buffer.h"
#include "qerno/desktop/app_state.h"
#include "qerno/desktop/frame_message.h"
#include "qerno/desktop/services.h"
#include "qerno/desktop/viewer_events.h"
#include "qerno/desktop/viewer_link.h"
#include "qerno/peer/types.h"
#include "qerno/proto/relay_message.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/memory.h"
#include "qerno/runtime/poison_lock.h"
#include "qerno/shell/app.h"

namespace qerno::desktop {

inline constexpr auto kFrameFlushInterval = std::chrono::milliseconds(20);

using SharedImage = std::shared_ptr<runtime::PoisonLock<codec::FrameBuffer>>;

// Puts `responder` into `slot`, dropping an older one. When the slot's lock
// is poisoned the responder is handed back, to be dropped after the event.
std::optional<peer::Responder> store_question(QuestionSlot& slot, peer::Responder responder);

boost::asio::awaitable<void> forward_host_events(shell::App& app, peer::HostEventReceiver events,
                                                 std::shared_ptr<QuestionSlot> approval,
                                                 std::shared_ptr<QuestionSlot> permission);

// How a command of the page becomes a command of the viewer session.
using ToSessionCommand = peer::ViewerCommand (*)(LinkCommand);

// Carries the link's commands to the session's queue in order, each made
// by `convert`; ends when the link closes or the session's queue is gone
// (it then closes the link).
boost::asio::awaitable<void> pump_viewer_commands(std::shared_ptr<ViewerLink> link,
                                                  peer::ViewerCommandSender session,
                                                  ToSessionCommand convert);

// What one viewer-event forwarder is handed by `connect`.
struct ViewerForwarding {
  shell::App& app;
  std::uint32_t host_id = 0;
  // Wiped when the forwarder ends, however it ends.
  std::optional<session::secret::Typed> password_to_remember;
  peer::ViewerEventReceiver events;
  SharedImage image;
  std::shared_ptr<shell::FrameChannel> frames;
  std::shared_ptr<ViewerLink> link;
  // Waits for the session's end and gives the reason the page shows.
  std::function<boost::asio::awaitable<std::string>()> end_reason;
  runtime::Clock& clock;
  // Runs once the connection is over and the forwarder has let go of all
  // of it: the allocator's free room goes back to the system.
  std::function<void()> release_memory = [] { (void)runtime::release_free_memory(); };
};

boost::asio::awaitable<void> forward_viewer_events(ViewerForwarding run);

}  // namespace qerno::desktop
