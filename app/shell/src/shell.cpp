#include "qerno/shell/shell.h"

#include "gpu.h"
#include "qerno/runtime/log.h"
#include "qerno/shell/data_folder.h"
#include "qerno/shell/operations.h"
#include "qerno/shell/page_message.h"
#include "qerno/shell/permissions.h"
#include "region_channels.h"
#include "region_protocol.h"
#include "shell_view.h"

#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <mutex>

namespace qerno::shell {
namespace {

constexpr std::string_view kAppScheme = "qerno";
constexpr std::string_view kAppOrigin = region::kAppOrigin;
constexpr const char* kMessageHandler = "qerno";

std::shared_ptr<spdlog::logger> log() {
  return runtime::logger("qerno_remote::shell");
}

// A GObject reference owned by RAII.
template <class T>
struct GObjectPtr {
  T* ptr = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* owned) : ptr(owned) {}
  GObjectPtr(GObjectPtr&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    std::swap(ptr, other.ptr);
    return *this;
  }
  ~GObjectPtr() {
    if (ptr != nullptr) {
      g_object_unref(ptr);
    }
  }
  static GObjectPtr ref(T* borrowed) { return GObjectPtr(static_cast<T*>(g_object_ref(borrowed))); }
  T* release() { return std::exchange(ptr, nullptr); }
};

// Answers `request` with `body`, handed to WebKit without a copy, and
// `headers` (taken over).
void finish_request(WebKitURISchemeRequest* request, std::vector<std::uint8_t> body,
                    const char* content_type, int status, const char* reason,
                    SoupMessageHeaders* headers) {
  auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(body));
  const auto size = owned->size();
  auto* data = owned->data();
  GBytes* bytes = g_bytes_new_with_free_func(
      data, size,
      [](gpointer p) {
        std::unique_ptr<std::vector<std::uint8_t>>(static_cast<std::vector<std::uint8_t>*>(p));
      },
      owned.release());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.ptr, static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(response.ptr, content_type);
  webkit_uri_scheme_response_set_status(response.ptr, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_http_headers(response.ptr, headers);
  webkit_uri_scheme_request_finish_with_response(request, response.ptr);
}

// Steps handed to the main thread from any thread, run in order. It outlives
// the shell (responders and channels may hold it); once closed, new steps
// are dropped.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  bool post(std::function<void()> step) {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return false;
    }
    steps_.push_back(std::move(step));
    if (!scheduled_) {
      scheduled_ = true;
      auto* self = new std::shared_ptr<MainQueue>(shared_from_this());  // freed by the source
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain();
            return G_SOURCE_REMOVE;
          },
          self, [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
    }
    return true;
  }

  void close() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(steps_);
    }
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> step;
      {
        std::lock_guard lock(mutex_);
        if (steps_.empty() || closed_) {
          scheduled_ = false;
          return;
        }
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      step();
    }
  }

  mutable std::mutex mutex_;
  bool closed_ = false;
  bool scheduled_ = false;
  std::deque<std::function<void()>> steps_;
};

// `value` as a script expression that yields exactly that data: the JSON
// text goes in as an ASCII string literal read back by JSON.parse. JSON
// written straight into a script is not plain data there: a "__proto__" key
// of an object literal sets the object's prototype instead of a property.
std::string script_data(const nlohmann::json& value) {
  auto text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format("JSON.parse({})",
                     nlohmann::json(std::move(text))
                         .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

std::string envelope(const Answer& answer) {
  nlohmann::json reply;
  if (answer.ok) {
    reply["ok"] = answer.value;
  } else {
    reply["err"] = answer.value.is_string() ? answer.value : nlohmann::json(answer.value.dump());
  }
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::filesystem::path default_web_extensions_dir() {
  std::error_code failed;
  auto program = std::filesystem::read_symlink("/proc/self/exe", failed);
  return (failed ? std::filesystem::path() : program.parent_path()) / kWebExtensionsFolder;
}

struct Shell::Impl : App, PageLink {
  explicit Impl(AppContext c) : context(std::move(c)) {}
  AppContext context;
  CommandHandler handler;
  SetupHook setup;
  ShellOptions options;
  std::optional<std::filesystem::path> data_folder;
  // Why there is no data folder, when it was found but cannot be used.
  std::optional<std::string> data_folder_error;
  ManagedValues managed_values;
  std::shared_ptr<MainQueue> main = std::make_shared<MainQueue>();
  std::shared_ptr<RegionChannels> channels = std::make_shared<RegionChannels>(
      [queue = main](std::function<void()> step) { return queue->post(std::move(step)); });

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitWebContext> web_context;
  GObjectPtr<WebKitUserContentManager> content;
  GMainLoop* loop = nullptr;
  bool setup_done = false;
  bool loaded = false;
  std::optional<std::string> setup_error;
  std::deque<Invocation> early_calls;
  bool fullscreen = false;
  bool maximized = false;
  bool iconified = false;
  struct Press {
    int button = 0;
    int root_x = 0;
    int root_y = 0;
    guint32 time = 0;
  } last_press;

  // App, from any thread.
  std::expected<void, std::string> emit(std::string_view name, nlohmann::json payload) override {
    auto script = fmt::format(
        "window.__qernoIpc && window.__qernoIpc.dispatch({}, {});",
        nlohmann::json(name).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace),
        script_data(payload));
    bool posted = main->post([this, script = std::move(script)] {
      webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    if (!posted) {
      return std::unexpected("the window is closed");
    }
    return {};
  }

  void run_on_main_thread(std::function<void()> step) override { main->post(std::move(step)); }

  std::shared_ptr<FrameChannel> frame_channel(std::uint64_t id) override {
    return channels->open(id);
  }

  std::expected<std::filesystem::path, std::string> data_dir() const override {
    if (!data_folder) {
      return std::unexpected(
          data_folder_error.value_or("the application data folder cannot be resolved"));
    }
    return *data_folder;
  }

  ManagedValues& managed() override { return managed_values; }

  // Main thread.
  bool packaged_page() const {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr) {
      return false;
    }
    return region::is_app_page(uri);
  }

  // PageLink, main thread: the frame channels' messages to the page's
  // process. Only the packaged page gets channels.
  bool accepts_channels() const override { return view != nullptr && packaged_page(); }

  bool offer_region(const region::RegionOffer& offer, UniqueFd read_only) override {
    int fd = read_only.release();
    GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new_from_array(&fd, 1));  // takes the descriptor
    webkit_web_view_send_message_to_page(
        view,
        webkit_user_message_new_with_fd_list(region::kRegionMessage, region::to_variant(offer),
                                             fds.ptr),
        nullptr, nullptr, nullptr);
    return true;
  }

  void notify_frame(const region::FrameNotice& notice) override {
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(region::kFrameMessage, region::to_variant(notice)), nullptr,
        nullptr, nullptr);
  }

  void end_channel(const region::ChannelEnd& end) override {
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(region::kEndMessage, region::to_variant(end)), nullptr,
        nullptr, nullptr);
  }

  // Main thread: what the page's process answers about the channels.
  bool on_page_message(WebKitUserMessage* message) {
    const std::string_view name = webkit_user_message_get_name(message);
    const bool released = name == region::kReleasedMessage;
    if (!released && name != region::kRefusedMessage) {
      return false;
    }
    if (auto answer = region::read_page_answer(webkit_user_message_get_parameters(message))) {
      if (released) {
        channels->released(answer->region, answer->seq);
      } else {
        channels->refused(answer->region, answer->seq);
      }
    }
    return true;
  }

  // Main thread: the page that the channels served is gone; each of them
  // ends now, so their senders learn it before their next message. Until
  // the next page commits, none gets a channel when its process ended.
  void page_gone(bool process_ended) {
    channels->reset();
    channels->set_page_accepts(!process_ended && packaged_page());
  }

  Responder responder_for(WebKitScriptMessageReply* reply, JSCContext* js) {
    // Holds the page's reply (and the script context to build the answer
    // in) until the answer comes, from whichever thread.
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
    auto queue = main;
    return Responder([queue, pending = std::move(pending)](Answer answer) mutable {
      auto text = envelope(answer);
      // The step takes the only reference, so the reply is released on the main thread.
      queue->post([pending = std::move(pending), text = std::move(text)] {
        GObjectPtr<JSCValue> value(jsc_value_new_from_json(pending->js, text.c_str()));
        webkit_script_message_reply_return_value(pending->reply, value.ptr);
      });
    });
  }

  void on_call(JSCValue* value, WebKitScriptMessageReply* reply) {
    Responder responder = responder_for(reply, jsc_value_get_context(value));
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
    auto origin = packaged_page() ? PageOrigin::Packaged : PageOrigin::Remote;
    if (is_shell_operation(call->command)) {
      if (!operation_allowed(context.permissions, call->command, origin, "main")) {
        responder.reject(refused_message(call->command));
        return;
      }
      run_operation(call->command, call->args, std::move(responder));
      return;
    }
    if (!command_allowed(context.permissions, origin)) {
      responder.reject(refused_message(call->command));
      return;
    }
    Invocation invocation{std::move(call->command), std::move(call->args), std::move(responder),
                          this};
    if (!setup_done) {
      early_calls.push_back(std::move(invocation));
      return;
    }
    dispatch(invocation);
  }

  void dispatch(Invocation& invocation) {
    if (!handler || !handler(invocation)) {
      if (invocation.responder.pending()) {
        invocation.responder.reject(not_found_message(invocation.command));
      }
    }
  }

  void run_operation(const std::string& operation, const nlohmann::json& args,
                     Responder responder) {
    if (operation == "shell:event|emit" || operation == "shell:event|emit_to") {
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
        responder.reject("emit needs an event name");
        return;
      }
      (void)emit(args["event"].get<std::string>(), args.value("payload", nlohmann::json()));
      responder.resolve(nullptr);
      return;
    }
    if (auto answer = run_windowless_operation(operation, args, context.config, data_folder)) {
      if (answer->ok) {
        responder.resolve(std::move(answer->value));
      } else {
        responder.reject(answer->value.get<std::string>());
      }
      return;
    }
    window_operation(operation.substr(operation.find(kGroupMarker) + 1), args,
                     std::move(responder));
  }

  void window_operation(std::string_view name, const nlohmann::json& args, Responder responder) {
    auto* gtk_window = GTK_WINDOW(window);
    auto size = [](int w, int h, int scale) {
      return nlohmann::json{{"width", w * scale}, {"height", h * scale}};
    };
    const int scale = gtk_widget_get_scale_factor(window);
    if (name == "is_fullscreen") {
      return responder.resolve(fullscreen);
    }
    if (name == "set_fullscreen") {
      if (!args.is_object() || !args.contains("value") || !args["value"].is_boolean()) {
        return responder.reject("set_fullscreen needs a flag");
      }
      if (args["value"].get<bool>()) {
        gtk_window_fullscreen(gtk_window);
      } else {
        gtk_window_unfullscreen(gtk_window);
      }
      return responder.resolve(nullptr);
    }
    if (name == "start_dragging") {
      if (last_press.button == 0) {
        return responder.reject("no pointer press to drag with");
      }
      gtk_window_begin_move_drag(gtk_window, last_press.button, last_press.root_x,
                                 last_press.root_y, last_press.time);
      return responder.resolve(nullptr);
    }
    if (name == "internal_toggle_maximize") {
      if (maximized) {
        gtk_window_unmaximize(gtk_window);
      } else {
        gtk_window_maximize(gtk_window);
      }
      return responder.resolve(nullptr);
    }
    if (name == "is_maximized") {
      return responder.resolve(maximized);
    }
    if (name == "is_minimized") {
      return responder.resolve(iconified);
    }
    if (name == "is_focused") {
      return responder.resolve(static_cast<bool>(gtk_window_is_active(gtk_window)));
    }
    if (name == "is_visible") {
      return responder.resolve(static_cast<bool>(gtk_widget_get_visible(window)));
    }
    if (name == "is_decorated") {
      return responder.resolve(static_cast<bool>(gtk_window_get_decorated(gtk_window)));
    }
    if (name == "is_resizable" || name == "is_maximizable" || name == "is_minimizable" ||
        name == "is_closable" || name == "is_enabled") {
      return responder.resolve(true);
    }
    if (name == "is_always_on_top") {
      return responder.resolve(false);
    }
    if (name == "title") {
      return responder.resolve(gtk_window_get_title(gtk_window));
    }
    if (name == "scale_factor") {
      return responder.resolve(scale);
    }
    if (name == "inner_size") {
      GtkAllocation allocation;
      gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
      return responder.resolve(size(allocation.width, allocation.height, scale));
    }
    if (name == "outer_size") {
      int w = 0;
      int h = 0;
      gtk_window_get_size(gtk_window, &w, &h);
      return responder.resolve(size(w, h, scale));
    }
    if (name == "get_all_windows") {
      return responder.resolve(nlohmann::json::array({"main"}));
    }
    responder.reject(unsupported_message(fmt::format("shell:window|{}", name)));
  }

  void serve_app(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = context.assets.serve(path == nullptr ? "" : path);
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served.content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  served.content_security_policy->c_str());
    }
    finish_request(request, std::move(served.body), served.content_type.c_str(), 200, "OK",
                   headers);
  }

  bool allow_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      return false;  // the default handling
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target(uri == nullptr ? "" : uri);
    bool own = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && region::is_app_page(target);
    if (!own) {
      log()->warn("refused to leave the page for {}", target);
      webkit_policy_decision_ignore(decision);
      return true;
    }
    return false;
  }

  void finish_setup() {
    if (setup) {
      auto result = setup(*this);
      if (!result) {
        setup_error = result.error();
        if (loop != nullptr) {
          g_main_loop_quit(loop);
        }
        return;
      }
    }
    setup_done = true;
    while (!early_calls.empty()) {
      auto call = std::move(early_calls.front());
      early_calls.pop_front();
      dispatch(call);
    }
  }

  ~Impl() override {
    main->close();
    channels->set_page(nullptr);
    channels->reset();
    if (window != nullptr) {
      gtk_widget_destroy(window);
    }
  }
};

struct ShellViewAccess {
  static WebKitWebView* view(Shell& shell) { return shell.impl_->view; }
};

WebKitWebView* web_view_of(Shell& shell) {
  return ShellViewAccess::view(shell);
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

App& Shell::app() {
  return *impl_;
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(AppContext context,
                                                                 CommandHandler handler,
                                                                 SetupHook setup,
                                                                 ShellOptions options) {
  if (gdk_display_get_default() == nullptr) {
    return std::unexpected("no display to open the window on");
  }
  auto impl = std::make_unique<Impl>(std::move(context));
  auto* s = impl.get();
  s->handler = std::move(handler);
  s->setup = std::move(setup);
  s->options = std::move(options);
  std::optional<std::filesystem::path> folder;
  if (!s->options.data_dir.empty()) {
    folder = s->options.data_dir;
  } else {
    folder = app_data_dir(
        s->context.config.app_identifier, [](const char* name) -> std::optional<std::string> {
          const char* value = g_getenv(name);
          return value == nullptr ? std::nullopt : std::optional<std::string>(value);
        });
  }
  // WebKit makes its stored data (folders, databases) with the usual modes,
  // which the mask narrows: from here on everything this process and its
  // helper processes (which inherit the mask) create is the user's alone.
  ::umask(S_IRWXG | S_IRWXO);
  // The folder is made private before WebKit first touches it. One that is
  // not the user's alone is not used: the window keeps its data in memory,
  // and data_dir() reports why, so the setup hook ends the program with it.
  if (folder) {
    if (auto ready = make_private_folder(*folder); ready) {
      s->data_folder = std::move(folder);
    } else {
      s->data_folder_error = ready.error().kind == FolderError::Kind::System
                                 ? fmt::format("the data folder {} cannot be made: {}",
                                               folder->string(), ready.error().text)
                                 : ready.error().text;
      log()->error("{}", *s->data_folder_error);
    }
  }
  if (s->context.config.windows.empty()) {
    return std::unexpected("the configuration has no window");
  }
  const auto& settings = s->context.config.windows.front();

  // Website data (local storage among it) lives in the data folder, so it
  // survives a restart.
  std::string base = s->data_folder ? (*s->data_folder / "webview").string() : std::string();
  std::string cache = s->data_folder ? (*s->data_folder / "webview-cache").string() : std::string();
  GObjectPtr<WebKitWebsiteDataManager> data_manager(
      s->data_folder
          ? webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                            "base-cache-directory", cache.c_str(), nullptr)
          : webkit_website_data_manager_new_ephemeral());
  s->web_context = GObjectPtr<WebKitWebContext>(
      webkit_web_context_new_with_website_data_manager(data_manager.ptr));
  auto* context_ptr = s->web_context.ptr;
  webkit_web_context_set_cache_model(context_ptr, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The page's process loads the shell's extension, which hands the frame
  // channels' messages to the page.
  std::error_code missing;
  const auto extension_dir = s->options.web_extensions_dir.empty() ? default_web_extensions_dir()
                                                                   : s->options.web_extensions_dir;
  if (!std::filesystem::is_regular_file(extension_dir / kWebExtensionFile, missing)) {
    return std::unexpected(fmt::format("the web process extension is missing: {}",
                                       (extension_dir / kWebExtensionFile).string()));
  }
  webkit_web_context_set_web_extensions_directory(context_ptr, extension_dir.c_str());
  s->channels->set_page(s);
  auto* security = webkit_web_context_get_security_manager(context_ptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  // fetch() works only for schemes marked CORS-enabled, the app's own included.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());
  webkit_web_context_register_uri_scheme(
      context_ptr, std::string(kAppScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Impl*>(data)->serve_app(request);
      },
      s, nullptr);
  if (s->options.automation) {
    webkit_web_context_set_automation_allowed(context_ptr, TRUE);
    g_signal_connect(
        context_ptr, "automation-started",
        G_CALLBACK((+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          auto* info = webkit_application_info_new();
          webkit_application_info_set_name(info, self->context.config.display_name.c_str());
          auto v = self->context.config.parsed_version;
          webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                              static_cast<guint64>(v.minor),
                                              static_cast<guint64>(v.patch));
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                             return GTK_WIDGET(static_cast<Impl*>(d)->view);
                           }),
                           self);
        })),
        s);
  }

  s->content = GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
  std::vector<std::string> scripts(s->context.injected_scripts.begin(),
                                   s->context.injected_scripts.end());
  if (!s->context.page_defaults.empty()) {
    scripts.insert(scripts.begin(),
                   fmt::format("Object.defineProperty(window, '__qernoDefaults', {{value: "
                               "Object.freeze({})}});",
                               script_data(s->context.page_defaults)));
  }
  for (const auto& source : scripts) {
    auto* user_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(s->content.ptr, user_script);
    webkit_user_script_unref(user_script);
  }
  g_signal_connect(s->content.ptr,
                   (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->on_call(value, reply);
                     return TRUE;
                   }),
                   s);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          s->content.ptr, kMessageHandler, nullptr)) {
    return std::unexpected("the page's message handler cannot be registered");
  }

  auto* settings_ptr = webkit_settings_new_with_settings(
      "enable-developer-extras", s->options.developer_tools ? TRUE : FALSE,
      "javascript-can-access-clipboard", TRUE, "enable-back-forward-navigation-gestures", FALSE,
      nullptr);
  // Compositing without a GPU would be done by a software renderer (see
  // gpu.h): the page is drawn without it there.
  if (!has_gpu_render_node(kDriDevices)) {
    webkit_settings_set_hardware_acceleration_policy(settings_ptr,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log()->info("no GPU render node: the page is drawn without compositing");
  }
  s->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_ptr,
                                         "user-content-manager", s->content.ptr, "settings",
                                         settings_ptr, "is-controlled-by-automation",
                                         s->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings_ptr);

  g_signal_connect(s->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                     return static_cast<Impl*>(data)->allow_navigation(decision, type);
                   }),
                   s);
  // The default context menu is off: its Reload would put the page out of
  // step with the backend.
  g_signal_connect(
      s->view, "user-message-received",
      G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
        return static_cast<Impl*>(data)->on_page_message(message);
      }),
      s);
  g_signal_connect(
      s->view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        log()->error("the page's process ended ({})", static_cast<int>(reason));
        static_cast<Impl*>(data)->page_gone(true);
      }),
      s);
  g_signal_connect(s->view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(s->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       // Channels belong to one page; a new page starts with none.
                       self->page_gone(false);
                     }
                     if (event == WEBKIT_LOAD_FINISHED) {
                       self->loaded = true;
                     }
                   }),
                   s);
  g_signal_connect(s->view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     auto& press = static_cast<Impl*>(data)->last_press;
                     press.button = static_cast<int>(event->button);
                     press.root_x = static_cast<int>(event->x_root);
                     press.root_y = static_cast<int>(event->y_root);
                     press.time = event->time;
                     return FALSE;
                   }),
                   s);

  s->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* gtk_window = GTK_WINDOW(s->window);
  gtk_window_set_title(gtk_window, settings.title.c_str());
  gtk_window_set_default_size(gtk_window, static_cast<int>(settings.width),
                              static_cast<int>(settings.height));
  if (settings.min_width || settings.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(settings.min_width.value_or(0));
    hints.min_height = static_cast<int>(settings.min_height.value_or(0));
    gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (s->context.default_icon_png) {
    auto png = *s->context.default_icon_png;
    GObjectPtr<GInputStream> stream(
        g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr));
    GError* error = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream.ptr, nullptr, &error);
    if (icon != nullptr) {
      gtk_window_set_icon(gtk_window, icon);
      g_object_unref(icon);
    } else {
      log()->warn("failed to load the default window icon from the application icon resource: {}",
                  error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
    }
  }
  g_signal_connect(
      s->window, "window-state-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        self->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        self->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
      }),
      s);
  g_signal_connect(s->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Impl*>(data);
                     self->window = nullptr;
                     self->main->close();
                     if (self->loop != nullptr) {
                       g_main_loop_quit(self->loop);
                     }
                   }),
                   s);
  gtk_container_add(GTK_CONTAINER(s->window), GTK_WIDGET(s->view));
  gtk_widget_show_all(s->window);

  auto start = std::string(kAppOrigin) + "/" + settings.url;
  webkit_web_view_load_uri(s->view, start.c_str());
  // The setup hook runs once the loop is running, right after the window exists.
  s->main->post([s] { s->finish_setup(); });
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

std::expected<void, std::string> Shell::run() {
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  if (impl_->window != nullptr && !impl_->setup_error) {
    g_main_loop_run(impl_->loop);
  }
  g_main_loop_unref(std::exchange(impl_->loop, nullptr));
  if (impl_->setup_error) {
    return std::unexpected(*impl_->setup_error);
  }
  return {};
}

bool Shell::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  bool expired = false;
  guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done()) {
    if (expired) {
      return false;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!expired) {
    g_source_remove(timer);
  }
  return true;
}

void Shell::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(impl_->view, script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

std::expected<void, std::string> Shell::save_screenshot(const std::filesystem::path& file,
                                                        std::chrono::milliseconds limit) {
  struct Result {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  } result;
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        r->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (error != nullptr) {
          r->error = error->message;
          g_error_free(error);
        }
        r->done = true;
      },
      &result);
  if (!run_until([&] { return result.done; }, limit)) {
    return std::unexpected("the snapshot did not come in time");
  }
  if (result.surface == nullptr) {
    return std::unexpected(result.error);
  }
  auto status = cairo_surface_write_to_png(result.surface, file.c_str());
  cairo_surface_destroy(result.surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(cairo_status_to_string(status));
  }
  return {};
}

Shell::Size Shell::window_size() const {
  Size size;
  if (impl_->window != nullptr) {
    gtk_window_get_size(GTK_WINDOW(impl_->window), &size.width, &size.height);
  }
  return size;
}

void Shell::request_window_size(Size size) {
  if (impl_->window != nullptr) {
    gtk_window_resize(GTK_WINDOW(impl_->window), size.width, size.height);
  }
}

bool Shell::page_loaded() const {
  return impl_->loaded;
}

double Shell::zoom_level() const {
  return webkit_web_view_get_zoom_level(impl_->view);
}

bool Shell::press_key(unsigned key, unsigned modifiers) {
  auto* widget = GTK_WIDGET(impl_->view);
  GdkWindow* target = gtk_widget_get_window(widget);
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkKeymapKey* entries = nullptr;
  gint count = 0;
  if (target == nullptr || seat == nullptr ||
      !gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key, &entries,
                                         &count) ||
      count == 0) {
    return false;
  }
  const auto keycode = static_cast<guint16>(entries[0].keycode);
  g_free(entries);
  gtk_widget_grab_focus(widget);
  for (auto type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = static_cast<GdkWindow*>(g_object_ref(target));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = modifiers;
    event->key.keyval = key;
    event->key.hardware_keycode = keycode;
    gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  return true;
}

std::string Shell::current_uri() const {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri == nullptr ? std::string() : std::string(uri);
}

}  // namespace qerno::shell
