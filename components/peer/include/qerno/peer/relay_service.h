// The relay service of one sharing run: keeps this computer registered with
// the relay under a host ID, keeps the registration alive, registers again
// after every failure or change of the account link, and admits at most one
// viewer at a time: each Incoming from the relay starts a per-viewer task
// that runs one host session and reports its outcome.
//
//   ServiceArgs args{config, factory, events, stop, end_signal, unattended, link};
//   runtime.spawn(run_service_task(std::move(args), env));
//
// Events, all on the run's HostEvent queue: Code first, then per
// registration Account (when registered with Register) and Online; Offline
// with the error text after a failed attempt or a lost connection; the
// per-viewer task sends a session's outcome events, then Ended and a fresh
// Code when the viewer got past the sign-in. Nothing but a session's own
// outcome and Ended is sent once `stop` is set.
//
// Waits: a failed attempt waits 1 s, doubling up to 30 s (reset by every
// successful registration), cut short by `stop`; a lost registration waits
// 1 s. An attempt is abandoned after kRegisterLimit or at `stop`. A Ping
// goes out every kKeepAlivePeriod while registered.
//
// The service ends when `stop` is set (or its writer is gone), after a code
// lock-out (at the end of the next pass of its registered loop, at the
// latest at the next keep-alive tick), or when the run's AttemptGuard lock is
// found poisoned (PeerError Worker). It runs as one task on a strand of its
// own; its relay reader and its per-viewer tasks run on that strand too, and
// per-viewer tasks may outlive it. The clock and the blocking pool of `env`
// must outlive every task of the run.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "qerno/peer/account_link.h"
#include "qerno/peer/host_session.h"
#include "qerno/peer/peer_error.h"
#include "qerno/peer/types.h"
#include "qerno/runtime/blocking_pool.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/signal.h"
#include "qerno/runtime/watch.h"
#include "qerno/session/random.h"

namespace qerno::peer {

// The first wait after a failed registration attempt, and its ceiling.
inline constexpr auto kFirstRetryDelay = std::chrono::seconds(1);
inline constexpr auto kMaxRetryDelay = std::chrono::seconds(30);
// The wait after a registered connection was lost.
inline constexpr auto kReconnectDelay = std::chrono::seconds(1);
// One registration attempt (connect, register, challenge, proof) at most.
inline constexpr auto kRegisterLimit = std::chrono::seconds(30);
// The keep-alive period on the registered connection.
inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(30);
// Messages from the relay waiting for the service.
inline constexpr std::size_t kRelayQueueCapacity = 8;

// The inputs of one sharing run, handed over by the backend.
struct ServiceArgs {
  std::shared_ptr<const HostConfig> config;
  BackendFactory factory;
  HostEventSender events;
  // True (or its writer gone) ends the run.
  runtime::WatchReceiver<bool> stop;
  // Ends the admitted host session; the service only passes it on.
  runtime::WakeSignal end_signal;
  // Every change clears the password lock-out.
  UnattendedReceiver unattended;
  // Decides how to register; every reported change registers again.
  AccountLinkReceiver account_link;
};

// Runs one host session for a per-viewer task.
using HostSessionRunner =
    std::function<boost::asio::awaitable<SessionOutcome>(HostSessionArgs args)>;

// The service's dependencies.
struct ServiceEnv {
  runtime::Clock& clock;
  runtime::BlockingPool& blocking;
  // Source of pairing codes (and of the sessions' key-exchange scalars).
  session::RandomSource random = session::os_random;
  // run_host_session unless a test puts a script here.
  HostSessionRunner run_session{};
};

// The relay service. Ends with nothing, or with PeerError Worker when the
// guard's lock is found poisoned at the top of its loop.
boost::asio::awaitable<std::expected<void, PeerError>> run_service(ServiceArgs args,
                                                                   ServiceEnv env);

// run_service for Runtime::spawn: nobody waits for its result.
boost::asio::awaitable<void> run_service_task(ServiceArgs args, ServiceEnv env);

}  // namespace qerno::peer
