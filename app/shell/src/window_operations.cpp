#include "window_operations.h"

#include "qerno/shell/operations.h"

#include <fmt/format.h>

#include <array>

namespace qerno::shell {
namespace {

using Json = nlohmann::json;

Answer ok(Json value) {
  return {true, std::move(value)};
}
Answer fail(std::string text) {
  return {false, std::move(text)};
}

GtkWindow* gtk_window_of(const WindowTarget& target) {
  return GTK_WINDOW(target.window);
}

// A size in physical pixels, as the page's script interface reports sizes.
Json physical_size(int width, int height, const WindowTarget& target) {
  const int scale = gtk_widget_get_scale_factor(target.window);
  return Json{{"width", width * scale}, {"height", height * scale}};
}

// ----- queries ---------------------------------------------------------------

Answer is_fullscreen(const WindowTarget& target, const Json&) {
  return ok(target.state.fullscreen);
}
Answer is_maximized(const WindowTarget& target, const Json&) {
  return ok(target.state.maximized);
}
Answer is_minimized(const WindowTarget& target, const Json&) {
  return ok(target.state.iconified);
}
Answer is_focused(const WindowTarget& target, const Json&) {
  return ok(static_cast<bool>(gtk_window_is_active(gtk_window_of(target))));
}
Answer is_visible(const WindowTarget& target, const Json&) {
  return ok(static_cast<bool>(gtk_widget_get_visible(target.window)));
}
Answer is_decorated(const WindowTarget& target, const Json&) {
  return ok(static_cast<bool>(gtk_window_get_decorated(gtk_window_of(target))));
}
// The window can always be resized, maximised, minimised and closed, and is
// never disabled or kept above the others.
Answer always(const WindowTarget&, const Json&) {
  return ok(true);
}
Answer never(const WindowTarget&, const Json&) {
  return ok(false);
}
Answer title(const WindowTarget& target, const Json&) {
  return ok(gtk_window_get_title(gtk_window_of(target)));
}
Answer scale_factor(const WindowTarget& target, const Json&) {
  return ok(gtk_widget_get_scale_factor(target.window));
}
Answer inner_size(const WindowTarget& target, const Json&) {
  GtkAllocation allocation;
  gtk_widget_get_allocation(target.view, &allocation);
  return ok(physical_size(allocation.width, allocation.height, target));
}
Answer outer_size(const WindowTarget& target, const Json&) {
  int width = 0;
  int height = 0;
  gtk_window_get_size(gtk_window_of(target), &width, &height);
  return ok(physical_size(width, height, target));
}
Answer all_windows(const WindowTarget&, const Json&) {
  return ok(Json::array({"main"}));
}

// ----- changes ---------------------------------------------------------------

Answer set_fullscreen(const WindowTarget& target, const Json& args) {
  if (!args.is_object() || !args.contains("value") || !args["value"].is_boolean()) {
    return fail("set_fullscreen needs a flag");
  }
  if (args["value"].get<bool>()) {
    gtk_window_fullscreen(gtk_window_of(target));
  } else {
    gtk_window_unfullscreen(gtk_window_of(target));
  }
  return ok(nullptr);
}

Answer start_dragging(const WindowTarget& target, const Json&) {
  const auto& press = target.state.last_press;
  if (press.button == 0) {
    return fail("no pointer press to drag with");
  }
  gtk_window_begin_move_drag(gtk_window_of(target), press.button, press.root_x, press.root_y,
                             press.time);
  return ok(nullptr);
}

Answer toggle_maximize(const WindowTarget& target, const Json&) {
  if (target.state.maximized) {
    gtk_window_unmaximize(gtk_window_of(target));
  } else {
    gtk_window_maximize(gtk_window_of(target));
  }
  return ok(nullptr);
}

// ----- the table -------------------------------------------------------------

using Body = Answer (*)(const WindowTarget&, const Json& args);

struct WindowOperation {
  std::string_view name;
  Body body;
};

constexpr std::array kWindowOperations{
    WindowOperation{"is_fullscreen", is_fullscreen},
    WindowOperation{"set_fullscreen", set_fullscreen},
    WindowOperation{"start_dragging", start_dragging},
    WindowOperation{"internal_toggle_maximize", toggle_maximize},
    WindowOperation{"is_maximized", is_maximized},
    WindowOperation{"is_minimized", is_minimized},
    WindowOperation{"is_focused", is_focused},
    WindowOperation{"is_visible", is_visible},
    WindowOperation{"is_decorated", is_decorated},
    WindowOperation{"is_resizable", always},
    WindowOperation{"is_maximizable", always},
    WindowOperation{"is_minimizable", always},
    WindowOperation{"is_closable", always},
    WindowOperation{"is_enabled", always},
    WindowOperation{"is_always_on_top", never},
    WindowOperation{"title", title},
    WindowOperation{"scale_factor", scale_factor},
    WindowOperation{"inner_size", inner_size},
    WindowOperation{"outer_size", outer_size},
    WindowOperation{"get_all_windows", all_windows},
};

}  // namespace

void track_window_state(GtkWidget* window, GtkWidget* view, WindowState& state) {
  g_signal_connect(
      window, "window-state-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
        auto& now = *static_cast<WindowState*>(data);
        now.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        now.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        now.iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
      }),
      &state);
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
                     auto& press = static_cast<WindowState*>(data)->last_press;
                     press.button = static_cast<int>(event->button);
                     press.root_x = static_cast<int>(event->x_root);
                     press.root_y = static_cast<int>(event->y_root);
                     press.time = event->time;
                     return FALSE;
                   }),
                   &state);
}

Answer run_window_operation(std::string_view name, const nlohmann::json& args,
                            const WindowTarget& target) {
  for (const auto& operation : kWindowOperations) {
    if (operation.name == name) {
      return operation.body(target, args);
    }
  }
  return fail(unsupported_message(fmt::format("shell:window|{}", name)));
}

}  // namespace qerno::shell
