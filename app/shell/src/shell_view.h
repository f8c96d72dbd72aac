// The web view of a shell, for the window tests that speak to the page's
// process directly (as a faulty or forged sender would).
#pragma once

#include "qerno/shell/shell.h"

#include <webkit2/webkit2.h>

namespace qerno::shell {

WebKitWebView* web_view_of(Shell& shell);

}  // namespace qerno::shell
