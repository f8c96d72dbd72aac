/*
 * Keeps the signed-in session in the credential store and in memory, and tells subscribers through
 * the link whether an assertion is ready. Writers hold the session writer lock, change the store
 * entry first and memory second, and raise the generation with each change. Readers copy the
 * session together with its generation; work that finishes after a network call gives the number
 * back and is refused when the session has changed meanwhile. A lock that cannot be had turns into
 * an error text, a false answer or, for the link, signed out.
 */
#include "qerno/desktop/account.h"

#include "qerno/desktop/user_texts.h"
#include "qerno/proto/names.h"
#include "qerno/runtime/log.h"

#include <utility>

namespace qerno::desktop {
namespace {

constexpr std::string_view kLogTarget = "qerno_remote::signin";

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

// A restored session starts the link as pending, because no assertion has been fetched yet;
// without a session it starts signed out. The link is made in the initialiser list, so `stored` is
// read there before the body moves it away.
Account::Account(Passkey, CredentialStore& credentials, std::optional<Stored> stored,
                 std::string default_device_name)
    : credentials_(credentials),
      default_device_name_(std::move(default_device_name)),
      device_name_(default_device_name_),
      link_(peer::create_account_link(stored ? peer::AccountLink(peer::LinkPending{})
                                             : peer::AccountLink(peer::LinkSignedOut{}))
                .first) {
  auto state = state_.lock();
  (*state)->stored = std::move(stored);
}

// An unreadable store, a missing entry, a text that does not parse and a session that breaks the
// rules all give a signed-out account, so none of them stops the start. Only the read error is
// logged, and a rejected entry stays in the store.
std::shared_ptr<Account> Account::restore(CredentialStore& credentials,
                                          std::string default_device_name) {
  std::optional<Stored> session;
  auto entry = credentials.credential_read(kSessionEntry);
  if (!entry) {
    runtime::logger(kLogTarget)->warn("{}", entry.error().message());
  } else if (*entry) {
    auto parsed = parse_stored(**entry);
    // The parsed session owns its strings, so the raw text with the token can be wiped before the
    // checks.
    wipe_secret(**entry);
    if (parsed && is_usable_stored(*parsed)) {
      session = std::move(parsed);
    }
  }
  return std::make_shared<Account>(Passkey{}, credentials, std::move(session),
                                   std::move(default_device_name));
}

// A failed write leaves the earlier session, its generation and its cached assertion untouched.
// The link is not changed here; that is left to the refresh that follows a sign-in.
boost::asio::awaitable<std::expected<void, std::string>> Account::save_session(Stored stored) {
  runtime::AsyncLock writing = co_await session_write_lock_.lock();
  std::string text = encode_stored(stored);
  auto written = credentials_.credential_write(kSessionEntry, text);
  wipe_secret(text);
  if (!written) {
    co_return std::unexpected(written.error().message());
  }
  auto state = state_.lock();
  if (!state) {
    co_return fail(kInternalErrorText);
  }
  (*state)->stored = std::move(stored);
  // Results tagged with the old number are stale from here on: after 4 becomes 5,
  // cache_assertion(4, ...) answers false.
  ++(*state)->generation;
  (*state)->cache.reset();
  co_return std::expected<void, std::string>{};
}

// False means that the generation no longer matches and nothing was changed. Without a generation
// whatever is there is cleared; `dropped`, when given, gets the old session, or nothing when no
// one was signed in.
std::expected<bool, std::string> Account::clear_in_memory(std::optional<std::uint64_t> generation,
                                                          std::optional<Stored>* dropped) {
  auto state = state_.lock();
  if (!state) {
    return fail(kInternalErrorText);
  }
  if (generation && *generation != (*state)->generation) {
    return false;
  }
  if (dropped != nullptr) {
    *dropped = std::move((*state)->stored);
  }
  (*state)->stored.reset();
  ++(*state)->generation;
  (*state)->cache.reset();
  // Under the state's lock, so no refresh of the old session can publish
  // after this.
  link_.send(peer::LinkSignedOut{});
  return true;
}

boost::asio::awaitable<std::expected<void, std::string>> Account::clear_session() {
  auto cleared = co_await clear_stored(std::nullopt, nullptr);
  if (!cleared) {
    co_return std::unexpected(cleared.error());
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::optional<Stored>, std::string>> Account::take_session() {
  std::optional<Stored> dropped;
  auto cleared = co_await clear_stored(std::nullopt, &dropped);
  if (!cleared) {
    co_return std::unexpected(cleared.error());
  }
  co_return dropped;
}

boost::asio::awaitable<std::expected<bool, std::string>> Account::clear_session_if(
    std::uint64_t generation) {
  co_return co_await clear_stored(generation, nullptr);
}

std::expected<bool, std::string> Account::is_current(
    std::optional<std::uint64_t> generation) const {
  auto state = state_.lock();
  if (!state) {
    return fail(kInternalErrorText);
  }
  return !generation || *generation == (*state)->generation;
}

boost::asio::awaitable<std::expected<bool, std::string>> Account::clear_stored(
    std::optional<std::uint64_t> generation, std::optional<Stored>* dropped) {
  runtime::AsyncLock writing = co_await session_write_lock_.lock();
  // Only writers move the generation, and they all hold the writer lock: the
  // session checked here is still the one cleared below.
  auto current = is_current(generation);
  // Checked before the entry is deleted; otherwise a late 401 for an old session would remove the
  // entry of the session that replaced it.
  if (!current || !*current) {
    co_return current;
  }
  // The entry goes first. When it cannot be deleted nothing is signed out:
  // memory, `link` and the server session stay, and a retry repeats it all
  // (a session cleared from memory only would come back at the next start).
  auto deleted = credentials_.credential_delete(kSessionEntry);
  if (!deleted) {
    co_return std::unexpected(deleted.error().message());
  }
  co_return clear_in_memory(generation, dropped);
}

std::expected<std::optional<Stored>, std::string> Account::session_snapshot() const {
  auto snapshot = tagged_snapshot();
  if (!snapshot) {
    return std::unexpected(snapshot.error());
  }
  return std::move(snapshot->stored);
}

std::expected<SessionSnapshot, std::string> Account::tagged_snapshot() const {
  auto state = state_.lock();
  if (!state) {
    return fail(kInternalErrorText);
  }
  return SessionSnapshot{(*state)->stored, (*state)->generation};
}

// A name that cleans down to nothing falls back to the default. Subscribers see the new name only
// with the next publish_ready_if.
std::expected<void, std::string> Account::set_device_name(std::string_view name) {
  std::string cleaned = proto::clean_name(name);
  if (cleaned.empty()) {
    cleaned = default_device_name_;
  }
  auto held = device_name_.lock();
  if (!held) {
    return fail(kInternalErrorText);
  }
  **held = std::move(cleaned);
  return {};
}

std::expected<std::string, std::string> Account::device_name() const {
  auto held = device_name_.lock();
  if (!held) {
    return fail(kInternalErrorText);
  }
  return **held;
}

peer::AccountLinkReceiver Account::subscribe_link() const {
  return link_.subscribe();
}

peer::AccountLink Account::link_value() const {
  return link_.get();
}

std::expected<std::optional<Account::CacheHit>, std::string> Account::reusable_assertion(
    std::uint64_t unix_now) const {
  auto state = state_.lock();
  if (!state) {
    return fail(kInternalErrorText);
  }
  const auto& cache = (*state)->cache;
  // Unsigned and strictly greater: an expiry within the margin (or a clock
  // so far ahead that the sum wraps) is never reused.
  const std::uint64_t limit = unix_now + kAssertionReuseMarginSeconds;
  // With a margin of 60 and the time 1000 the limit is 1060: an expiry of 1060 is refused, 1061 is
  // reused.
  if (cache && limit >= unix_now && cache->expires > limit) {
    return CacheHit{cache->token, (*state)->generation};
  }
  return std::nullopt;
}

std::expected<bool, std::string> Account::cache_assertion(std::uint64_t generation,
                                                          CachedAssertion assertion) {
  auto state = state_.lock();
  if (!state) {
    return fail(kInternalErrorText);
  }
  if ((*state)->generation != generation) {
    return false;
  }
  (*state)->cache = std::move(assertion);
  return true;
}

std::expected<std::optional<CachedAssertion>, std::string> Account::cached_assertion() const {
  auto state = state_.lock();
  if (!state) {
    return fail(kInternalErrorText);
  }
  return (*state)->cache;
}

// The state lock is held through the publish. Released after the check, it would let a sign-out
// send its value first and then be overwritten by an assertion of the ended session.
bool Account::publish_ready_if(std::uint64_t generation, std::string assertion,
                               std::string device_name) {
  auto state = state_.lock();
  if (!state || (*state)->generation != generation) {
    return false;
  }
  return peer::publish_ready(link_, std::move(assertion), std::move(device_name));
}

bool Account::publish_signed_out_if(std::uint64_t generation) {
  auto state = state_.lock();
  if (!state) {
    // Nothing can be known of the session any more: signed out.
    return peer::publish_signed_out(link_);
  }
  if ((*state)->generation != generation) {
    return false;
  }
  return peer::publish_signed_out(link_);
}

// The first call is granted, as no time is held yet. A refused call leaves the held time alone, so
// a stream of rejections cannot push the next refresh further away.
bool Account::begin_forced_refresh(runtime::Clock::time_point now) {
  auto last = last_forced_refresh_.lock();
  if (!last) {
    return false;
  }
  if (**last) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - ***last);
    if (elapsed < kForcedRefreshSpacing) {
      return false;
    }
  }
  **last = now;
  return true;
}

}  // namespace qerno::desktop
