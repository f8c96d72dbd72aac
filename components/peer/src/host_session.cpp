#include "qerno/peer/host_session.h"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "host_jobs.h"
#include "host_send.h"
#include "host_stream.h"
#include "peer_log.h"
#include "qerno/relay/client.h"
#include "qerno/runtime/reply.h"
#include "qerno/runtime/select.h"
#include "qerno/runtime/timeout.h"
#include "qerno/session/pairing_code.h"
#include "qerno/session/sign_in.h"

namespace qerno::peer {

namespace asio = boost::asio;

std::chrono::milliseconds capture_period(std::uint32_t fps) {
  const std::uint32_t rate = fps == 0 ? 1 : (fps > kMaxFps ? kMaxFps : fps);
  return std::chrono::milliseconds(1000 / rate);
}

namespace {

using session::PairingMode;

constexpr std::string_view kServiceLog = "peer::service";

void warn(std::string_view line) {
  detail::log_warning(kServiceLog, line);
}

class HostSession {
 public:
  HostSession(HostSessionArgs& args, HostSessionEnv& env) : a_(args), env_(env) {}

  asio::awaitable<SessionOutcome> run() {
    auto joined = co_await join();
    if (!joined) {
      co_return std::move(outcome_);
    }
    auto transport = runtime::make_tcp_transport(std::move(*joined));
    auto signed_in = co_await sign_in(transport);
    if (!signed_in) {
      co_return std::move(outcome_);
    }
    co_await admit(std::move(signed_in->first), signed_in->second, std::move(transport));
    co_return std::move(outcome_);
  }

 private:
  asio::awaitable<std::optional<relay::Connection>> join() {
    auto accepting = relay::accept_session(a_.config->relay, a_.ticket);
    auto accepted = co_await runtime::with_timeout(env_.clock, kJoinLimit, std::move(accepting));
    if (!accepted) {
      warn(fmt::format("join failed: {}", relay::RelayError::timeout().message()));
      co_return std::nullopt;
    }
    if (!*accepted) {
      warn(fmt::format("join failed: {}", accepted->error().message()));
      co_return std::nullopt;
    }
    co_return std::move(**accepted);
  }

  session::SecretLookup secret_for(PairingMode mode) {
    auto held = a_.guard->lock();
    if (!held) {
      return std::unexpected(session::SecretLookupFailed{});
    }
    if (mode == PairingMode::Code) {
      return session::Secret{session::secret::PairingCode{(*held)->current_code}};
    }
    if ((*held)->password_locked) {
      return std::nullopt;
    }
    const std::optional<session::PasswordHash> stored = a_.unattended.get();
    if (!stored) {
      return std::nullopt;
    }
    return session::Secret{session::secret::Hashed{*stored}};
  }

  // The sign-in within kSignInLimit; the channel and its mode when the
  // viewer got in.
  asio::awaitable<std::optional<std::pair<session::SecureChannel, PairingMode>>> sign_in(
      const std::shared_ptr<runtime::Transport>& transport) {
    // The deadline goes into the exchange: once the viewer's key-exchange
    // message has been read, running out of time still counts the guess.
    session::SecretFor lookup = [this](PairingMode mode) { return secret_for(mode); };
    const auto deadline = runtime::Deadline::after(env_.clock, kSignInLimit);
    session::SignInOutcome result = co_await session::establish(
        transport, a_.host_id, a_.ticket, std::move(lookup), deadline, env_.random);

    if (const auto* refused = std::get_if<session::outcome::Refused>(&result)) {
      detail::log_info(kServiceLog, fmt::format("{} sign-in refused",
                                                session::pairing_mode_name(refused->mode)));
      co_return std::nullopt;
    }
    if (const auto* failure = std::get_if<session::outcome::Failed>(&result)) {
      if (failure->error.is<session::SessionError::Timeout>()) {
        warn("sign-in timed out");
      } else {
        warn(fmt::format("sign-in failed: {}", failure->error.message()));
      }
      co_return std::nullopt;
    }
    auto& attempt = std::get<session::outcome::Attempted>(result);
    if (!attempt.result) {
      if (attempt.result.error().is<session::SessionError::WrongSecret>()) {
        count_wrong_secret(attempt.mode);
      } else if (attempt.result.error().is<session::SessionError::Timeout>()) {
        warn("sign-in timed out");
      } else {
        warn(fmt::format("handshake failed: {}", attempt.result.error().message()));
      }
      co_return std::nullopt;
    }
    co_return std::pair{std::move(*attempt.result), attempt.mode};
  }

  void append(HostEvent event) { outcome_.events.push_back(std::move(event)); }

  void count_wrong_secret(PairingMode mode) {
    const auto now = env_.clock.now();
    session::LimiterVerdict verdict;
    {
      auto held = a_.guard->lock();
      if (!held) {
        return;
      }
      auto& limiter = mode == PairingMode::Code ? (*held)->code_limiter : (*held)->password_limiter;
      verdict = limiter.record_failure(now);
    }
    if (mode == PairingMode::Password) {
      append(HostEvent{HostEvent::WrongPassword{}});
      if (verdict == session::LimiterVerdict::LockOut) {
        auto held = a_.guard->lock();
        if (!held) {
          return;
        }
        (*held)->password_locked = true;
        append(HostEvent{HostEvent::PasswordLockedOut{}});
      }
      return;
    }
    append(HostEvent{HostEvent::WrongCode{}});
    if (verdict == session::LimiterVerdict::LockOut) {
      auto held = a_.guard->lock();
      if (!held) {
        return;
      }
      (*held)->code_locked = true;
      append(HostEvent{HostEvent::LockedOut{}});
    } else if (verdict == session::LimiterVerdict::RotateCode) {
      std::string code = session::generate_code(env_.random);
      auto held = a_.guard->lock();
      if (!held) {
        return;
      }
      (*held)->replace_code(code);
      append(HostEvent{HostEvent::Code{std::move(code)}});
    }
  }

  // Asks the host user; only an explicit yes within kApprovalLimit admits.
  asio::awaitable<bool> approved() {
    auto [responder, reply] = runtime::make_reply<bool>();
    HostEvent ask{HostEvent::Ask{std::move(responder)}};
    (void)co_await a_.events.send(std::move(ask));
    auto answer = co_await runtime::with_timeout(env_.clock, kApprovalLimit, reply.receive());
    co_return answer&&* answer&&** answer;
  }

  asio::awaitable<void> admit(session::SecureChannel channel, PairingMode mode,
                              std::shared_ptr<runtime::Transport> transport) {
    detail::BoundedWriter writer(std::move(channel.writer), std::move(transport), env_.clock);
    const HostConfig& config = *a_.config;
    if (mode == PairingMode::Code && config.require_approval) {
      const bool yes = co_await approved();
      // An approval that comes after sharing stopped admits nobody.
      if (!yes || detail::is_stopped(a_.stop)) {
        co_await writer.send_close(kDeclinedByHost);
        outcome_.ended = std::string(kDeclined);
        co_return;
      }
    }
    if (detail::is_stopped(a_.stop)) {
      // Sharing stopped while the viewer signed in: no screen source is made.
      co_await writer.send_close(kStoppedByHost);
      outcome_.ended = SessionEnd{SessionEnd::Stopped{}}.text();
      co_return;
    }
    auto backends = a_.factory();
    if (!backends) {
      co_await writer.send_close(kCannotShare);
      outcome_.ended = backends.error().message();
      co_return;
    }
    // A wake-up from before this moment was meant for nobody: listen from now.
    runtime::WakeListener end = a_.end_signal.listen();
    HostEvent started{HostEvent::Started{mode == PairingMode::Password}};
    (void)co_await a_.events.send(std::move(started));

    auto [requests_tx, requests_rx] =
        runtime::BoundedQueue<detail::PermissionRequest>::create(kPermissionQueueCapacity);
    detail::StreamContext context{
        config,
        env_.clock,
        env_.blocking,
        a_.stop,
        end,
        writer,
        std::move(channel.reader),
        detail::make_host_state(std::move(backends->capture), env_.encode_threads),
        *backends->input,
        std::move(requests_tx)};
    auto streaming = detail::stream(std::move(context));
    auto forwarding = detail::forward_permission_requests(std::move(requests_rx), a_.events);
    // The forwarder never ends by itself: it is finished once streaming has
    // ended, so no permission question of this session follows its end.
    auto ran = co_await runtime::wait_any(runtime::WaitOrder::Priority, std::move(streaming),
                                          std::move(forwarding));
    auto& result = std::get<0>(ran.results);
    if (!result) {
      detail::throw_aborted();
    }
    outcome_.ended = *result ? (*result)->text() : result->error().message();
  }

  HostSessionArgs& a_;
  HostSessionEnv& env_;
  SessionOutcome outcome_;
};

}  // namespace

asio::awaitable<SessionOutcome> run_host_session(HostSessionArgs args, HostSessionEnv env) {
  HostSession session(args, env);
  SessionOutcome outcome = co_await session.run();
  co_return outcome;
}

}  // namespace qerno::peer
