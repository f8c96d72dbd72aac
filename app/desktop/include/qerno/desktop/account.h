// The account side of the backend: the signed-in session (`Account`), kept in
// memory and in the credential-store entry "qernomail-session"; the account
// assertion that binds this device's key to the account, its cache and the
// tasks that refresh it; and the bodies of the account commands (sign-in,
// sign-up, status, sign-out, device name, device list).
//
//   auto account = Account::restore(credentials, default_device_name());
//   AccountContext ctx{account, &transport, &clock, unix_now, data_folder,
//                      is_sharing, spawn};
//   ctx.spawn(periodic_refresh_task(ctx));                     // setup hook
//   auto status = co_await account_sign_in(ctx, base, name, password);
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
// callers pass on unchanged. Tokens, passwords and assertions are never
// logged.
#pragma once

#include "qerno/desktop/account_client.h"
#include "qerno/desktop/account_error.h"
#include "qerno/desktop/credential_store.h"
#include "qerno/desktop/stored_session.h"
#include "qerno/desktop/user_texts.h"
#include "qerno/peer/account_link.h"
#include "qerno/proto/relay_message.h"
#include "qerno/relay/client.h"
#include "qerno/relay/device_signing_key.h"
#include "qerno/runtime/async_mutex.h"
#include "qerno/runtime/clock.h"
#include "qerno/runtime/poison_lock.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qerno::desktop {

// A cached assertion is reused only while it stays valid for more than this.
inline constexpr std::uint64_t kAssertionReuseMarginSeconds = 14400;
inline constexpr auto kRefreshPeriod = std::chrono::seconds(1800);
// At most one forced refresh per this long after the relay rejected the
// account binding.
inline constexpr auto kForcedRefreshSpacing = std::chrono::seconds(300);

// The cached account assertion: its text and its `exp` (Unix seconds).
struct CachedAssertion {
  std::string token;
  std::uint64_t expires = 0;
  bool operator==(const CachedAssertion&) const = default;
};

// The answer of the account commands; absent members are not written.
struct AccountStatus {
  bool signedIn = false;
  std::optional<std::string> address;
  std::optional<std::string> username;
  bool offline = false;  // written only when true
  std::optional<std::string> notice;

  // {signedIn: true, address, username} of a stored session.
  static AccountStatus signed_in(const Stored& stored);
  nlohmann::json to_json() const;
  bool operator==(const AccountStatus&) const = default;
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
  static std::shared_ptr<Account> restore(CredentialBackend& credentials,
                                          std::string default_device_name);

  // For restore only (the key is private).
  Account(Passkey, CredentialBackend& credentials, std::optional<Stored> stored,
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

  CredentialBackend& credentials_;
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

// Lists the account's devices at the relay; the product uses
// relay::list_devices_timed on the context's clock.
using DeviceLister =
    std::function<boost::asio::awaitable<relay::RelayResult<std::vector<proto::RelayDevice>>>(
        std::string relay, const relay::DeviceSigningKey& key, std::string assertion)>;

// What the account operations need of the application around them; copied
// into every task. Everything it points to must outlive the tasks.
struct AccountContext {
  // Declared, so the context is no aggregate and may be passed by value
  // inside a co_await on g++ 12 (docs/gcc12-coroutine-temporaries.md).
  AccountContext() = default;

  std::shared_ptr<Account> account;
  const AccountTransport* transport = nullptr;
  // Monotonic time: the refresh period and the forced-refresh spacing.
  runtime::Clock* clock = nullptr;
  // Wall-clock Unix seconds (0 before 1970), for the assertion's expiry.
  std::function<std::uint64_t()> unix_now;
  // The application data folder, where "device.key" lives.
  std::filesystem::path data_folder;
  // Whether a sharing run is on; empty when the application state is not
  // registered (then: not sharing).
  std::function<bool()> is_sharing;
  // Starts a detached task on the asynchronous runtime.
  std::function<void(boost::asio::awaitable<void>)> spawn;
  // Empty: relay::list_devices_timed on `clock`.
  DeviceLister list_devices;
};

// Wall-clock Unix seconds of the system clock (0 before 1970).
std::uint64_t system_unix_seconds();

// --- commands -------------------------------------------------------------

// The checks (user name, password, base), then POST "/api/app/sessions" with
// the device name, then finish_sign_in.
boost::asio::awaitable<std::expected<AccountStatus, std::string>> account_sign_in(
    AccountContext ctx, std::string base, std::string username, std::string password);

// The acknowledgement first, then the checks, then POST "/api/app/accounts"
// (sent once more with the same bytes when the first cannot reach the
// service), then finish_sign_in.
boost::asio::awaitable<std::expected<AccountStatus, std::string>> account_sign_up(
    AccountContext ctx, std::string base, std::string username, std::string password,
    bool acknowledge);

// Stores the issued session and starts the forced refresh; a failed store
// ends the new session on the server and is the store's text.
boost::asio::awaitable<std::expected<AccountStatus, std::string>> finish_sign_in(
    AccountContext ctx, const AccountClient& client, AccountResult<Issued> outcome);

// Whether the stored session is still accepted by the service; a 401 signs
// out locally and answers the notice; other failures answer `offline`.
boost::asio::awaitable<std::expected<AccountStatus, std::string>> account_status(
    AccountContext ctx);

// Ends the session locally: the entry first, then memory and `link`; a
// failed deletion is the answer and leaves everything signed in, so a retry
// repeats the whole sign-out. Then ends it on the server (a failure there
// is only logged).
boost::asio::awaitable<std::expected<void, std::string>> account_sign_out(AccountContext ctx);

// Stores the device name; when `sharing` (as the command found the sharing
// run when it was called), refreshes the assertion (not forced) before
// answering, so a running relay service registers again under the new name.
boost::asio::awaitable<std::expected<void, std::string>> set_device_name(AccountContext ctx,
                                                                         std::string name,
                                                                         bool sharing);

// The account's devices as the page shows them (device_view each), or a
// text. One retry with a forced assertion after AccountRejected.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> account_devices(
    AccountContext ctx, std::string relay);

nlohmann::json device_view(const proto::RelayDevice& device);
// A relay failure while listing the account's devices or refreshing its
// binding (a connection to a host maps them with connect_relay_error_text).
std::string devices_relay_error_text(const relay::RelayError& error);

// --- the assertion ----------------------------------------------------------

// The assertion for this device: the cached one while it stays valid long
// enough (unless `force`), else a new one from the service, then cached.
boost::asio::awaitable<std::expected<std::string, std::string>> obtain_assertion(AccountContext ctx,
                                                                                 bool force);

// One refresh under the refresh lock: SignedOut without a session, Ready with
// the assertion and device name on success, nothing on failure (logged).
boost::asio::awaitable<void> refresh_assertion(AccountContext ctx, bool force);

// Every kRefreshPeriod from now (the first tick at once): a refresh while
// sharing. Never ends.
boost::asio::awaitable<void> periodic_refresh_task(AccountContext ctx);
boost::asio::awaitable<void> share_refresh_task(AccountContext ctx);
boost::asio::awaitable<void> sign_in_refresh_task(AccountContext ctx);
boost::asio::awaitable<void> rejection_refresh_task(AccountContext ctx);

// The relay rejected the account binding: starts rejection_refresh_task
// unless one was started within kForcedRefreshSpacing. Returns at once.
void on_account_rejected(const AccountContext& ctx);

}  // namespace qerno::desktop
