// The client through which every account operation reaches the account
// service over HTTPS. A client is bound to one origin, made for one operation
// and dropped at its end; it keeps no signed-in state (the token is passed to
// each call).
//
//   AccountTransport transport{clock, runtime.blocking()};
//   auto client = AccountClient::create(base, transport);   // or a Turkish text
//   auto issued = co_await sign_in(*client, sign_in_body(name, password, device));
//
// Requests run libcurl (HTTP/1.1, peer and host verified, no redirects, 10 s
// to connect) on a thread of the blocking pool; the awaiting task waits at
// most 20 s on the transport's clock for the whole reply. When the limit
// passes or the awaiting task is cancelled, the transfer is told to stop and
// its outcome is dropped. Several clients and requests may run at once from
// any threads; one client's calls may overlap. A client must outlive the
// requests made through it.
#pragma once

#include "qerno/desktop/account_error.h"
#include "qerno/desktop/account_messages.h"
#include "qerno/desktop/user_texts.h"
#include "qerno/runtime/blocking_pool.h"
#include "qerno/runtime/clock.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qerno::desktop {

inline constexpr auto kAccountConnectLimit = std::chrono::seconds(10);
inline constexpr auto kAccountRequestLimit = std::chrono::seconds(20);
inline constexpr std::string_view kAccountUserAgent = "qerno-remote/0.1.0";

// What the clients of a process share: the clock that bounds each request and
// the pool that runs the transfers. Both must outlive every request.
struct AccountTransport {
  runtime::Clock& clock;
  runtime::BlockingPool& pool;
  // A PEM file of the only certificate authorities to trust, for tests with a
  // test authority. Empty (always so in the product): the system's.
  std::string test_ca_file{};
};

enum class HttpMethod : std::uint8_t { Get, Post, Delete };

template <typename T>
using AccountResult = std::expected<T, AccountError>;

class AccountClient {
 public:
  // Checks and normalises `base` (account_base) and prepares the HTTPS client;
  // the TLS layer's process-wide set-up runs once, before the first client.
  // Errors are the Turkish texts for the user. No network work.
  static std::expected<AccountClient, std::string> create(std::string_view base,
                                                          const AccountTransport& transport);

  // The origin requests go to, without a trailing slash.
  const std::string& base() const { return base_; }

  // One request to base() + path. The value of a 2xx reply, none for 204, or
  // the error: Unreachable (not sent, TLS, time limits, a cut body), Status
  // (outside 200..299) or BadReply (a body over 16384 bytes at any status, a
  // 2xx body that is not JSON).
  boost::asio::awaitable<AccountResult<std::optional<nlohmann::json>>> request(
      HttpMethod method, std::string path, std::optional<std::string> token,
      std::optional<nlohmann::json> body) const;

  // DELETE "/api/app/session": ends the session on the server. A 204 or any
  // other 2xx reply whose body is JSON is success.
  boost::asio::awaitable<AccountResult<void>> end_session(std::string token) const;

 private:
  AccountClient(std::string base, const AccountTransport& transport)
      : base_(std::move(base)), transport_(&transport) {}

  std::string base_;
  const AccountTransport* transport_;
};

// The account service's calls. Every AccountError of the request is passed
// on unchanged; a 204 answer where a value is needed is BadReply.
// POST "/api/app/sessions" with a sign_in_body.
boost::asio::awaitable<AccountResult<Issued>> sign_in(const AccountClient& client,
                                                      nlohmann::json body);
// POST "/api/app/accounts" with a sign_up_body; a resend with the same body
// sends the same bytes.
boost::asio::awaitable<AccountResult<Issued>> sign_up(const AccountClient& client,
                                                      nlohmann::json body);
// GET "/api/app/session" with the token: the checked account.
boost::asio::awaitable<AccountResult<PublicAccount>> check_session(const AccountClient& client,
                                                                   std::string token);
// POST "/api/app/remote-assertion" with the token and the assertion_body of
// `public_key`: the assertion for this device and its expiry.
boost::asio::awaitable<AccountResult<IssuedAssertion>> issue_assertion(
    const AccountClient& client, std::string token, proto::DevicePublicKey public_key);

}  // namespace qerno::desktop
