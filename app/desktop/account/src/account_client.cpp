/*
 * Sends JSON requests to the account service through curl and turns the answers into typed
 * records. The free functions choose method, path and body; AccountClient::request adds the
 * headers and hands a shared Transfer to the blocking pool by way of a detached task. The caller
 * waits for the reply under a time limit, while curl's callbacks collect body and Retry-After on
 * the pool thread. A finished exchange goes through sort_reply and then, where a record is
 * expected, through read_value with the reader for that call. Transport failures end as
 * Unreachable, an oversized body as BadReply.
 */
#include "qerno/desktop/account_client.h"

#include "qerno/desktop/account_reply.h"
#include "qerno/desktop/account_url.h"
#include "qerno/runtime/reply.h"
#include "qerno/runtime/timeout.h"

#include <curl/curl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qerno::desktop {
namespace {

constexpr std::string_view kSessionsPath = "/api/app/sessions";
constexpr std::string_view kAccountsPath = "/api/app/accounts";
constexpr std::string_view kSessionPath = "/api/app/session";
constexpr std::string_view kAssertionPath = "/api/app/remote-assertion";
constexpr std::string_view kRetryAfterName = "retry-after:";
constexpr std::string_view kStatusLinePrefix = "HTTP/";

using json = nlohmann::json;
using TransferOutcome = std::expected<RawReply, AccountError>;

// curl's process-wide set-up (TLS included), once before the first client.
bool prepare_curl_once() {
  static std::once_flag once;
  static bool ready = false;
  // call_once makes other threads wait for the first one, so `ready` is set before anyone reads
  // it. A failed set-up is remembered and not tried again.
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// `prefix` must be in lower case, since only `text` is folded: "Retry-After: 5" matches
// "retry-after:", but a prefix with a capital letter would match nothing. The folding is plain
// ASCII and does not depend on the locale.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c =
        text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) {
      return false;
    }
  }
  return true;
}

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One HTTP exchange, shared by the awaiting task and the pool thread that
// runs it. The task may leave early (time limit, cancellation); it then calls
// stop(), which makes curl give up at its next progress call, and the
// outcome is dropped.
class Transfer {
 public:
  // Owns all its texts, because the task that filled it may be gone while the pool thread is still
  // sending.
  struct Request {
    std::string url;
    HttpMethod method = HttpMethod::Get;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    std::string allowed_protocol;  // "https", or "http" for a local base
    std::string ca_file;
  };

  explicit Transfer(Request request) : request_(std::move(request)) {}

  // Sets a flag and does not wait, so it may be called from another thread before, during or after
  // perform().
  void stop() { stopped_.store(true); }

  // Blocks its thread until the exchange ends. It moves the body out of the object, so a Transfer
  // is good for one call. An HTTP error such as 401 is still a RawReply here; only a failed
  // exchange is an error.
  TransferOutcome perform() {
    const std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    if (!easy) {
      return std::unexpected(AccountError::unreachable());
    }
    std::unique_ptr<curl_slist, CurlListDeleter> headers;
    for (const auto& header : request_.headers) {
      // curl_slist_append returns the head of the list, which is the same pointer again from the
      // second header on, or null with the old list still owned by `headers`. The owner therefore
      // lets go before it takes the result: a bare reset(grown) would free the very list it is
      // given.
      curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
      if (grown == nullptr) {
        return std::unexpected(AccountError::unreachable());
      }
      static_cast<void>(headers.release());
      headers.reset(grown);
    }
    if (!configure(easy.get(), headers.get())) {
      return std::unexpected(AccountError::unreachable());
    }
    const CURLcode rc = curl_easy_perform(easy.get());
    // Asked before `rc`, because refusing the bytes makes curl fail with a write error, which
    // would otherwise be reported as unreachable.
    if (too_large_) {
      return std::unexpected(AccountError::bad_reply());
    }
    if (rc != CURLE_OK) {
      return std::unexpected(AccountError::unreachable());
    }
    long status = 0;
    // The range is checked before the status is narrowed to 16 bits; 65937 would otherwise turn
    // into 401.
    if (curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 0 ||
        status > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(AccountError::unreachable());
    }
    return RawReply{
        .status = static_cast<std::uint16_t>(status),
        .body = std::move(body_),
        .retry_after = keep_retry_after(retry_after_),
    };
  }

 private:
  // After the first option that fails, the later set() calls are skipped and the result is false,
  // so perform() does not start a transfer with, say, the certificate checks left unset.
  bool configure(CURL* easy, curl_slist* headers) {
    bool ok = true;
    // curl_easy_setopt is variadic and reads each value in the type its option implies. Numbers
    // must therefore arrive as long or curl_off_t, which is why the calls write 1L and cast.
    const auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, request_.allowed_protocol.c_str());
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request_.ca_file.empty()) {
      set(CURLOPT_CAINFO, request_.ca_file.c_str());
      // No folder of authorities beside the file. Schannel has no such
      // folder to begin with and refuses the option; it trusts the file
      // alone once it is given.
      const CURLcode no_path =
          curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      ok = ok && (no_path == CURLE_OK || no_path == CURLE_NOT_BUILT_IN);
    }
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::milliseconds(kAccountConnectLimit).count()));
    set(CURLOPT_USERAGENT, kAccountUserAgent.data());
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    set(CURLOPT_XFERINFODATA, this);
    // The body always comes from memory: a POST without one sends an empty
    // body, since curl would otherwise read standard input. Giving a body
    // turns curl's request into a POST, so the method name is set after it.
    if (request_.body || request_.method == HttpMethod::Post) {
      // curl does not copy what CURLOPT_POSTFIELDS points at. The view refers to request_ or to a
      // literal, and both last until perform() is done.
      const std::string_view body = request_.body ? std::string_view(*request_.body) : "";
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.data());
    }
    switch (request_.method) {
      case HttpMethod::Get:
        // With a body the request is a POST by now. CURLOPT_CUSTOMREQUEST changes only the method
        // word and keeps the body, while CURLOPT_HTTPGET would drop it.
        if (request_.body) {
          set(CURLOPT_CUSTOMREQUEST, "GET");
        } else {
          set(CURLOPT_HTTPGET, 1L);
        }
        break;
      case HttpMethod::Delete:
        set(CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
      // Setting the body above, even an empty one, has already made this a POST.
      case HttpMethod::Post:
        break;
    }
    return ok;
  }

  // The body is counted before it is kept, so it never grows past the cap;
  // returning less than was offered makes curl stop with a write error.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto& self = *static_cast<Transfer*>(self_ptr);
    const std::size_t bytes = size * count;
    // With a cap of 10 and 8 bytes kept, 2 more are accepted and 3 more end the transfer: a body
    // of exactly the cap passes.
    if (self.body_.size() + bytes > kMaxReplyBodyBytes) {
      self.too_large_ = true;
      self.body_.clear();
      return 0;
    }
    self.body_.insert(self.body_.end(), data, data + bytes);
    return bytes;
  }

  // Headers arrive one line at a time, the status line of each response
  // (an interim 1xx one included) first.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto& self = *static_cast<Transfer*>(self_ptr);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    // A status line begins a new response, so a value from an interim response is forgotten.
    // Within one response the first Retry-After wins.
    if (line.starts_with(kStatusLinePrefix)) {
      self.retry_after_.reset();
    } else if (!self.retry_after_ && starts_with_ignoring_case(line, kRetryAfterName)) {
      line.remove_prefix(kRetryAfterName.size());
      // Only the line end is cut: "Retry-After: 5\r\n" is kept as " 5", blank included, and goes
      // to keep_retry_after that way.
      while (line.ends_with('\n') || line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      self.retry_after_ = std::string(line);
    }
    return bytes;
  }

  // curl calls this only because CURLOPT_NOPROGRESS is 0. A non-zero answer aborts the transfer.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self_ptr)->stopped_.load() ? 1 : 0;
  }

  Request request_;
  // Atomic because the awaiting side sets it while the pool thread reads it.
  std::atomic<bool> stopped_{false};
  // Touched only by the pool thread.
  std::vector<std::uint8_t> body_;
  bool too_large_ = false;
  std::optional<std::string> retry_after_;
};

// Tells the transfer to stop when the awaiting task leaves, however it
// leaves (answer, time limit, cancellation, destruction).
class StopOnExit {
 public:
  explicit StopOnExit(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  ~StopOnExit() { transfer_->stop(); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  std::shared_ptr<Transfer> transfer_;
};

// Runs detached and may outlive the request that started it, so the transfer is shared: this task
// and its job each hold it, and curl's callbacks keep a live object. `pool` is a plain reference
// and must outlive the task. When the pool gives no outcome, the waiting side still gets an
// answer.
boost::asio::awaitable<void> run_transfer(runtime::BlockingPool& pool,
                                          std::shared_ptr<Transfer> transfer,
                                          runtime::ReplySender<TransferOutcome> answer) {
  auto job = [transfer] { return transfer->perform(); };
  auto outcome = co_await pool.run(std::move(job));
  if (outcome) {
    answer.send(std::move(*outcome));
  } else {
    answer.send(std::unexpected(AccountError::unreachable()));
  }
}

// The record-reading calls: a 204 answer where a value is needed is BadReply.
template <typename Record, typename Reader>
AccountResult<Record> read_value(AccountResult<std::optional<json>> reply, Reader read) {
  if (!reply) {
    return std::unexpected(reply.error());
  }
  if (!*reply) {
    return std::unexpected(AccountError::bad_reply());
  }
  return read(**reply);
}

}  // namespace

std::expected<AccountClient, std::string> AccountClient::create(std::string_view base,
                                                                const AccountTransport& transport) {
  auto origin = account_base(base);
  if (!origin) {
    return std::unexpected(std::move(origin.error()));
  }
  if (!prepare_curl_once()) {
    return std::unexpected(std::string(kClientPrepareFailedText));
  }
  return AccountClient(std::move(*origin), transport);
}

boost::asio::awaitable<AccountResult<std::optional<json>>> AccountClient::request(
    HttpMethod method, std::string path, std::optional<std::string> token,
    std::optional<json> body) const {
  // The allowed protocol follows the base, so an https origin is not spoken to over plain http.
  // Redirects are not followed either, which keeps the token with this origin.
  Transfer::Request request{
      .url = base_ + path,
      .method = method,
      .headers = {"X-Qerno-Client: remote", "Accept: application/json",
                  // curl would add "Expect: 100-continue" to larger bodies.
                  "Expect:"},
      .body = std::nullopt,
      .allowed_protocol = base_.starts_with("https://") ? "https" : "http",
      .ca_file = transport_->test_ca_file,
  };
  if (token) {
    request.headers.push_back("Authorization: Bearer " + *token);
  }
  if (body) {
    request.headers.emplace_back("Content-Type: application/json");
    request.body = write_body(*body);
  } else if (method == HttpMethod::Post) {
    // curl would label even an empty POST body as a form.
    request.headers.emplace_back("Content-Type:");
  }
  auto transfer = std::make_shared<Transfer>(std::move(request));
  const StopOnExit stop_on_exit(transfer);
  auto [sender, receiver] = runtime::make_reply<TransferOutcome>();
  auto executor = co_await boost::asio::this_coro::executor;
  auto job = run_transfer(transport_->pool, transfer, std::move(sender));
  // Detached, so that this coroutine can return at its time limit while the pool thread may still
  // need a moment to notice the stop.
  boost::asio::co_spawn(executor, std::move(job), boost::asio::detached);

  auto outcome =
      co_await runtime::with_timeout(transport_->clock, kAccountRequestLimit, receiver.receive());
  // The outer value is missing when the limit ran out, the inner one when the sender went away
  // without an answer. The transfer's own error is a third layer, checked next.
  if (!outcome || !*outcome) {
    co_return std::unexpected(AccountError::unreachable());
  }
  TransferOutcome& reply = **outcome;
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  co_return sort_reply(*reply);
}

// A value in a successful reply is ignored, so an answer without content counts as success, unlike
// in the calls that use read_value.
boost::asio::awaitable<AccountResult<void>> AccountClient::end_session(std::string token) const {
  auto reply = co_await request(HttpMethod::Delete, std::string(kSessionPath), std::move(token),
                                std::nullopt);
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  co_return AccountResult<void>{};
}

boost::asio::awaitable<AccountResult<Issued>> sign_in(const AccountClient& client, json body) {
  auto reply = co_await client.request(HttpMethod::Post, std::string(kSessionsPath), std::nullopt,
                                       std::move(body));
  co_return read_value<Issued>(std::move(reply), parse_issued);
}

boost::asio::awaitable<AccountResult<Issued>> sign_up(const AccountClient& client, json body) {
  auto reply = co_await client.request(HttpMethod::Post, std::string(kAccountsPath), std::nullopt,
                                       std::move(body));
  co_return read_value<Issued>(std::move(reply), parse_issued);
}

boost::asio::awaitable<AccountResult<PublicAccount>> check_session(const AccountClient& client,
                                                                   std::string token) {
  auto reply = co_await client.request(HttpMethod::Get, std::string(kSessionPath), std::move(token),
                                       std::nullopt);
  co_return read_value<PublicAccount>(std::move(reply), parse_session);
}

boost::asio::awaitable<AccountResult<IssuedAssertion>> issue_assertion(
    const AccountClient& client, std::string token, proto::DevicePublicKey public_key) {
  auto reply = co_await client.request(HttpMethod::Post, std::string(kAssertionPath),
                                       std::move(token), assertion_body(public_key));
  // The reader is given the key that was sent, so the answer is read against that key. Holding it
  // by reference works because read_value calls the reader before this coroutine ends.
  auto read = [&public_key](const json& value) { return parse_answer(value, public_key); };
  co_return read_value<IssuedAssertion>(std::move(reply), read);
}

}  // namespace qerno::desktop
