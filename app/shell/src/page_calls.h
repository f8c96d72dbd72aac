// The page's calls, as the script message handler takes them: each is read,
// checked against the page permissions and answered. Shell operations are
// answered here (the window's own by the window); program commands go to the
// command handler, but none before the setup hook has returned: those that
// come earlier wait, in order. Every answer goes back to the page as an
// envelope, on the main thread, from whichever thread answers.
//
// Main thread only.
#pragma once

#include "main_queue.h"
#include "qerno/shell/app.h"
#include "qerno/shell/context.h"
#include "qerno/shell/invocation.h"
#include "qerno/shell/permissions.h"
#include "window_operations.h"

#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <string>

namespace qerno::shell {

class PageCalls {
 public:
  // `app` and `context` outlive the calls.
  PageCalls(App& app, const AppContext& context, std::shared_ptr<MainQueue> main);

  void set_handler(CommandHandler handler);

  // A call from a page of `origin`, answered through `reply`; `window` is
  // the window the page is shown in.
  void take(JSCValue* value, WebKitScriptMessageReply* reply, PageOrigin origin,
            const WindowTarget& window);

  // From now on program commands reach the handler; those that waited go first.
  void open_to_commands();

 private:
  void dispatch(Invocation& invocation);
  void run_operation(const std::string& operation, const nlohmann::json& args, Responder responder,
                     const WindowTarget& window);

  App& app_;
  const AppContext& context_;
  std::shared_ptr<MainQueue> main_;
  CommandHandler handler_;
  bool open_ = false;
  std::deque<Invocation> waiting_;
};

}  // namespace qerno::shell
