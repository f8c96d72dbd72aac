/*
 * Carries out the account commands: signing in, up and out, asking for the status, renaming the
 * device, listing the account's devices and keeping the assertion fresh. Commands that use a
 * session take it from Account with its generation, talk to the service through an AccountClient,
 * and hand results back under that generation, so an answer for an ended session is not kept.
 * obtain_tagged is where assertions are fetched, for devices() and refresh_assertion() alike; only
 * the latter publishes them on the link. Refreshes wait for each other on the account's refresh
 * lock.
 */
#include "qerno/desktop/account_commands.h"

#include "qerno/desktop/account_rules.h"
#include "qerno/desktop/account_settings.h"
#include "qerno/desktop/device_key.h"
#include "qerno/desktop/saved_computer_edits.h"
#include "qerno/desktop/user_texts.h"
#include "qerno/proto/names.h"
#include "qerno/runtime/interval.h"
#include "qerno/runtime/log.h"

#include <utility>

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

// Overwrites a secret text however the scope that holds it ends.
class WipedAtExit {
 public:
  // Keeps a reference, so the string must outlive the object. In the coroutines below it is a
  // local that guards a parameter, and locals are destroyed before parameters.
  explicit WipedAtExit(std::string& text) : text_(text) {}
  WipedAtExit(const WipedAtExit&) = delete;
  WipedAtExit& operator=(const WipedAtExit&) = delete;
  ~WipedAtExit() { wipe_secret(text_); }

 private:
  std::string& text_;
};

// Picks out the one refusal after which devices() tries again with a new assertion.
bool is_account_rejected(const relay::RelayError& error) {
  const auto* refused = error.get_if<relay::RelayError::Refused>();
  return refused != nullptr && refused->reason == proto::RefusalReason::AccountRejected;
}

// The refresh as a task of its own: it holds the commands while it runs.
boost::asio::awaitable<void> refresh_task(std::shared_ptr<AccountCommands> commands, bool force) {
  // The shared_ptr is a by-value parameter and so lives in the coroutine's frame. The member
  // coroutine spawned directly would hold nothing but a bare `this`.
  co_await commands->refresh_assertion(force);
}

boost::asio::awaitable<void> periodic_refresh_task(std::shared_ptr<AccountCommands> commands,
                                                   runtime::Clock& clock,
                                                   std::function<bool()> is_sharing) {
  runtime::Interval ticks(clock, kRefreshPeriod, runtime::MissedTicks::Skip);
  // Has no end of its own and holds the commands all the while, so they live as long as this task
  // does.
  for (;;) {
    co_await ticks.tick();
    // An empty function counts as not sharing. The refresh is not forced: while the cached
    // assertion lasts it is published again without a request.
    if (is_sharing && is_sharing()) {
      co_await commands->refresh_assertion(false);
    }
  }
}

}  // namespace

// The user's input of sign-in and sign-up, checked in this order: the user
// name (normalised), the password, the base address.
struct AccountCommands::CheckedInput {
  std::string username;
  AccountClient client;
};

// `list_devices` stays empty, which makes list_with ask the relay itself. The spawn function
// captures the runtime by reference, so the runtime must outlive the environment.
AccountEnvironment account_environment(runtime::Runtime& runtime, runtime::Clock& clock,
                                       std::filesystem::path data_folder) {
  return AccountEnvironment{
      .transport = AccountTransport{clock, runtime.blocking()},
      .clock = clock,
      .unix_now = system_unix_seconds,
      .data_folder = std::move(data_folder),
      .spawn = [&runtime](boost::asio::awaitable<void> task) { runtime.spawn(std::move(task)); },
      .list_devices = {},
  };
}

// Wall-clock time, because reusable_assertion compares it with an assertion's expiry. The spacing
// of forced refreshes uses the runtime clock instead.
std::uint64_t system_unix_seconds() {
  return unix_seconds(std::chrono::system_clock::now());
}

AccountCommands::AccountCommands(std::shared_ptr<Account> account, AccountEnvironment environment)
    : account_(std::move(account)), environment_(std::move(environment)) {}

std::expected<void, std::string> AccountCommands::set_device_name(std::string_view name) {
  return account_->set_device_name(name);
}

// Each call starts another endless task, so one call is enough. The object must already be owned
// by a shared_ptr, or shared_from_this throws.
void AccountCommands::start_periodic_refresh(std::function<bool()> sharing) {
  environment_.spawn(
      periodic_refresh_task(shared_from_this(), environment_.clock, std::move(sharing)));
}

void AccountCommands::sharing_started() {
  spawn_refresh(false);
}

// Forced, because the cached assertion may be the one just refused and would be handed out again
// until it nears its expiry. begin_forced_refresh keeps repeated refusals from causing a request
// each.
void AccountCommands::account_rejected() {
  if (account_->begin_forced_refresh(environment_.clock.now())) {
    spawn_refresh(true);
  }
}

peer::AccountLinkReceiver AccountCommands::subscribe_link() const {
  return account_->subscribe_link();
}

void AccountCommands::spawn_refresh(bool force) {
  environment_.spawn(refresh_task(shared_from_this(), force));
}

// --- commands -------------------------------------------------------------

boost::asio::awaitable<std::expected<AccountStatus, std::string>> AccountCommands::sign_in(
    std::string base, std::string username, std::string password) {
  const WipedAtExit wiped(password);
  auto checked = check_input(base, username, password);
  if (!checked) {
    co_return std::unexpected(checked.error());
  }
  // Both names refer into `checked`, which stays in the coroutine's frame, so `client` remains
  // valid across the waits below.
  auto& [name, client] = *checked;
  auto device = account_->device_name();
  if (!device) {
    co_return std::unexpected(device.error());
  }
  json body = sign_in_body(name, password, *device);
  // Wiped before the network wait; the guard above alone would keep the text until the command
  // ends.
  wipe_secret(password);
  // Qualified because the plain name would find this member function instead of the client call.
  auto outcome = co_await desktop::sign_in(client, std::move(body));
  co_return co_await finish_sign_in(client, std::move(outcome));
}

boost::asio::awaitable<std::expected<AccountStatus, std::string>> AccountCommands::sign_up(
    std::string base, std::string username, std::string password, bool acknowledge) {
  const WipedAtExit wiped(password);
  // Comes first, so a missing acknowledgement is reported even when the input is wrong too.
  if (!acknowledge) {
    co_return fail(kAcknowledgeText);
  }
  auto checked = check_input(base, username, password);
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
  auto outcome = co_await desktop::sign_up(client, std::move(first_body));
  // Unreachable leaves open whether the account was created and only the answer was lost. One
  // resend follows, with the same body and so the same request id. Other errors are final.
  if (!outcome && outcome.error().kind() == AccountError::Kind::Unreachable) {
    json second_body = body;
    outcome = co_await desktop::sign_up(client, std::move(second_body));
  }
  co_return co_await finish_sign_in(client, std::move(outcome));
}

// The common end of sign-in and sign-up. A session counts only once it is saved, so the order is
// save, refresh, answer. The stored user name is the one the service returned, not the one typed,
// and the base is the client's origin.
boost::asio::awaitable<std::expected<AccountStatus, std::string>> AccountCommands::finish_sign_in(
    const AccountClient& client, AccountResult<Issued> outcome) {
  if (!outcome) {
    co_return std::unexpected(account_error_text(outcome.error()));
  }
  Stored stored(kStoredVersion, client.base(), outcome->account.username, outcome->token);
  wipe_secret(outcome->token);
  // save_session consumes its argument, but the token is still needed to end the session when
  // saving fails, and the record for the answer.
  Stored to_save = stored;
  auto saved = co_await account_->save_session(std::move(to_save));
  if (!saved) {
    // The new session must not stay open on the server unseen.
    [[maybe_unused]] auto ended = co_await client.end_session(stored.token);
    co_return std::unexpected(saved.error());
  }
  // A task of its own, so the command answers without waiting for the assertion. Subscribers learn
  // of it through the link.
  spawn_refresh(true);
  co_return AccountStatus::signed_in(stored);
}

// The first failure is the one reported. All of this is local: making the client sends nothing, so
// bad input costs no request.
std::expected<AccountCommands::CheckedInput, std::string> AccountCommands::check_input(
    std::string_view base, std::string_view username, std::string_view password) const {
  auto name = normalize_username(username);
  if (!name) {
    return std::unexpected(name.error());
  }
  if (auto checked = check_account_password(password); !checked) {
    return std::unexpected(checked.error());
  }
  auto client = AccountClient::create(base, environment_.transport);
  if (!client) {
    return std::unexpected(client.error());
  }
  return CheckedInput{std::move(*name), std::move(*client)};
}

// Asks the service whether the stored session still holds. Only a 401 ends it; after any other
// failure, such as a lost connection or a 500, the user stays signed in and the answer is marked
// offline.
boost::asio::awaitable<std::expected<AccountStatus, std::string>> AccountCommands::status() {
  Account& account = *account_;
  auto snapshot = account.tagged_snapshot();
  if (!snapshot) {
    co_return std::unexpected(snapshot.error());
  }
  if (!snapshot->stored) {
    co_return AccountStatus{};
  }
  const Stored& stored = *snapshot->stored;
  auto client = AccountClient::create(stored.base, environment_.transport);
  if (!client) {
    co_return std::unexpected(client.error());
  }
  auto checked = co_await check_session(*client, stored.token);
  if (checked) {
    co_return AccountStatus::signed_in(stored);
  }
  const AccountError& error = checked.error();
  if (error.kind() == AccountError::Kind::Status && error.status_code() == kUnauthorized) {
    // If the snapshot had generation 7 and a new sign-in made it 8 during the request, this
    // answers false and the new session stays.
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

// What happens locally decides the result. Once the session is cleared here, a failure to end it
// on the server is only logged. With no session stored the command succeeds without a request.
boost::asio::awaitable<std::expected<void, std::string>> AccountCommands::sign_out() {
  // A poisoned session lock rejects here, before anything is changed.
  if (auto snapshot = account_->session_snapshot(); !snapshot) {
    co_return std::unexpected(snapshot.error());
  }
  // The session to end on the server is the one cleared here: a sign-in
  // that finished while this waited for the writer lock is ended too.
  auto cleared = co_await account_->take_session();
  if (!cleared) {
    co_return std::unexpected(cleared.error());
  }
  if (*cleared) {
    const Stored& stored = **cleared;
    auto client = AccountClient::create(stored.base, environment_.transport);
    if (client) {
      auto ended = co_await client->end_session(stored.token);
      if (!ended) {
        signin_log()->info("{}{}", kServerSignOutFailedPrefix, account_error_text(ended.error()));
      }
    }
  }
  co_return std::expected<void, std::string>{};
}

// The refresh carries the new name to the link, since refresh_assertion publishes the name it
// finds at that moment. When not sharing, the name is just kept. A refresh that fails is logged
// there and does not fail the rename.
boost::asio::awaitable<std::expected<void, std::string>> AccountCommands::update_device_name(
    std::string name, bool sharing) {
  if (auto stored = account_->set_device_name(name); !stored) {
    co_return std::unexpected(stored.error());
  }
  if (sharing) {
    co_await refresh_assertion(false);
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
    // Has no default label, so a compiler can point out a reason that is added later and not
    // handled here.
    switch (refused->reason) {
      case proto::RefusalReason::Protocol:
        return std::string(kRelayOldText);
      case proto::RefusalReason::RateLimited:
        return std::string(kRelayRateLimitedText);
      case proto::RefusalReason::AccountRejected:
        return std::string(kRelayAccountRejectedText);
      case proto::RefusalReason::AccountsDisabled:
        return std::string(kRelayAccountsDisabledText);
      // These reasons share the general text at the end with the error kinds not named above.
      case proto::RefusalReason::Offline:
      case proto::RefusalReason::BadToken:
      case proto::RefusalReason::BadProof:
      case proto::RefusalReason::Unavailable:
        break;
    }
  }
  return std::string(kRelayUnexpectedText);
}

boost::asio::awaitable<relay::RelayResult<std::vector<proto::RelayDevice>>>
AccountCommands::list_with(std::string relay_address, const relay::DeviceSigningKey& key,
                           std::string assertion) const {
  // A list function set in the environment takes the place of the relay call. `key` is a reference
  // held across the wait; devices() keeps the key in its own frame for that time.
  if (environment_.list_devices) {
    co_return co_await environment_.list_devices(std::move(relay_address), key,
                                                 std::move(assertion));
  }
  co_return co_await relay::list_devices_timed(std::move(relay_address), key, std::move(assertion),
                                               environment_.clock);
}

boost::asio::awaitable<std::expected<json, std::string>> AccountCommands::devices(
    std::string relay) {
  // Loaded before the assertion is fetched, so a key that cannot be loaded ends the command
  // without any request.
  auto key = load_device_key(environment_.data_folder);
  if (!key) {
    co_return std::unexpected(key.error());
  }
  auto assertion = co_await obtain_assertion(false);
  if (!assertion) {
    co_return std::unexpected(assertion.error());
  }
  auto listed = co_await list_with(relay, *key, std::move(*assertion));
  // The relay can refuse an assertion that has not expired by the local clock. A forced fetch
  // passes over the cache, and the list is asked for once more; a second refusal becomes the error
  // text. This path does not go through begin_forced_refresh.
  if (!listed && is_account_rejected(listed.error())) {
    auto fresh = co_await obtain_assertion(true);
    if (!fresh) {
      co_return std::unexpected(fresh.error());
    }
    listed = co_await list_with(relay, *key, std::move(*fresh));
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

boost::asio::awaitable<std::expected<AccountCommands::Obtained, std::string>>
AccountCommands::obtain_tagged(bool force) {
  // Unless forced, a cached assertion is returned with the generation read under the same lock.
  // Otherwise the session token and the device's public key are exchanged for a new one, which is
  // cached and returned only if the session is still the same. Nothing is published here.
  Account& account = *account_;
  if (!force) {
    auto hit = account.reusable_assertion(environment_.unix_now());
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
  // The number from before the request; both the clearing and the caching below are judged by it.
  const std::uint64_t generation = snapshot->generation;
  auto key = load_device_key(environment_.data_folder);
  if (!key) {
    co_return std::unexpected(key.error());
  }
  auto client = AccountClient::create(stored.base, environment_.transport);
  if (!client) {
    co_return std::unexpected(client.error());
  }
  const proto::DevicePublicKey public_key = key->public_key();
  auto answer = co_await issue_assertion(*client, stored.token, public_key);
  if (!answer) {
    const AccountError& error = answer.error();
    // The service no longer accepts the session, so it is cleared, but only if it is still the one
    // that was used. The caller gets the text of the 401 in either case.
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

// For callers that use the assertion at once and publish nothing, so the generation is not needed.
boost::asio::awaitable<std::expected<std::string, std::string>> AccountCommands::obtain_assertion(
    bool force) {
  auto obtained = co_await obtain_tagged(force);
  if (!obtained) {
    co_return std::unexpected(obtained.error());
  }
  co_return std::move(obtained->assertion);
}

boost::asio::awaitable<void> AccountCommands::refresh_assertion(bool force) {
  Account& account = *account_;
  // Refreshes queue here. An unforced one that had to wait then finds the assertion its
  // predecessor cached and publishes it without a second request; a forced one asks again.
  runtime::AsyncLock refreshing = co_await account.refresh_lock().lock();
  auto snapshot = account.tagged_snapshot();
  if (!snapshot || !snapshot->stored) {
    // The 0 stands for a failed snapshot. If the state cannot be locked there either,
    // publish_signed_out_if publishes before it looks at the number.
    account.publish_signed_out_if(snapshot ? snapshot->generation : 0);
    co_return;
  }
  auto obtained = co_await obtain_tagged(force);
  // The link keeps its value after a failure, except when a 401 cleared the session: clearing has
  // then already sent signed out.
  if (!obtained) {
    signin_log()->info("{}{}", kNotRefreshedPrefix, obtained.error());
    co_return;
  }
  // Read after the request, so a rename made meanwhile is included. If the name cannot be read,
  // the assertion is still published, with an empty name.
  auto name = account.device_name();
  // The generation comes from `obtained`, not from the snapshot above: a sign-in between the two
  // would make them differ, and the assertion belongs to the later one.
  account.publish_ready_if(obtained->generation, std::move(obtained->assertion),
                           name ? std::move(*name) : std::string());
}

}  // namespace qerno::desktop
