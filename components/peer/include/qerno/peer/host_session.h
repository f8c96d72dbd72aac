// The host session: serves one viewer that the relay announced with a
// ticket. It joins the viewer through the relay on a connection of its own,
// runs the host side of the sign-in, counts wrong secrets in the run's
// AttemptGuard, asks the host user to approve a code sign-in, makes the
// screen source and input sink with the BackendFactory, reports Started and
// then streams the screen until the viewer leaves, the host user ends the
// session (end_signal), sharing stops (stop) or an error ends it.
//
//   HostSessionArgs args{config, factory, events, stop, end_signal, guard,
//                        unattended, host_id, ticket};
//   SessionOutcome outcome = co_await run_host_session(std::move(args), env);
//   // outcome.events: WrongCode, Code, ... to report now the session is over
//   // outcome.ended: present once the viewer got past the sign-in
//
// Every wait is bounded: joining kJoinLimit, the sign-in kSignInLimit (a
// viewer that has made its guess and then stalls still counts as a wrong
// secret), approval kApprovalLimit, each record send kRecordSendLimit (the
// final Close kFinalCloseSendLimit); a send in progress when stop or
// end_signal comes gets kFinalCloseSendLimit more to finish, so that the
// viewer is still told "stopped by host", and is cut short after that.
// A stopped or ended session never describes the screen, captures or sends
// a frame; an approval that comes after stop is a refusal.
//
// run_host_session is one task; it needs a strand (Runtime::spawn gives
// one). Its companions (the record reader, the permission-request forwarder)
// are finished when it returns; capture, encoding and description run on
// `env.blocking`, one job at a time. Logs go to the targets "peer::service"
// (joining and sign-in) and "peer::host" (streaming).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qerno/peer/attempt_guard.h"
#include "qerno/peer/records.h"
#include "qerno/peer/types.h"
#include "qerno/proto/relay_message.h"
#include "qerno/runtime/blocking_pool.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/signal.h"
#include "qerno/runtime/watch.h"
#include "qerno/session/password.h"
#include "qerno/session/random.h"

namespace qerno::peer {

inline constexpr auto kJoinLimit = std::chrono::seconds(30);
inline constexpr auto kSignInLimit = std::chrono::seconds(30);
inline constexpr auto kApprovalLimit = std::chrono::seconds(60);
inline constexpr auto kPermissionAnswerLimit = std::chrono::seconds(60);

inline constexpr std::uint32_t kMaxFps = 60;
// Sent frames that may wait for the viewer's Ack at once.
inline constexpr std::size_t kMaxFramesInFlight = 2;
// Permission requests on their way to the host user, and answers on their
// way back.
inline constexpr std::size_t kPermissionQueueCapacity = 2;
// Largest sealed record a viewer may send: its messages are small.
inline constexpr std::size_t kMaxViewerRecordBytes = 64 * 1024;

// The texts this session sends to the viewer in Close, and its `ended` text
// for a refused approval.
inline constexpr std::string_view kStoppedByHost = "stopped by host";
inline constexpr std::string_view kDeclinedByHost = "declined by host";
inline constexpr std::string_view kCannotShare = "host cannot share its screen";
inline constexpr std::string_view kDeclined = "declined";

// The platform this host runs on, as HostInfo.os names it.
#if defined(_WIN32)
inline constexpr std::string_view kHostOs = "windows";
#else
inline constexpr std::string_view kHostOs = "linux";
#endif

// The stored unattended password, or none when none is set.
using UnattendedReceiver = runtime::WatchReceiver<std::optional<session::PasswordHash>>;

// What the per-viewer task hands to one host session.
struct HostSessionArgs {
  std::shared_ptr<const HostConfig> config;
  BackendFactory factory;
  HostEventSender events;
  runtime::WatchReceiver<bool> stop;
  runtime::WakeSignal end_signal;
  SharedAttemptGuard guard;
  UnattendedReceiver unattended;
  std::uint32_t host_id = 0;
  proto::Ticket ticket{};
};

// The session's dependencies; the clock and the pool must outlive the
// session.
struct HostSessionEnv {
  runtime::Clock& clock;
  runtime::BlockingPool& blocking;
  // Source of new pairing codes and of the key exchange's scalars.
  session::RandomSource random = session::os_random;
  // Threads that compress a frame's tiles: the capture job's own and
  // helpers that the session's encoder keeps, asleep between frames, for
  // as long as the session streams.
  unsigned encode_threads = default_codec_threads();
};

// The period of the capture timer for `fps`: 0 counts as 1, above kMaxFps
// as kMaxFps; 1000 / rate whole milliseconds.
std::chrono::milliseconds capture_period(std::uint32_t fps);

boost::asio::awaitable<SessionOutcome> run_host_session(HostSessionArgs args, HostSessionEnv env);

}  // namespace qerno::peer
