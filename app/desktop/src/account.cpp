#include "qerno/desktop/account.h"

#include "qerno/desktop/account_rules.h"
#include "qerno/desktop/account_settings.h"
#include "qerno/desktop/device_key.h"
#include "qerno/desktop/saved_computer_edits.h"
#include "qerno/desktop/user_texts.h"
#include "qerno/proto/names.h"
#include "qerno/runtime/interval.h"
#include "qerno/runtime/log.h"

#include <utility>
#include <variant>

namespace qerno::desktop {
namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "qerno_remote::signin";
constexpr std::string_view kNotRefreshedPrefix = "account assertion not refreshed: ";
constexpr std::string_view kServerSignOutFailedPrefix = "server-side sign-out failed: ";
constexpr std::uint16_t kUnauthorized = 401;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::shared_ptr<spdlog::logger> signin_log() {
  return runtime::logger(kLogTarget);
}

// What obtain_assertion found, with the generation of the session it is for.
struct Obtained {
  std::string assertion;
  std::uint64_t generation = 0;
};

boost::asio::awaitable<std::expected<Obtained, std::string>> obtain_tagged(AccountContext ctx,
                                                                           bool force) {
  Account& account = *ctx.account;
  if (!force) {
    auto hit = account.reusable_assertion(ctx.unix_now());
    if (!hit) {
      co_return std::unexpected(hit.error());
    }
    if (*hit) {
      co_return Obtained{std::move((*hit)->token), (*hit)->generation};
    }
  }
  auto snapshot = account.tagged_snapshot();
  if (!snapshot) {
    co_return std::unexpected(snapshot.error());
  }
  if (!snapshot->stored) {
    co_return fail(kSignInFirstText);
  }
  const Stored& stored = *snapshot->stored;
  const std::uint64_t generation = snapshot->generation;
  auto key = load_device_key(ctx.data_folder);
  if (!key) {
    co_return std::unexpected(key.error());
  }
  auto client = AccountClient::create(stored.base, *ctx.transport);
  if (!client) {
    co_return std::unexpected(client.error());
  }
  const proto::DevicePublicKey public_key = key->public_key();
  auto answer = co_await issue_assertion(*client, stored.token, public_key);
  if (!answer) {
    const AccountError& error = answer.error();
    if (error.kind() == AccountError::Kind::Status && error.status_code() == kUnauthorized) {
      auto cleared = co_await account.clear_session_if(generation);
      if (!cleared) {
        co_return std::unexpected(cleared.error());
      }
    }
    co_return std::unexpected(account_error_text(error));
  }
  auto cached =
      account.cache_assertion(generation, CachedAssertion{answer->token, answer->expires});
  if (!cached) {
    co_return std::unexpected(cached.error());
  }
  if (!*cached) {
    // Signed out or signed in anew while the request ran: this assertion
    // belongs to a session that is gone.
    co_return fail(kSignInFirstText);
  }
  co_return Obtained{std::move(answer->token), generation};
}

boost::asio::awaitable<relay::RelayResult<std::vector<proto::RelayDevice>>> list_with(
    const AccountContext& ctx, std::string relay_address, const relay::DeviceSigningKey& key,
    std::string assertion) {
  if (ctx.list_devices) {
    co_return co_await ctx.list_devices(std::move(relay_address), key, std::move(assertion));
  }
  co_return co_await relay::list_devices_timed(std::move(relay_address), key, std::move(assertion),
                                               *ctx.clock);
}

// Overwrites a secret text however the scope that holds it ends.
class WipedAtExit {
 public:
  explicit WipedAtExit(std::string& text) : text_(text) {}
  WipedAtExit(const WipedAtExit&) = delete;
  WipedAtExit& operator=(const WipedAtExit&) = delete;
  ~WipedAtExit() { wipe_secret(text_); }

 private:
  std::string& text_;
};

// The user's input of sign-in and sign-up, checked in this order: the user
// name (normalised), the password, the base address.
struct CheckedInput {
  std::string username;
  AccountClient client;
};
std::expected<CheckedInput, std::string> check_input(const AccountContext& ctx,
                                                     std::string_view base,
                                                     std::string_view username,
                                                     std::string_view password) {
  auto name = normalize_username(username);
  if (!name) {
    return std::unexpected(name.error());
  }
  if (auto checked = check_account_password(password); !checked) {
    return std::unexpected(checked.error());
  }
  auto client = AccountClient::create(base, *ctx.transport);
  if (!client) {
    return std::unexpected(client.error());
  }
  return CheckedInput{std::move(*name), std::move(*client)};
}

bool is_account_rejected(const relay::RelayError& error) {
  const auto* refused = error.get_if<relay::RelayError::Refused>();
  return refused != nullptr && refused->reason == proto::RefusalReason::AccountRejected;
}

}  // namespace

// --- AccountStatus ----------------------------------------------------------

AccountStatus AccountStatus::signed_in(const Stored& stored) {
  AccountStatus status;
  status.signedIn = true;
  status.address = account_address(stored.username);
  status.username = stored.username;
  return status;
}

json AccountStatus::to_json() const {
  json out = json::object();
  out["signedIn"] = signedIn;
  if (address) {
    out["address"] = *address;
  }
  if (username) {
    out["username"] = *username;
  }
  if (offline) {
    out["offline"] = true;
  }
  if (notice) {
    out["notice"] = *notice;
  }
  return out;
}

// --- Account ----------------------------------------------------------------

Account::Account(Passkey, CredentialBackend& credentials, std::optional<Stored> stored,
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

std::shared_ptr<Account> Account::restore(CredentialBackend& credentials,
                                          std::string default_device_name) {
  std::optional<Stored> session;
  auto entry = credential_read(credentials, kSessionEntry);
  if (!entry) {
    signin_log()->warn("{}", entry.error().message());
  } else if (*entry) {
    auto parsed = parse_stored(**entry);
    wipe_secret(**entry);
    if (parsed && is_usable_stored(*parsed)) {
      session = std::move(parsed);
    }
  }
  return std::make_shared<Account>(Passkey{}, credentials, std::move(session),
                                   std::move(default_device_name));
}

boost::asio::awaitable<std::expected<void, std::string>> Account::save_session(Stored stored) {
  runtime::AsyncLock writing = co_await session_write_lock_.lock();
  std::string text = encode_stored(stored);
  auto written = credential_write(credentials_, kSessionEntry, text);
  wipe_secret(text);
  if (!written) {
    co_return std::unexpected(written.error().message());
  }
  auto state = state_.lock();
  if (!state) {
    co_return fail(kInternalErrorText);
  }
  (*state)->stored = std::move(stored);
  ++(*state)->generation;
  (*state)->cache.reset();
  co_return std::expected<void, std::string>{};
}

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
  if (!current || !*current) {
    co_return current;
  }
  // The entry goes first. When it cannot be deleted nothing is signed out:
  // memory, `link` and the server session stay, and a retry repeats it all
  // (a session cleared from memory only would come back at the next start).
  auto deleted = credential_delete(credentials_, kSessionEntry);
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

std::uint64_t system_unix_seconds() {
  return unix_seconds(std::chrono::system_clock::now());
}

// --- commands -------------------------------------------------------------

boost::asio::awaitable<std::expected<AccountStatus, std::string>> account_sign_in(
    AccountContext ctx, std::string base, std::string username, std::string password) {
  const WipedAtExit wiped(password);
  auto checked = check_input(ctx, base, username, password);
  if (!checked) {
    co_return std::unexpected(checked.error());
  }
  auto& [name, client] = *checked;
  auto device = ctx.account->device_name();
  if (!device) {
    co_return std::unexpected(device.error());
  }
  json body = sign_in_body(name, password, *device);
  wipe_secret(password);
  auto outcome = co_await sign_in(client, std::move(body));
  co_return co_await finish_sign_in(std::move(ctx), client, std::move(outcome));
}

boost::asio::awaitable<std::expected<AccountStatus, std::string>> account_sign_up(
    AccountContext ctx, std::string base, std::string username, std::string password,
    bool acknowledge) {
  const WipedAtExit wiped(password);
  if (!acknowledge) {
    co_return fail(kAcknowledgeText);
  }
  auto checked = check_input(ctx, base, username, password);
  if (!checked) {
    co_return std::unexpected(checked.error());
  }
  auto& [name, client] = *checked;
  const auto request_id = new_request_id();
  if (!request_id) {
    // Without an id a resend could create a second account: send nothing.
    co_return fail(kClientPrepareFailedText);
  }
  const json body = sign_up_body(name, password, *request_id);
  wipe_secret(password);
  json first_body = body;
  auto outcome = co_await sign_up(client, std::move(first_body));
  if (!outcome && outcome.error().kind() == AccountError::Kind::Unreachable) {
    json second_body = body;
    outcome = co_await sign_up(client, std::move(second_body));
  }
  co_return co_await finish_sign_in(std::move(ctx), client, std::move(outcome));
}

boost::asio::awaitable<std::expected<AccountStatus, std::string>> finish_sign_in(
    AccountContext ctx, const AccountClient& client, AccountResult<Issued> outcome) {
  if (!outcome) {
    co_return std::unexpected(account_error_text(outcome.error()));
  }
  Stored stored(kStoredVersion, client.base(), outcome->account.username, outcome->token);
  wipe_secret(outcome->token);
  Stored to_save = stored;
  auto saved = co_await ctx.account->save_session(std::move(to_save));
  if (!saved) {
    // The new session must not stay open on the server unseen.
    [[maybe_unused]] auto ended = co_await client.end_session(stored.token);
    co_return std::unexpected(saved.error());
  }
  ctx.spawn(sign_in_refresh_task(ctx));
  co_return AccountStatus::signed_in(stored);
}

boost::asio::awaitable<std::expected<AccountStatus, std::string>> account_status(
    AccountContext ctx) {
  Account& account = *ctx.account;
  auto snapshot = account.tagged_snapshot();
  if (!snapshot) {
    co_return std::unexpected(snapshot.error());
  }
  if (!snapshot->stored) {
    co_return AccountStatus{};
  }
  const Stored& stored = *snapshot->stored;
  auto client = AccountClient::create(stored.base, *ctx.transport);
  if (!client) {
    co_return std::unexpected(client.error());
  }
  auto checked = co_await check_session(*client, stored.token);
  if (checked) {
    co_return AccountStatus::signed_in(stored);
  }
  const AccountError& error = checked.error();
  if (error.kind() == AccountError::Kind::Status && error.status_code() == kUnauthorized) {
    auto cleared = co_await account.clear_session_if(snapshot->generation);
    if (!cleared) {
      co_return std::unexpected(cleared.error());
    }
    if (*cleared) {
      AccountStatus status;
      status.notice = account_error_text(error);
      co_return status;
    }
    // The 401 was for a session that has been replaced or ended since:
    // answer for the one stored now.
    auto current = account.session_snapshot();
    if (!current) {
      co_return std::unexpected(current.error());
    }
    co_return *current ? AccountStatus::signed_in(**current) : AccountStatus{};
  }
  AccountStatus status = AccountStatus::signed_in(stored);
  status.offline = true;
  co_return status;
}

boost::asio::awaitable<std::expected<void, std::string>> account_sign_out(AccountContext ctx) {
  // A poisoned session lock rejects here, before anything is changed.
  if (auto snapshot = ctx.account->session_snapshot(); !snapshot) {
    co_return std::unexpected(snapshot.error());
  }
  // The session to end on the server is the one cleared here: a sign-in
  // that finished while this waited for the writer lock is ended too.
  auto cleared = co_await ctx.account->take_session();
  if (!cleared) {
    co_return std::unexpected(cleared.error());
  }
  if (*cleared) {
    const Stored& stored = **cleared;
    auto client = AccountClient::create(stored.base, *ctx.transport);
    if (client) {
      auto ended = co_await client->end_session(stored.token);
      if (!ended) {
        signin_log()->info("{}{}", kServerSignOutFailedPrefix, account_error_text(ended.error()));
      }
    }
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> set_device_name(AccountContext ctx,
                                                                         std::string name,
                                                                         bool sharing) {
  if (auto stored = ctx.account->set_device_name(name); !stored) {
    co_return std::unexpected(stored.error());
  }
  if (sharing) {
    co_await refresh_assertion(ctx, false);
  }
  co_return std::expected<void, std::string>{};
}

json device_view(const proto::RelayDevice& device) {
  return json{{"id", device.id},
              {"display", proto::display_host_id(device.id)},
              {"name", device.name},
              {"online", device.online}};
}

std::string devices_relay_error_text(const relay::RelayError& error) {
  if (error.is<relay::RelayError::Unreachable>() || error.is<relay::RelayError::Closed>() ||
      error.is<relay::RelayError::Timeout>()) {
    return std::string(kRelayUnreachableText);
  }
  if (const auto* refused = error.get_if<relay::RelayError::Refused>()) {
    switch (refused->reason) {
      case proto::RefusalReason::Protocol:
        return std::string(kRelayOldText);
      case proto::RefusalReason::RateLimited:
        return std::string(kRelayRateLimitedText);
      case proto::RefusalReason::AccountRejected:
        return std::string(kRelayAccountRejectedText);
      case proto::RefusalReason::AccountsDisabled:
        return std::string(kRelayAccountsDisabledText);
      case proto::RefusalReason::Offline:
      case proto::RefusalReason::BadToken:
      case proto::RefusalReason::BadProof:
      case proto::RefusalReason::Unavailable:
        break;
    }
  }
  return std::string(kRelayUnexpectedText);
}

boost::asio::awaitable<std::expected<json, std::string>> account_devices(AccountContext ctx,
                                                                         std::string relay) {
  auto key = load_device_key(ctx.data_folder);
  if (!key) {
    co_return std::unexpected(key.error());
  }
  auto assertion = co_await obtain_assertion(ctx, false);
  if (!assertion) {
    co_return std::unexpected(assertion.error());
  }
  auto listed = co_await list_with(ctx, relay, *key, std::move(*assertion));
  if (!listed && is_account_rejected(listed.error())) {
    auto fresh = co_await obtain_assertion(ctx, true);
    if (!fresh) {
      co_return std::unexpected(fresh.error());
    }
    listed = co_await list_with(ctx, relay, *key, std::move(*fresh));
  }
  if (!listed) {
    co_return std::unexpected(devices_relay_error_text(listed.error()));
  }
  json views = json::array();
  for (const auto& device : *listed) {
    views.push_back(device_view(device));
  }
  co_return views;
}

// --- the assertion ----------------------------------------------------------

boost::asio::awaitable<std::expected<std::string, std::string>> obtain_assertion(AccountContext ctx,
                                                                                 bool force) {
  auto obtained = co_await obtain_tagged(std::move(ctx), force);
  if (!obtained) {
    co_return std::unexpected(obtained.error());
  }
  co_return std::move(obtained->assertion);
}

boost::asio::awaitable<void> refresh_assertion(AccountContext ctx, bool force) {
  Account& account = *ctx.account;
  runtime::AsyncLock refreshing = co_await account.refresh_lock().lock();
  auto snapshot = account.tagged_snapshot();
  if (!snapshot || !snapshot->stored) {
    account.publish_signed_out_if(snapshot ? snapshot->generation : 0);
    co_return;
  }
  auto obtained = co_await obtain_tagged(ctx, force);
  if (!obtained) {
    signin_log()->info("{}{}", kNotRefreshedPrefix, obtained.error());
    co_return;
  }
  auto name = account.device_name();
  account.publish_ready_if(obtained->generation, std::move(obtained->assertion),
                           name ? std::move(*name) : std::string());
}

boost::asio::awaitable<void> periodic_refresh_task(AccountContext ctx) {
  runtime::Interval ticks(*ctx.clock, kRefreshPeriod, runtime::MissedTicks::Skip);
  for (;;) {
    co_await ticks.tick();
    if (ctx.is_sharing && ctx.is_sharing()) {
      co_await refresh_assertion(ctx, false);
    }
  }
}

boost::asio::awaitable<void> share_refresh_task(AccountContext ctx) {
  co_await refresh_assertion(std::move(ctx), false);
}

boost::asio::awaitable<void> sign_in_refresh_task(AccountContext ctx) {
  co_await refresh_assertion(std::move(ctx), true);
}

boost::asio::awaitable<void> rejection_refresh_task(AccountContext ctx) {
  co_await refresh_assertion(std::move(ctx), true);
}

void on_account_rejected(const AccountContext& ctx) {
  if (ctx.account->begin_forced_refresh(ctx.clock->now())) {
    ctx.spawn(rejection_refresh_task(ctx));
  }
}

}  // namespace qerno::desktop
