// The window group of the shell operations ("shell:window|..."), answered by
// the window itself: what the page may ask of its window (full screen,
// maximised, focused, sizes, ...) and what it may do to it (full screen on
// and off, the maximise toggle and the window drag of its drag regions).
// Whether the page may call an operation at all is checked before.
//
// Main thread only.
#pragma once

#include "qerno/shell/invocation.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <string_view>

namespace qerno::shell {

// What the window operations know of the window beyond what GTK answers.
struct WindowState {
  bool fullscreen = false;
  bool maximized = false;
  bool iconified = false;
  // The latest pointer press on the view: a window drag starts from it.
  struct Press {
    int button = 0;
    int root_x = 0;
    int root_y = 0;
    guint32 time = 0;
  } last_press;
};

// Keeps `state` up to date with `window`'s state and the presses on `view`,
// for as long as both live; `state` outlives them.
void track_window_state(GtkWidget* window, GtkWidget* view, WindowState& state);

// The window, its view and their state, as one operation sees them.
struct WindowTarget {
  GtkWidget* window;
  GtkWidget* view;
  WindowState& state;
};

// The answer to the window operation `name` (the part after the group
// marker) with `args`; one this shell does not carry out is rejected as
// unsupported.
Answer run_window_operation(std::string_view name, const nlohmann::json& args,
                            const WindowTarget& target);

}  // namespace qerno::shell
