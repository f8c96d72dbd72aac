// The log records of the GLib-based libraries under the program (GTK,
// WebKitGTK, libsecret) go to the program's logger, under its filter, with
// the library's log domain as the target ("glib" when it names none):
// errors and criticals as errors, warnings as warnings, messages and
// information as information, debug records as debug.
//
//   runtime::init_logging();
//   route_library_logs();
//
// Call it once, before the libraries start; later calls do nothing.
#pragma once

namespace qerno::desktop {

void route_library_logs();

}  // namespace qerno::desktop
