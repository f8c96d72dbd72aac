/*
 * Connects the desktop side to the peer library, for sharing this computer and for viewing another
 * one. PeerSharing::start spawns the host service and a forwarder that are joined by an event
 * queue. PeerViewerConnector::dial reaches a host through the relay and returns a session that is
 * not running yet; its start spawns three tasks, one for the session, one that feeds it commands
 * and one that forwards its events. The tasks hold references to the app or the clock, so both
 * must outlive them.
 */
#include "qerno/desktop/peer_services.h"

#include <fmt/format.h>

#include <exception>
#include <type_traits>

#include "qerno/desktop/device_key.h"
#include "qerno/desktop/forwarders.h"
#include "qerno/desktop/texts.h"
#include "qerno/peer/relay_service.h"
#include "qerno/peer/viewer.h"
#include "qerno/relay/client.h"
#include "qerno/runtime/log.h"
#include "qerno/runtime/reply.h"
#include "qerno/runtime/transport.h"

namespace qerno::desktop {
namespace {

constexpr std::string_view kLogTarget = "qerno_remote";

using ViewerResultSender = runtime::ReplySender<std::string>;
using ViewerResultReceiver = runtime::ReplyReceiver<std::string>;

// The text the page shows for how a viewer session ended.
std::string end_reason_text(const peer::ViewerResult& result) {
  // Two layers are unpacked: an error gives its own text, a success without a value means the user
  // closed the session, and a success with a value is already the reason.
  if (!result) {
    return peer_error_text(result.error());
  }
  if (!result->has_value()) {
    return std::string(kClosedByUserText);
  }
  return **result;
}

// Runs the viewer session and hands its end reason to the forwarder. A
// session task that fails or is dropped before its end says so instead.
boost::asio::awaitable<void> viewer_session_task(session::SecureChannel channel,
                                                 peer::SharedFrameBuffer image,
                                                 peer::ViewerEventSender events,
                                                 peer::ViewerCommandReceiver commands,
                                                 runtime::Clock& clock, ViewerResultSender reason) {
  std::string text;
  // The await is inside the try, so an exception thrown after the session has been suspended is
  // caught as well and still reaches the forwarder as text.
  try {
    auto result =
        co_await peer::run_viewer(std::move(channel.writer), std::move(channel.reader),
                                  std::move(image), std::move(events), std::move(commands), clock);
    text = end_reason_text(result);
  } catch (const std::exception& failure) {
    text = fmt::format("task `viewer session` failed: {}", failure.what());
  }
  // Logged before the send, which takes the text away.
  runtime::logger(kLogTarget)->debug("viewer session ended: {}", text);
  reason.send(std::move(text));
}

// Takes the shared pointer by value, so the coroutine frame keeps the receiver alive while it
// waits. An empty result means the sender went without sending, and the caller still gets a text
// to show. forward_connection awaits this after dropping its event queue, so a session waiting for
// room there can finish.
boost::asio::awaitable<std::string> wait_end_reason(std::shared_ptr<ViewerResultReceiver> reason) {
  auto received = co_await reason->receive();
  if (!received) {
    co_return std::string("task `viewer session` was cancelled");
  }
  co_return std::move(*received);
}

peer::ViewerCommand to_session_command(LinkCommand command) {
  return std::visit(
      [](auto&& c) -> peer::ViewerCommand {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, LinkInput>) {
          return {peer::ViewerCommand::Input{std::move(c.event)}};
        } else if constexpr (std::is_same_v<C, LinkSelectMonitor>) {
          return {peer::ViewerCommand::SelectMonitor{c.index}};
        } else if constexpr (std::is_same_v<C, LinkRequestPermission>) {
          return {peer::ViewerCommand::RequestPermission{c.elevated}};
        } else {
          // Catches whatever alternative is left, so a new link command needs its own branch above
          // or it would end the connection.
          return {peer::ViewerCommand::Disconnect{}};
        }
      },
      std::move(command));
}

// Holds an established channel between dial and start. Starting moves the channel into the session
// task, so an object can be started once only; it may be destroyed afterwards, as the tasks own
// what they need or refer to the runtime's clock.
class PeerViewerSession final : public ViewerSession {
 public:
  PeerViewerSession(runtime::Runtime& runtime, runtime::Clock& clock,
                    session::SecureChannel channel)
      : runtime_(runtime), clock_(clock), channel_(std::move(channel)) {}

  void start(shell::App& app, std::shared_ptr<ViewerLink> link,
             std::shared_ptr<shell::FrameChannel> frames, std::uint32_t host_id,
             std::optional<session::secret::Typed> password_to_remember) override {
    // Shared by the session task and the forwarder, which reads the pixels under this lock when it
    // packs a frame for the page.
    auto image = std::make_shared<runtime::PoisonLock<codec::FrameBuffer>>();
    auto [event_sender, event_receiver] =
        runtime::BoundedQueue<peer::ViewerEvent>::create(peer::kViewerEventQueueCapacity);
    auto [command_sender, command_receiver] =
        runtime::BoundedQueue<peer::ViewerCommand>::create(peer::kViewerCommandQueueCapacity);
    auto [reason_sender, reason_receiver] = runtime::make_reply<std::string>();

    // The session gets the sending end of the events and the receiving end of the commands; the
    // other two ends go to the tasks below. The image is copied here because the forwarder needs
    // it too.
    runtime_.spawn(viewer_session_task(std::move(channel_), image, std::move(event_sender),
                                       std::move(command_receiver), clock_,
                                       std::move(reason_sender)));
    // The link is copied here and moved only into the forwarder below, so this spawn has to come
    // first.
    runtime_.spawn(pump_viewer_commands(link, std::move(command_sender), to_session_command));
    // Shared so that the lambda below can pass the receiver on to the coroutine it starts.
    auto reason = std::make_shared<ViewerResultReceiver>(std::move(reason_receiver));
    ViewerForwarding forwarding{app,
                                host_id,
                                std::move(password_to_remember),
                                std::move(event_receiver),
                                std::move(image),
                                std::move(frames),
                                std::move(link),
                                [reason] { return wait_end_reason(reason); },
                                clock_};
    runtime_.spawn(forward_viewer_events(std::move(forwarding)));
  }

 private:
  runtime::Runtime& runtime_;
  runtime::Clock& clock_;
  session::SecureChannel channel_;
};

}  // namespace

std::expected<void, std::string> PeerSharing::start(shell::App& app, AccountService& account,
                                                    SharingRun run) {
  // Folder and device key come before anything is spawned, so a failure here returns its text with
  // no task left running.
  auto folder = app.data_dir();
  if (!folder) {
    return std::unexpected(folder.error());
  }
  auto key = load_device_key(*folder);
  if (!key) {
    return std::unexpected(key.error());
  }
  peer::HostConfig settings{.relay = std::move(run.relay),
                            .name = std::move(run.shown_name),
                            .fps = kSharingFps,
                            .view_only = run.view_only,
                            .device_key = std::move(*key),
                            .require_approval = true};
  auto config = std::make_shared<const peer::HostConfig>(std::move(settings));
  // Reads the configuration before it is moved into the service arguments.
  runtime::logger(kLogTarget)->debug("sharing started{}", config->view_only ? " (view only)" : "");

  auto [events, event_receiver] =
      runtime::BoundedQueue<peer::HostEvent>::create(peer::kHostEventQueueCapacity);
  peer::ServiceArgs args{std::move(config),         backends_,
                         std::move(events),         std::move(run.stop),
                         std::move(run.end_signal), std::move(run.unattended),
                         account.subscribe_link()};
  peer::ServiceEnv env{clock_, runtime_.blocking()};
  // The service writes to the queue that forward_host_events drains; when the queue ends, that
  // forwarder tells the page that sharing has stopped.
  runtime_.spawn(peer::run_service_task(std::move(args), std::move(env)));
  runtime_.spawn(forward_host_events(app, std::move(event_receiver), std::move(run.approval),
                                     std::move(run.permission)));
  return {};
}

// Runs relay connection, host lookup and sign-in in that order, each needing the result of the one
// before. The first failure is logged and returned as a DialError made from that step's own error.
boost::asio::awaitable<std::expected<std::unique_ptr<ViewerSession>, DialError>>
PeerViewerConnector::dial(std::string relay, std::uint32_t host_id, session::Secret secret) {
  auto log = runtime::logger(kLogTarget);
  log->debug("connecting to {} through {}", host_id, relay);
  // The page shows a short Turkish text for each failure; the log keeps the cause.
  auto connection = co_await relay::connect_relay(std::move(relay));
  if (!connection) {
    log->debug("relay not reached: {}", connection.error().message());
    co_return std::unexpected(DialError(connection.error()));
  }
  auto ticket = co_await relay::reach_host(*connection, host_id);
  if (!ticket) {
    log->debug("host not reached: {}", ticket.error().message());
    co_return std::unexpected(DialError(ticket.error()));
  }
  // The relay connection itself becomes the transport to the host, so it can be moved only after
  // reach_host is done with it.
  auto transport = runtime::make_tcp_transport(std::move(*connection));
  auto channel =
      co_await session::establish(std::move(transport), host_id, *ticket, std::move(secret));
  if (!channel) {
    log->debug("sign-in failed: {}", channel.error().message());
    co_return std::unexpected(DialError(channel.error()));
  }
  co_return std::make_unique<PeerViewerSession>(runtime_, clock_, std::move(*channel));
}

}  // namespace qerno::desktop
