// The signed-in session (`Account`), kept in memory and in the
// credential-store entry "qernomail-session", with the account assertion's
// cache and the link that tells sharing runs how to register. The account
// commands and the refresh that work on it are AccountCommands
// (account_commands.h).
//
//   auto account = Account::restore(credentials, default_device_name());
//   co_await account->save_session(stored);
//
// Sessions carry a generation that every save and clear advances. A request
// made for one session acts on the shared state (clears it after a 401,
// caches or publishes its assertion) only while that session is still the
// stored one, so an answer to an old session never touches a newer one.
// Writers of the session (save, clear) hold one asynchronous lock across the
// credential-store call and the memory update, so memory and the store end
// in agreement when sign-ins and sign-outs overlap; both change memory only
// once the credential store has taken the change.
//
// Threads: `Account` is safe from several threads; its plain locks are held
// only for a copy or a replacement, never across a credential-store call or a
// network request. Every error text is a Turkish text for the user that
// callers pass on unchanged. Tokens and assertions are never logged.
#pragma once

#include "qerno/desktop/credential_store.h"
#include "qerno/desktop/stored_session.h"
#include "qerno/peer/account_link.h"
#include "qerno/runtime/async_mutex.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/poison_lock.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qerno::desktop {

// A cached assertion is reused only while it stays valid for more than this.
inline constexpr std::uint64_t kAssertionReuseMarginSeconds = 14400;
// At most one forced refresh per this long after the relay rejected the
// account binding.
inline constexpr auto kForcedRefreshSpacing = std::chrono::seconds(300);

// The cached account assertion: its text and its `exp` (Unix seconds).
struct CachedAssertion {
  std::string token;
  std::uint64_t expires = 0;
  bool operator==(const CachedAssertion&) const = default;
};

// A copy of the session together with the generation it belongs to.
struct SessionSnapshot {
  std::optional<Stored> stored;
  std::uint64_t generation = 0;
};

// The one record of the signed-in state for the life of the process.
class Account {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Builds the account from the entry "qernomail-session". Never fails: a
  // store that cannot be read is logged as a warning, an unreadable or
  // invalid entry is left in the store and ignored. `link` starts Pending
  // with a restored session, SignedOut otherwise. `default_device_name` is
  // the initial device name and the one an empty name falls back to.
  static std::shared_ptr<Account> restore(CredentialStore& credentials,
                                          std::string default_device_name);

  // For restore only (the key is private).
  Account(Passkey, CredentialStore& credentials, std::optional<Stored> stored,
          std::string default_device_name);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Writes the entry, then replaces the session in memory (a new generation)
  // and empties the cache. A failed write is its text, and memory is left
  // as it was. `link` is not touched.
  boost::asio::awaitable<std::expected<void, std::string>> save_session(Stored stored);

  // Deletes the entry, then drops the session and the cache (a new
  // generation) and stores SignedOut in `link` reported as a change. A
  // failed deletion is its text, and nothing else has changed.
  boost::asio::awaitable<std::expected<void, std::string>> clear_session();

  // clear_session, answering the session it dropped (none when there was
  // none). Taken under the writer lock, so a session stored by a sign-in
  // that finished meanwhile is the one answered, not an older copy.
  boost::asio::awaitable<std::expected<std::optional<Stored>, std::string>> take_session();

  // clear_session, but only while the stored session is still that of
  // `generation`. True when it cleared; false (nothing done) when the session
  // has been replaced or cleared since.
  boost::asio::awaitable<std::expected<bool, std::string>> clear_session_if(
      std::uint64_t generation);

  std::expected<std::optional<Stored>, std::string> session_snapshot() const;
  std::expected<SessionSnapshot, std::string> tagged_snapshot() const;

  // Cleans the name (proto::clean_name); an empty result gives the default
  // device name. Publishes nothing.
  std::expected<void, std::string> set_device_name(std::string_view name);
  std::expected<std::string, std::string> device_name() const;

  // A reader of `link` for a sharing run, and its current value.
  peer::AccountLinkReceiver subscribe_link() const;
  peer::AccountLink link_value() const;

  // The cached assertion's text while it expires after now + the reuse
  // margin, with the current generation. Errors: "iç hata".
  struct CacheHit {
    std::string token;
    std::uint64_t generation = 0;
  };
  std::expected<std::optional<CacheHit>, std::string> reusable_assertion(
      std::uint64_t unix_now) const;
  // Caches `assertion` if `generation` is still current; false otherwise.
  std::expected<bool, std::string> cache_assertion(std::uint64_t generation,
                                                   CachedAssertion assertion);
  std::expected<std::optional<CachedAssertion>, std::string> cached_assertion() const;

  // Publications of the refresh, made only while `generation` is current;
  // whether a change was reported (false also when the generation is old).
  bool publish_ready_if(std::uint64_t generation, std::string assertion, std::string device_name);
  bool publish_signed_out_if(std::uint64_t generation);

  // The lock that lets one assertion refresh run at a time.
  runtime::AsyncMutex& refresh_lock() { return refresh_lock_; }

  // Starts a forced refresh's spacing: true (and records `now`) when no
  // forced refresh was started within kForcedRefreshSpacing before `now`.
  bool begin_forced_refresh(runtime::Clock::time_point now);

 private:
  struct State {
    std::optional<Stored> stored;
    std::uint64_t generation = 0;
    std::optional<CachedAssertion> cache;
  };

  // Whether the session is still that of `generation` (any, for none).
  std::expected<bool, std::string> is_current(std::optional<std::uint64_t> generation) const;
  std::expected<bool, std::string> clear_in_memory(std::optional<std::uint64_t> generation,
                                                   std::optional<Stored>* dropped);
  boost::asio::awaitable<std::expected<bool, std::string>> clear_stored(
      std::optional<std::uint64_t> generation, std::optional<Stored>* dropped);

  CredentialStore& credentials_;
  const std::string default_device_name_;
  // The session, its generation and its cached assertion: one lock, so a
  // generation check and the change it guards are one step.
  mutable runtime::PoisonLock<State> state_;
  mutable runtime::PoisonLock<std::string> device_name_;
  runtime::PoisonLock<std::optional<runtime::Clock::time_point>> last_forced_refresh_;
  // Held by save and clear across the credential-store call and the memory
  // update.
  runtime::AsyncMutex session_write_lock_;
  runtime::AsyncMutex refresh_lock_;
  peer::AccountLinkSender link_;
};

}  // namespace qerno::desktop
