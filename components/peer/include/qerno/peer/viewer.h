// The viewer session: the viewing side of one connection once the sign-in
// has produced the encrypted channel. It carries the backend's commands to
// the host as records and turns the host's records into updates of the
// shared image and into events for the backend. Log target "peer::viewer".
//
// Records sent: Input, SelectMonitor, RequestPermission, Close, Ack,
// KeyframeRequest. Records accepted from the host: Info, Frame, Close,
// Permissions, PermissionAnswer; any other ends the session with
// "unexpected message during the handshake".
//
// Every frame is applied to the FrameBuffer under its lock (held for that
// one call only, never across a wait) and acknowledged with Ack, applied or
// not. A large frame's tiles are shared out over a few threads that the
// session keeps (default_codec_threads()). A frame that cannot be applied, including a keyframe
// whose image cannot be allocated, is logged and answered with KeyframeRequest; the session goes
// on. Pixels never travel in an event.
//
// A Frame event's rectangles are those apply_frame_bounded gives: the
// tiles' own for every frame with no more tiles than its grid has cells
// (every frame an encoder makes); a frame with more (a host can fill one
// record with over a million 1x1 tiles) is announced as the runs of its
// changed cells, which cover every pixel it wrote. So an event never holds
// more rectangles than the frame has cells, and what the forwarder does
// with it stays bounded by the image.
//
// Every record send has a time limit (kRecordSendLimit, kFinalCloseSendLimit
// for the final Close); a send that runs out of time counts as a broken
// connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "qerno/codec/frame_buffer.h"
#include "qerno/peer/peer_error.h"
#include "qerno/peer/types.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/poison_lock.h"
#include "qerno/session/channel.h"

namespace qerno::peer {

// The connection's image, shared by the viewer session (which writes frames
// into it) and the backend's forwarder (which copies rectangles out), each
// under the lock.
using SharedFrameBuffer = std::shared_ptr<runtime::PoisonLock<codec::FrameBuffer>>;

// The reason the viewer's user closed the connection with.
inline constexpr std::string_view kClosedByViewer = "closed by viewer";

// How a viewer session ended: no reason when this side closed it; the
// host's Close reason (cleaned), or "connection closed" when the connection
// ended; or the error that ended it.
using ViewerResult = std::expected<std::optional<std::string>, PeerError>;

// Runs the session until it ends. `writer` and `reader` are the two halves
// of the established channel; `events` is the sending end of the event queue
// (kViewerEventQueueCapacity), `commands` the receiving end of the command
// queue (kViewerCommandQueueCapacity). Disconnect, or the end of the command
// queue, sends Close "closed by viewer" and ends with no reason, also while
// the session waits for room in a full event queue (other commands wait
// with the records until the event is queued).
//
// Starts the record reader on the caller's executor, which must be a strand
// (Runtime::spawn gives one). When it returns, the record reader has been
// stopped, the event queue's sending end and the command queue's receiving
// end are released, and the writer's key is wiped. `clock` must outlive it.
boost::asio::awaitable<ViewerResult> run_viewer(
    session::ChannelWriter writer, session::ChannelReader reader, SharedFrameBuffer frame_buffer,
    ViewerEventSender events, ViewerCommandReceiver commands, runtime::Clock& clock);

}  // namespace qerno::peer
