// The streaming phase of a host session: describes the host, sends Info and
// Permissions, then captures at a paced rate under flow control, applies
// the viewer's input while control is granted, follows monitor changes and
// keyframe requests and passes permission requests to the host user, until
// stop, end_signal, the viewer's Close, the end of its records or an error.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "host_jobs.h"
#include "host_send.h"
#include "qerno/input/input_sink.h"
#include "qerno/peer/types.h"
#include "qerno/runtime/blocking_pool.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/queue.h"
#include "qerno/runtime/signal.h"
#include "qerno/runtime/watch.h"
#include "qerno/session/channel.h"

namespace qerno::peer::detail {

// One permission request on its way to the host user.
struct PermissionRequest {
  proto::PermissionKind kind = proto::PermissionKind::Control;
  Responder responder;
};
using PermissionRequestSender = runtime::QueueSender<PermissionRequest>;
using PermissionRequestReceiver = runtime::QueueReceiver<PermissionRequest>;

struct StreamContext {
  const HostConfig& config;
  runtime::Clock& clock;
  runtime::BlockingPool& blocking;
  runtime::WatchReceiver<bool>& stop;
  runtime::WakeListener& end;
  BoundedWriter& writer;
  session::ChannelReader reader;
  SharedHostState state;
  input::InputSink& input;
  PermissionRequestSender requests;
};

// Runs the phase to its end; the record reader it starts is finished and
// the connection closed when it returns.
boost::asio::awaitable<std::expected<SessionEnd, PeerError>> stream(StreamContext context);

// Takes permission requests and puts each on the host-event queue as
// AskPermission, until the request queue ends; then waits to be cancelled.
boost::asio::awaitable<void> forward_permission_requests(PermissionRequestReceiver requests,
                                                         HostEventSender events);

}  // namespace qerno::peer::detail
