#include "qerno/peer/relay_service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "peer_log.h"
#include "qerno/proto/envelope.h"
#include "qerno/proto/frame.h"
#include "qerno/relay/client.h"
#include "qerno/runtime/interval.h"
#include "qerno/runtime/queue.h"
#include "qerno/runtime/select.h"
#include "qerno/runtime/timeout.h"
#include "qerno/session/pairing_code.h"

namespace qerno::peer {

namespace asio = boost::asio;

namespace {

using runtime::WaitOrder;
using StopReceiver = runtime::WatchReceiver<bool>;
using Socket = relay::Connection;

// What the relay reader hands to the service: a message, or the error that
// ended the reader (always its last item).
using RelayItem = std::variant<proto::FromRelay, PeerError>;
using RelayItemSender = runtime::QueueSender<RelayItem>;
using RelayItemReceiver = runtime::QueueReceiver<RelayItem>;

// A writer of `stop` that is gone counts as a stop.
bool is_stopped(const StopReceiver& stop) {
  return !stop.sender_alive() || stop.get();
}

// Completes once `stop` is set or its writer is gone.
asio::awaitable<void> until_stopped(StopReceiver stop) {
  while (!is_stopped(stop)) {
    auto changed = co_await stop.changed();
    if (!changed) {
      co_return;
    }
  }
}

// Never completes on its own; stands in for a wait that takes no part.
asio::awaitable<void> never(runtime::Clock& clock) {
  co_await clock.sleep_until(runtime::Clock::time_point::max());
}

// Completes on the next reported change of a watched value whose sender is
// alive; never completes otherwise.
template <typename T>
asio::awaitable<void> next_change(runtime::WatchReceiver<T>& watched, runtime::Clock& clock) {
  if (!watched.sender_alive()) {
    co_await never(clock);
    co_return;
  }
  auto changed = co_await watched.changed();
  if (!changed) {
    co_await never(clock);
  }
}

// A host event for the backend. A queue whose reader is gone drops it.
asio::awaitable<void> report(HostEventSender& events, HostEvent event) {
  [[maybe_unused]] auto sent = co_await events.send(std::move(event));
}

// One successful registration, however it was made.
struct Registered {
  Socket connection;
  std::uint32_t host_id = 0;
  // Present after Register; the key-only registration reports no binding.
  std::optional<proto::AccountState> account;
};

asio::awaitable<relay::RelayResult<Registered>> register_once(const HostConfig& config,
                                                              const AccountLink& snapshot,
                                                              bool legacy_only) {
  if (legacy_only || std::holds_alternative<LinkPending>(snapshot)) {
    auto legacy = co_await relay::register_legacy(config.relay, config.device_key);
    if (!legacy) {
      co_return std::unexpected(std::move(legacy.error()));
    }
    co_return Registered{std::move(legacy->connection), legacy->host_id, std::nullopt};
  }
  std::optional<proto::to_relay::RegisterAccount> account;
  if (const auto* ready = std::get_if<LinkReady>(&snapshot)) {
    account = proto::to_relay::RegisterAccount{ready->assertion, ready->device_name};
  }
  auto registration =
      co_await relay::register_host(config.relay, config.device_key, std::move(account));
  if (!registration) {
    co_return std::unexpected(std::move(registration.error()));
  }
  co_return Registered{std::move(registration->connection), registration->host_id,
                       registration->account};
}

enum class AttemptEnd { registered, failed, stopped };

// One bounded registration attempt, abandoned at `stop`.
asio::awaitable<std::pair<AttemptEnd, relay::RelayResult<Registered>>> attempt_registration(
    const HostConfig& config, const AccountLink& snapshot, bool legacy_only, StopReceiver stop,
    runtime::Clock& clock) {
  auto bounded =
      runtime::with_timeout(clock, kRegisterLimit, register_once(config, snapshot, legacy_only));
  auto stopped = until_stopped(std::move(stop));
  auto r = co_await runtime::wait_any(WaitOrder::Priority, std::move(bounded), std::move(stopped));
  auto& done = std::get<0>(r.results);
  if (done) {
    if (!*done) {
      co_return std::pair{AttemptEnd::failed, relay::RelayResult<Registered>(
                                                  std::unexpected(relay::RelayError::timeout()))};
    }
    auto result = std::move(**done);
    AttemptEnd end = result ? AttemptEnd::registered : AttemptEnd::failed;
    co_return std::pair{end, std::move(result)};
  }
  co_return std::pair{AttemptEnd::stopped,
                      relay::RelayResult<Registered>(std::unexpected(relay::RelayError::closed()))};
}

// Reads the registered connection frame by frame into the relay queue until
// an error, the end of the stream, or the service releasing the queue.
asio::awaitable<void> read_relay(std::shared_ptr<Socket> connection, RelayItemSender items) {
  for (;;) {
    auto frame = co_await proto::read_frame(*connection);
    if (!frame) {
      PeerError error =
          PeerError::session(session::SessionError{session::SessionError::Proto{frame.error()}});
      [[maybe_unused]] auto sent = co_await items.send(RelayItem{std::move(error)});
      co_return;
    }
    if (!*frame) {
      PeerError closed = PeerError::relay(relay::RelayError::closed());
      [[maybe_unused]] auto sent = co_await items.send(RelayItem{std::move(closed)});
      co_return;
    }
    auto message = proto::decode_message<proto::FromRelay>(**frame);
    if (!message) {
      PeerError error =
          PeerError::session(session::SessionError{session::SessionError::Proto{message.error()}});
      [[maybe_unused]] auto sent = co_await items.send(RelayItem{std::move(error)});
      co_return;
    }
    RelayItem item{std::move(*message)};
    if (!co_await items.send(std::move(item))) {
      co_return;  // the service has let go of the queue
    }
  }
}

asio::awaitable<std::expected<void, PeerError>> send_ping(Socket& connection) {
  auto body = proto::encode_message(proto::ToRelay{proto::to_relay::Ping{}});
  if (!body) {
    co_return std::unexpected(
        PeerError::session(session::SessionError{session::SessionError::Proto{body.error()}}));
  }
  auto written = co_await proto::write_frame(connection, *body);
  if (!written) {
    co_return std::unexpected(
        PeerError::session(session::SessionError{session::SessionError::Proto{written.error()}}));
  }
  co_return std::expected<void, PeerError>{};
}

// Runs one host session for an admitted Incoming and reports its outcome.
asio::awaitable<void> run_session_task(HostSessionArgs args, HostSessionRunner run_session,
                                       session::RandomSource random) {
  HostEventSender events = args.events;
  StopReceiver stop = args.stop;
  SharedAttemptGuard guard = args.guard;
  SessionOutcome outcome = co_await run_session(std::move(args));

  std::optional<std::string> new_code;
  {
    auto held = guard->lock();
    if (!held) {
      co_return;  // the service meets the poisoned lock at its next check
    }
    (*held)->session_active = false;
    if (outcome.ended) {
      new_code = session::generate_code(random);
      (*held)->replace_code(*new_code);
      (*held)->code_limiter.reset_streak();
    }
  }

  for (auto& event : outcome.events) {
    co_await report(events, std::move(event));
  }
  if (outcome.ended) {
    HostEvent ended{HostEvent::Ended{std::move(*outcome.ended)}};
    co_await report(events, std::move(ended));
    // A stopped run shows no new code: the page is on its way to "stopped".
    if (!is_stopped(stop)) {
      HostEvent code{HostEvent::Code{std::move(*new_code)}};
      co_await report(events, std::move(code));
    }
  }
}

enum class LoopExit { again, error };

// Everything one registered connection needs.
class RegisteredLoop {
 public:
  RegisteredLoop(ServiceArgs& args, ServiceEnv& env, SharedAttemptGuard guard,
                 Registered registration)
      : args_(args),
        env_(env),
        guard_(std::move(guard)),
        host_id_(registration.host_id),
        connection_(std::make_shared<Socket>(std::move(registration.connection))),
        keep_alive_(env.clock, kKeepAlivePeriod, runtime::MissedTicks::CatchUp),
        order_(std::random_device{}()) {}

  ~RegisteredLoop() {
    // Releasing the connection shuts this side down and wakes the reader,
    // which finds the queue gone and ends.
    boost::system::error_code ignored;
    connection_->shutdown(Socket::shutdown_both, ignored);
    connection_->close(ignored);
  }

  RegisteredLoop(const RegisteredLoop&) = delete;
  RegisteredLoop& operator=(const RegisteredLoop&) = delete;

  // Runs until a reason to leave; an error is what broke the registration.
  asio::awaitable<std::expected<void, PeerError>> run() {
    auto [item_sender, items] = runtime::BoundedQueue<RelayItem>::create(kRelayQueueCapacity);
    executor_ = co_await asio::this_coro::executor;
    asio::co_spawn(executor_, read_relay(connection_, std::move(item_sender)), asio::detached);

    co_await keep_alive_.tick();  // the first tick is due at once

    for (;;) {
      auto stop_wait = until_stopped(args_.stop);
      auto link_wait = next_change(args_.account_link, env_.clock);
      auto unattended_wait = next_change(args_.unattended, env_.clock);
      auto tick_wait = keep_alive_.tick();
      auto item_wait = items.receive();
      auto r = co_await runtime::wait_any(WaitOrder::Arrival, std::move(stop_wait),
                                          std::move(link_wait), std::move(unattended_wait),
                                          std::move(tick_wait), std::move(item_wait));

      // Every completed wait is handled (a received item or a seen change
      // must not be lost), in an order drawn anew each pass so that none of
      // them can starve the others.
      std::array<int, 5> branches{0, 1, 2, 3, 4};
      std::shuffle(branches.begin(), branches.end(), order_);
      bool ignored_incoming = false;
      bool unattended_handled = false;
      for (int branch : branches) {
        std::optional<std::expected<void, PeerError>> leave;
        switch (branch) {
          case 0:
            if (std::get<0>(r.results) && is_stopped(args_.stop)) {
              leave = std::expected<void, PeerError>{};
            }
            break;
          case 1:
            if (std::get<1>(r.results)) {
              leave = std::expected<void, PeerError>{};
            }
            break;
          case 2:
            if (std::get<2>(r.results)) {
              unattended_handled = true;
              leave = clear_password_lockout();
            }
            break;
          case 3:
            if (std::get<3>(r.results)) {
              auto pinged = co_await send_ping(*connection_);
              if (!pinged) {
                leave = std::unexpected(std::move(pinged.error()));
              }
            }
            break;
          case 4:
            if (auto& item = std::get<4>(r.results)) {
              leave = co_await handle_item(std::move(*item), ignored_incoming);
            }
            break;
          default:
            break;
        }
        if (leave) {
          // The password change was already taken from its watch: left
          // unhandled, the lock-out would outlive it until the next change.
          if (std::get<2>(r.results) && !unattended_handled) {
            [[maybe_unused]] auto poisoned = clear_password_lockout();
          }
          co_return std::move(*leave);
        }
      }

      if (ignored_incoming && completed_count(r) == 1) {
        continue;  // an ignored viewer starts the next pass without the check
      }
      auto held = guard_->lock();
      if (!held) {
        co_return std::unexpected(PeerError::worker());
      }
      if ((*held)->code_locked) {
        co_return std::expected<void, PeerError>{};
      }
    }
  }

 private:
  template <typename Result>
  static std::size_t completed_count(const Result& r) {
    return std::apply([](const auto&... each) { return (std::size_t{each.has_value()} + ...); },
                      r.results);
  }

  std::optional<std::expected<void, PeerError>> clear_password_lockout() {
    auto held = guard_->lock();
    if (!held) {
      return std::unexpected(PeerError::worker());
    }
    (*held)->password_locked = false;
    (*held)->password_limiter = session::AttemptLimiter{};
    return std::nullopt;
  }

  // Handles one item of the relay queue (nullopt: the queue ended).
  asio::awaitable<std::optional<std::expected<void, PeerError>>> handle_item(
      std::optional<RelayItem> item, bool& ignored_incoming) {
    using Leave = std::optional<std::expected<void, PeerError>>;
    if (!item) {
      co_return Leave{std::unexpected(PeerError::relay(relay::RelayError::closed()))};
    }
    if (auto* error = std::get_if<PeerError>(&*item)) {
      co_return Leave{std::unexpected(std::move(*error))};
    }
    auto& message = std::get<proto::FromRelay>(*item);
    const auto* incoming = std::get_if<proto::from_relay::Incoming>(&message);
    if (incoming == nullptr) {
      co_return Leave{};  // anything else the relay says here is ignored
    }
    {
      auto held = guard_->lock();
      if (!held) {
        co_return Leave{std::unexpected(PeerError::worker())};
      }
      if ((*held)->session_active || (*held)->code_locked) {
        ignored_incoming = true;
        co_return Leave{};
      }
      (*held)->session_active = true;
    }
    start_session_task(incoming->ticket);
    co_return Leave{};
  }

  void start_session_task(const proto::Ticket& ticket) {
    HostSessionArgs session_args{args_.config,     args_.factory,    args_.events,
                                 args_.stop,       args_.end_signal, guard_,
                                 args_.unattended, host_id_,         ticket};
    HostSessionRunner runner = env_.run_session;
    if (!runner) {
      runner = [clock = &env_.clock, blocking = &env_.blocking,
                random = env_.random](HostSessionArgs a) {
        return run_host_session(std::move(a), HostSessionEnv{*clock, *blocking, random});
      };
    }
    // On the service's own strand: the session's heavy work runs on the
    // blocking pool, and the task may outlive the service.
    asio::co_spawn(executor_,
                   run_session_task(std::move(session_args), std::move(runner), env_.random),
                   asio::detached);
  }

  ServiceArgs& args_;
  ServiceEnv& env_;
  SharedAttemptGuard guard_;
  std::uint32_t host_id_;
  std::shared_ptr<Socket> connection_;
  runtime::Interval keep_alive_;
  std::mt19937 order_;
  asio::any_io_executor executor_;
};

}  // namespace

asio::awaitable<std::expected<void, PeerError>> run_service(ServiceArgs args, ServiceEnv env) {
  const HostConfig& config = *args.config;

  std::string first_code = session::generate_code(env.random);
  SharedAttemptGuard guard = make_attempt_guard(first_code);
  if (!is_stopped(args.stop)) {
    HostEvent code{HostEvent::Code{std::move(first_code)}};
    co_await report(args.events, std::move(code));
  }

  auto retry_delay = std::chrono::duration_cast<runtime::Clock::duration>(kFirstRetryDelay);
  bool legacy_only = false;

  for (;;) {
    if (is_stopped(args.stop)) {
      co_return std::expected<void, PeerError>{};
    }
    {
      auto held = guard->lock();
      if (!held) {
        co_return std::unexpected(PeerError::worker());
      }
      if ((*held)->code_locked) {
        co_return std::expected<void, PeerError>{};
      }
    }

    AccountLink snapshot = args.account_link.get_and_mark_seen();
    auto [end, attempt] =
        co_await attempt_registration(config, snapshot, legacy_only, args.stop, env.clock);
    if (end == AttemptEnd::stopped) {
      co_return std::expected<void, PeerError>{};
    }
    if (end == AttemptEnd::failed) {
      const relay::RelayError& error = attempt.error();
      const auto* refused = error.get_if<relay::RelayError::Refused>();
      if (refused != nullptr && refused->reason == proto::RefusalReason::Protocol && !legacy_only) {
        detail::log_info("peer::service", "relay predates accounts; registering without one");
        legacy_only = true;
        continue;
      }
      if (is_stopped(args.stop)) {
        co_return std::expected<void, PeerError>{};
      }
      HostEvent offline{HostEvent::Offline{error.message()}};
      co_await report(args.events, std::move(offline));
      auto wait = env.clock.sleep_for(retry_delay);
      auto stopped = until_stopped(args.stop);
      co_await runtime::wait_any(WaitOrder::Priority, std::move(stopped), std::move(wait));
      retry_delay = std::min<runtime::Clock::duration>(retry_delay * 2, kMaxRetryDelay);
      continue;
    }

    Registered registration = std::move(*attempt);
    if (is_stopped(args.stop)) {
      co_return std::expected<void, PeerError>{};  // nothing is announced after a stop
    }
    if (registration.account) {
      HostEvent account{HostEvent::Account{*registration.account}};
      co_await report(args.events, std::move(account));
    }
    retry_delay = kFirstRetryDelay;
    if (is_stopped(args.stop)) {
      co_return std::expected<void, PeerError>{};  // stopped while Account waited for room
    }
    HostEvent online{HostEvent::Online{registration.host_id}};
    co_await report(args.events, std::move(online));

    std::expected<void, PeerError> left;
    {
      RegisteredLoop loop(args, env, guard, std::move(registration));
      left = co_await loop.run();
    }
    if (left) {
      continue;
    }
    if (!is_stopped(args.stop)) {
      HostEvent offline{HostEvent::Offline{left.error().message()}};
      co_await report(args.events, std::move(offline));
    }
    // This wait does not watch `stop`: the top of the loop looks at it next.
    co_await env.clock.sleep_for(kReconnectDelay);
  }
}

asio::awaitable<void> run_service_task(ServiceArgs args, ServiceEnv env) {
  // The run's end reaches the backend as the end of the host-event queue.
  [[maybe_unused]] auto ended = co_await run_service(std::move(args), std::move(env));
}

}  // namespace qerno::peer
