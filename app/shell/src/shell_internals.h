// The window's parts behind a Shell, for the driver of the window tests and
// benchmarks (testing/), which reaches what no user of the shell may.
//
// Main thread only.
#pragma once

#include "qerno/shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace qerno::shell {

struct ShellInternals {
  // Null once the window is closed.
  static GtkWidget* window(Shell& shell);
  static WebKitWebView* view(Shell& shell);
  // Whether the page has finished loading since the window opened.
  static bool page_loaded(const Shell& shell);
};

}  // namespace qerno::shell
