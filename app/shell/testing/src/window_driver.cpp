#include "qerno/shell_testing/window_driver.h"

#include "shell_internals.h"

#include <gtk/gtk.h>

namespace qerno::shell_testing {

bool WindowDriver::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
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

void WindowDriver::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(web_view(), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::expected<void, std::string> WindowDriver::save_screenshot(const std::filesystem::path& file,
                                                               std::chrono::milliseconds limit) {
  struct Result {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  } result;
  webkit_web_view_get_snapshot(
      web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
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

WindowDriver::Size WindowDriver::window_size() const {
  Size size;
  if (auto* window = shell::ShellInternals::window(*shell_); window != nullptr) {
    gtk_window_get_size(GTK_WINDOW(window), &size.width, &size.height);
  }
  return size;
}

void WindowDriver::request_window_size(Size size) {
  if (auto* window = shell::ShellInternals::window(*shell_); window != nullptr) {
    gtk_window_resize(GTK_WINDOW(window), size.width, size.height);
  }
}

bool WindowDriver::page_loaded() const {
  return shell::ShellInternals::page_loaded(*shell_);
}

double WindowDriver::zoom_level() const {
  return webkit_web_view_get_zoom_level(web_view());
}

bool WindowDriver::press_key(unsigned key, unsigned modifiers) {
  auto* widget = GTK_WIDGET(web_view());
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

std::string WindowDriver::current_uri() const {
  const char* uri = webkit_web_view_get_uri(web_view());
  return uri == nullptr ? std::string() : std::string(uri);
}

WebKitWebView* WindowDriver::web_view() const {
  return shell::ShellInternals::view(*shell_);
}

}  // namespace qerno::shell_testing
