// The saved computers: listing, favourites, nicknames, forgetting a saved
// password, removing.
#include <utility>

#include "command_bodies.h"

namespace qerno::desktop::commands {
namespace {

// Arguments of the commands that take nothing but a computer's id.
struct ById {
  std::uint32_t id = 0;
};

// null, or the failure's text for the page.
Reply null_or_text(const std::expected<void, SavedComputerError>& done) {
  // These failures are SavedComputerError values, which null_or does not accept, so the text is
  // taken from message() here.
  if (!done) {
    return std::unexpected(done.error().message());
  }
  return Json(nullptr);
}

}  // namespace

Reply list_computers(const Backend& backend, shell::Invocation&) {
  auto listed = backend.computers->list();
  if (!listed) {
    return std::unexpected(listed.error().message());
  }
  // The JSON is moved out of the local result rather than copied; `listed` is not used again.
  return std::move(*listed);
}

Reply set_favorite(const Backend& backend, shell::Invocation& call) {
  struct Args {
    std::uint32_t id = 0;
    bool favorite = false;
  };
  // Both fields must be readable before the store is touched: with a good `id` and an unreadable
  // `favorite`, the call is rejected and nothing changes.
  auto args = read_args<Args>(call, Field{"id", &Args::id}, Field{"favorite", &Args::favorite});
  if (!args) {
    return std::unexpected(std::move(args.error()));
  }
  return null_or_text(backend.computers->set_favorite(args->id, args->favorite));
}

Reply set_nickname(const Backend& backend, shell::Invocation& call) {
  struct Args {
    std::uint32_t id = 0;
    std::string nickname;
  };
  auto args = read_args<Args>(call, Field{"id", &Args::id}, Field{"nickname", &Args::nickname});
  if (!args) {
    return std::unexpected(std::move(args.error()));
  }
  // The nickname goes to the store as the page sent it; a rule about its content would have to be
  // applied there or added before this call.
  return null_or_text(backend.computers->set_nickname(args->id, args->nickname));
}

Reply forget_password(const Backend& backend, shell::Invocation& call) {
  auto args = read_args<ById>(call, Field{"id", &ById::id});
  if (!args) {
    return std::unexpected(std::move(args.error()));
  }
  // The id is not looked up here first, so an id with no saved computer is left to the store to
  // judge.
  return null_or_text(backend.computers->forget_password(args->id));
}

Reply remove_computer(const Backend& backend, shell::Invocation& call) {
  auto args = read_args<ById>(call, Field{"id", &ById::id});
  if (!args) {
    return std::unexpected(std::move(args.error()));
  }
  return null_or_text(backend.computers->remove(args->id));
}

}  // namespace qerno::desktop::commands
