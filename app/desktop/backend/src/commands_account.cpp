// The account: the device name, status, sign-in, sign-up, sign-out, and the
// list of the account's devices.
#include <utility>

#include "command_bodies.h"

namespace qerno::desktop::commands {
namespace {

// The base address, user name and password of a sign-in or sign-up, and the
// sign-up's acknowledgement.
struct AccountForm {
  std::string base;
  std::string username;
  std::string password;
  // Sign-in does not read this field, so it keeps false there; only sign-up fills it from the page
  // and passes it on.
  bool acknowledge = false;
};

// The status as the page reads it, or the failure's text.
Reply status_json(std::expected<AccountStatus, std::string> status) {
  // Shared by status, sign-in and sign-up, so the page gets the same JSON shape from all three.
  if (!status) {
    return std::unexpected(std::move(status.error()));
  }
  return status->to_json();
}

}  // namespace

boost::asio::awaitable<Reply> set_device_name(const Backend& backend, shell::Invocation& call) {
  struct Args {
    std::string name;
  };
  auto args = read_args<Args>(call, Field{"name", &Args::name});
  if (!args) {
    co_return std::unexpected(std::move(args.error()));
  }
  // Sampled once, before the wait: sharing that starts or stops while the update is under way does
  // not change what this call passes on.
  bool sharing = is_sharing(*backend.state);
  co_return null_or(co_await backend.account->update_device_name(std::move(args->name), sharing));
}

boost::asio::awaitable<Reply> account_status(const Backend& backend, shell::Invocation&) {
  co_return status_json(co_await backend.account->status());
}

boost::asio::awaitable<Reply> account_sign_in(const Backend& backend, shell::Invocation& call) {
  auto form = read_args<AccountForm>(call, Field{"base", &AccountForm::base},
                                     Field{"username", &AccountForm::username},
                                     Field{"password", &AccountForm::password});
  // Wiped before the result is checked, so the call's copy is also cleared when another field
  // could not be read. It has to come after read_args, which takes the password from that same
  // JSON.
  wipe_argument(call, "password");
  if (!form) {
    co_return std::unexpected(std::move(form.error()));
  }
  // The form's strings are moved into the request, so `form` must not be read after this. The call
  // itself stays alive in run_task until the reply has been sent.
  co_return status_json(co_await backend.account->sign_in(
      std::move(form->base), std::move(form->username), std::move(form->password)));
}

boost::asio::awaitable<Reply> account_sign_up(const Backend& backend, shell::Invocation& call) {
  auto form = read_args<AccountForm>(
      call, Field{"base", &AccountForm::base}, Field{"username", &AccountForm::username},
      Field{"password", &AccountForm::password}, Field{"acknowledge", &AccountForm::acknowledge});
  // Same order as in sign-in: read, wipe the call's copy, and only then look at the outcome.
  wipe_argument(call, "password");
  if (!form) {
    co_return std::unexpected(std::move(form.error()));
  }
  co_return status_json(
      co_await backend.account->sign_up(std::move(form->base), std::move(form->username),
                                        std::move(form->password), form->acknowledge));
}

// Needs no arguments; success reaches the page as null, a failure as its text.
boost::asio::awaitable<Reply> account_sign_out(const Backend& backend, shell::Invocation&) {
  co_return null_or(co_await backend.account->sign_out());
}

boost::asio::awaitable<Reply> account_devices(const Backend& backend, shell::Invocation& call) {
  struct Args {
    std::string relay;
  };
  auto args = read_args<Args>(call, Field{"relay", &Args::relay});
  if (!args) {
    co_return std::unexpected(std::move(args.error()));
  }
  // The service already yields a Reply, so its JSON or error text passes through unchanged.
  co_return co_await backend.account->devices(std::move(args->relay));
}

}  // namespace qerno::desktop::commands
