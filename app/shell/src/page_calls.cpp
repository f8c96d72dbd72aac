#include "page_calls.h"

#include "gobject_ptr.h"
#include "page_envelope.h"
#include "qerno/shell/operations.h"
#include "qerno/shell/page_message.h"

#include <filesystem>
#include <optional>

namespace qerno::shell {
namespace {

// A responder that hands its answer to the page's `reply`.
Responder reply_responder(std::shared_ptr<MainQueue> main, WebKitScriptMessageReply* reply,
                          JSCContext* js) {
  // Holds the page's reply (and the script context to build the answer in)
  // until the answer comes.
  struct Pending {
    Pending(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)),
          js(static_cast<JSCContext*>(g_object_ref(c))) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
      // WebKit objects are released on the main thread only; an answer
      // that can no longer reach it (the window is gone) leaves them be.
      if (g_main_context_is_owner(g_main_context_default())) {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      }
    }
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };
  auto pending = std::make_shared<Pending>(reply, js);
  return Responder([main = std::move(main), pending = std::move(pending)](Answer answer) mutable {
    auto text = answer_envelope(answer);
    // The step takes the only reference, so the reply is released on the main thread.
    main->post([pending = std::move(pending), text = std::move(text)] {
      GObjectPtr<JSCValue> value(jsc_value_new_from_json(pending->js, text.c_str()));
      webkit_script_message_reply_return_value(pending->reply, value.ptr);
    });
  });
}

void answer_with(Responder& responder, Answer answer) {
  if (answer.ok) {
    responder.resolve(std::move(answer.value));
  } else {
    responder.reject(answer.value.get<std::string>());
  }
}

}  // namespace

PageCalls::PageCalls(App& app, const AppContext& context, std::shared_ptr<MainQueue> main)
    : app_(app), context_(context), main_(std::move(main)) {}

void PageCalls::set_handler(CommandHandler handler) {
  handler_ = std::move(handler);
}

void PageCalls::take(JSCValue* value, WebKitScriptMessageReply* reply, PageOrigin origin,
                     const WindowTarget& window) {
  Responder responder = reply_responder(main_, reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    responder.reject("the call is not a text");
    return;
  }
  char* raw = jsc_value_to_string(value);
  std::string text(raw == nullptr ? "" : raw);
  g_free(raw);
  auto call = parse_page_call(text);
  if (!call) {
    responder.reject(call.error());
    return;
  }
  if (is_shell_operation(call->command)) {
    if (!operation_allowed(context_.permissions, call->command, origin, "main")) {
      responder.reject(refused_message(call->command));
      return;
    }
    run_operation(call->command, call->args, std::move(responder), window);
    return;
  }
  if (!command_allowed(context_.permissions, origin)) {
    responder.reject(refused_message(call->command));
    return;
  }
  Invocation invocation{std::move(call->command), std::move(call->args), std::move(responder),
                        &app_};
  if (!open_) {
    waiting_.push_back(std::move(invocation));
    return;
  }
  dispatch(invocation);
}

void PageCalls::open_to_commands() {
  open_ = true;
  while (!waiting_.empty()) {
    auto call = std::move(waiting_.front());
    waiting_.pop_front();
    dispatch(call);
  }
}

void PageCalls::dispatch(Invocation& invocation) {
  if (!handler_ || !handler_(invocation)) {
    if (invocation.responder.pending()) {
      invocation.responder.reject(not_found_message(invocation.command));
    }
  }
}

void PageCalls::run_operation(const std::string& operation, const nlohmann::json& args,
                              Responder responder, const WindowTarget& window) {
  if (operation == "shell:event|emit" || operation == "shell:event|emit_to") {
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      responder.reject("emit needs an event name");
      return;
    }
    (void)app_.emit(args["event"].get<std::string>(), args.value("payload", nlohmann::json()));
    responder.resolve(nullptr);
    return;
  }
  auto data_dir = app_.data_dir();
  auto data_folder = data_dir ? std::optional(*data_dir) : std::nullopt;
  if (auto answer = run_windowless_operation(operation, args, context_.config, data_folder)) {
    answer_with(responder, std::move(*answer));
    return;
  }
  answer_with(responder, run_window_operation(operation.substr(operation.find(kGroupMarker) + 1),
                                              args, window));
}

}  // namespace qerno::shell
