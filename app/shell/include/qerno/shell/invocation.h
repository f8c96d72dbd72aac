// One call of a program command from the page, as the shell hands it to the
// command handler.
//
//   bool handle(qerno::shell::Invocation& call) {
//     if (call.command != "password_status") return false;   // shell: not found
//     call.responder.resolve(true);
//     return true;
//   }
//
// A `Responder` answers its call exactly once: `resolve` with a JSON value or
// `reject` with one message text. It is move-only; a responder that dies
// without an answer rejects the call with `kDroppedAnswer`, so the page's
// promise never hangs. Answering is safe from any thread (the shell hands
// the answer to the page on its main thread); a responder itself is used by
// one thread at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qerno::shell {

class App;

// The rejection text of a call whose responder was dropped unanswered.
inline constexpr std::string_view kDroppedAnswer = "the command ended without an answer";

// The answer of one call: a value, or one rejection text.
struct Answer {
  bool ok = false;
  nlohmann::json value;  // the resolved value, or the rejection text as a JSON string
};

class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  Responder() = default;
  // `sink` receives the one answer; it must be safe to call from any thread.
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // True until the call has been answered (or for a moved-from responder, false).
  bool pending() const { return static_cast<bool>(sink_); }

  // Each answers the call once; later calls do nothing.
  void resolve(nlohmann::json value);
  void reject(std::string message);

 private:
  void answer(Answer answer);
  Sink sink_;
};

struct Invocation {
  std::string command;
  // The page's argument object; an empty object when the call has none.
  nlohmann::json args = nlohmann::json::object();
  Responder responder;
  // The application the call came from; outlives every invocation.
  App* app = nullptr;
};

// What the shell hands every program command to. Returns true when the
// handler took the call (it then owns the answer, and may move the
// invocation away); false for a name it does not know, which the shell
// rejects with `not_found_message`.
using CommandHandler = std::function<bool(Invocation&)>;

// The shell's own rejection texts.
std::string not_found_message(std::string_view command);

}  // namespace qerno::shell
