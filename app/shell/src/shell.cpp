#include "qerno/shell/shell.h"

#include "app_origin.h"
#include "gobject_ptr.h"
#include "gpu.h"
#include "main_queue.h"
#include "page_calls.h"
#include "page_envelope.h"
#include "qerno/runtime/log.h"
#include "qerno/shell/data_folder.h"
#include "qerno/shell/icon.h"
#include "shell_internals.h"
#include "web_view_channels.h"
#include "window_operations.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

namespace qerno::shell {
namespace {

constexpr const char* kMessageHandler = "qerno";

std::shared_ptr<spdlog::logger> log() {
  return runtime::logger("qerno_remote::shell");
}

}  // namespace

std::filesystem::path default_web_extensions_dir() {
  std::error_code failed;
  auto program = std::filesystem::read_symlink("/proc/self/exe", failed);
  return (failed ? std::filesystem::path() : program.parent_path()) / kWebExtensionsFolder;
}

struct Shell::Impl : App {
  explicit Impl(AppContext c) : context(std::move(c)) {}
  AppContext context;
  SetupHook setup;
  ShellOptions options;
  std::optional<std::filesystem::path> data_folder;
  // Why there is no data folder, when it was found but cannot be used.
  std::optional<std::string> data_folder_error;
  ManagedValues managed_values;
  std::shared_ptr<MainQueue> main = std::make_shared<MainQueue>();
  WebViewChannels channels{main};
  PageCalls calls{*this, context, main};

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitWebContext> web_context;
  GObjectPtr<WebKitUserContentManager> content;
  GMainLoop* loop = nullptr;
  bool loaded = false;
  std::optional<std::string> setup_error;
  WindowState window_state;

  // App, from any thread.
  std::expected<void, std::string> emit(std::string_view name, nlohmann::json payload) override {
    bool posted = main->post([this, script = event_script(name, payload)] {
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
    return channels.open(id);
  }

  std::expected<std::filesystem::path, std::string> data_dir() const override {
    if (!data_folder) {
      return std::unexpected(
          data_folder_error.value_or("the application data folder cannot be resolved"));
    }
    return *data_folder;
  }

  ManagedValues& managed() override { return managed_values; }

  // Main thread: a call from the page shown now.
  void on_call(JSCValue* value, WebKitScriptMessageReply* reply) {
    calls.take(value, reply, shows_app_page(view) ? PageOrigin::Packaged : PageOrigin::Remote,
               {window, GTK_WIDGET(view), window_state});
  }

  // Main thread, once the window exists: the setup hook, then the calls
  // that came while it ran.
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
    calls.open_to_commands();
  }

  ~Impl() override {
    main->close();
    channels.detach();
    if (window != nullptr) {
      gtk_widget_destroy(window);
    }
  }
};

namespace {

// ----- Shell::create, step by step -------------------------------------------

// The data folder, made private before WebKit first touches it. One that is
// not the user's alone is not used: the window keeps its data in memory, and
// data_dir() reports why, so the setup hook ends the program with it.
void open_data_folder(Shell::Impl* s) {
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
  if (!folder) {
    return;
  }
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

// The web context: website data (local storage among it) in the data folder,
// so it survives a restart; the shell's web process extension; the app's
// own scheme.
std::expected<void, std::string> make_web_context(Shell::Impl* s) {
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
  register_app_scheme(context_ptr, s->context.assets);
  return {};
}

// Started by WebKitWebDriver: the automation session is told who the
// application is and drives the shell's own view.
void allow_automation(Shell::Impl* s) {
  auto* context_ptr = s->web_context.ptr;
  webkit_web_context_set_automation_allowed(context_ptr, TRUE);
  g_signal_connect(
      context_ptr, "automation-started",
      G_CALLBACK((+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* self = static_cast<Shell::Impl*>(data);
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
                           return GTK_WIDGET(static_cast<Shell::Impl*>(d)->view);
                         }),
                         self);
      })),
      s);
}

// The scripts every page starts with (the page defaults first), and the
// handler that takes the page's calls.
std::expected<void, std::string> add_page_scripts(Shell::Impl* s) {
  s->content = GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
  std::vector<std::string> scripts(s->context.injected_scripts.begin(),
                                   s->context.injected_scripts.end());
  if (!s->context.page_defaults.empty()) {
    scripts.insert(scripts.begin(), page_defaults_script(s->context.page_defaults));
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
                     static_cast<Shell::Impl*>(data)->on_call(value, reply);
                     return TRUE;
                   }),
                   s);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          s->content.ptr, kMessageHandler, nullptr)) {
    return std::unexpected("the page's message handler cannot be registered");
  }
  return {};
}

// The web view with its settings, kept on the app's origin; the channels
// follow its pages.
void make_web_view(Shell::Impl* s) {
  auto* context_ptr = s->web_context.ptr;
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
  s->channels.attach(s->view);

  g_signal_connect(
      s->view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer) -> gboolean { return keep_to_app_origin(decision, type); }),
      nullptr);
  g_signal_connect(
      s->view, "user-message-received",
      G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
        return static_cast<Shell::Impl*>(data)->channels.on_page_message(message);
      }),
      s);
  g_signal_connect(
      s->view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        log()->error("the page's process ended ({})", static_cast<int>(reason));
        static_cast<Shell::Impl*>(data)->channels.page_gone(true);
      }),
      s);
  // The default context menu is off: its Reload would put the page out of
  // step with the backend.
  g_signal_connect(s->view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(s->view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<Shell::Impl*>(data);
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       // Channels belong to one page; a new page starts with none.
                       self->channels.page_gone(false);
                     }
                     if (event == WEBKIT_LOAD_FINISHED) {
                       self->loaded = true;
                     }
                   }),
                   s);
}

void set_default_icon(GtkWindow* window, std::span<const std::uint8_t> png) {
  GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr));
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream.ptr, nullptr, &error);
  if (icon != nullptr) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  } else {
    runtime::logger(kImageLogTarget)
        ->warn("{}{}", kDefaultIconFailure, error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

// The window around the view, shown. Closing it ends the event loop.
void make_window(Shell::Impl* s, const WindowSettings& settings) {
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
    set_default_icon(gtk_window, *s->context.default_icon_png);
  }
  track_window_state(s->window, GTK_WIDGET(s->view), s->window_state);
  g_signal_connect(s->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Shell::Impl*>(data);
                     self->window = nullptr;
                     self->main->close();
                     if (self->loop != nullptr) {
                       g_main_loop_quit(self->loop);
                     }
                   }),
                   s);
  gtk_container_add(GTK_CONTAINER(s->window), GTK_WIDGET(s->view));
  gtk_widget_show_all(s->window);
}

}  // namespace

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
  s->calls.set_handler(std::move(handler));
  s->setup = std::move(setup);
  s->options = std::move(options);
  open_data_folder(s);
  if (s->context.config.windows.empty()) {
    return std::unexpected("the configuration has no window");
  }
  const auto& settings = s->context.config.windows.front();
  if (auto made = make_web_context(s); !made) {
    return std::unexpected(made.error());
  }
  if (s->options.automation) {
    allow_automation(s);
  }
  if (auto added = add_page_scripts(s); !added) {
    return std::unexpected(added.error());
  }
  make_web_view(s);
  make_window(s, settings);
  webkit_web_view_load_uri(s->view, app_page_uri(settings.url).c_str());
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

GtkWidget* ShellInternals::window(Shell& shell) {
  return shell.impl_->window;
}

WebKitWebView* ShellInternals::view(Shell& shell) {
  return shell.impl_->view;
}

bool ShellInternals::page_loaded(const Shell& shell) {
  return shell.impl_->loaded;
}

}  // namespace qerno::shell
