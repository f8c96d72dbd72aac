// The app's own origin, qerno://localhost: the scheme on the web context,
// its requests answered from the packaged page files with their policy, and
// the web view kept on it. Only the page of this origin (the packaged page)
// is trusted with commands, shell operations and frame channels.
//
// Main thread only.
#pragma once

#include "qerno/shell/assets.h"

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace qerno::shell {

inline constexpr std::string_view kAppScheme = "qerno";

// Registers the app's scheme on `context`, answered from `assets`, which
// must outlive the context.
void register_app_scheme(WebKitWebContext* context, const AssetTable& assets);

// The address of the packaged page `page` ("index.html").
std::string app_page_uri(std::string_view page);

// Whether `view` shows a page of the app's origin.
bool shows_app_page(WebKitWebView* view);

// The view's navigation policy: every navigation that would leave the app's
// origin is refused (and logged). True when it decided; false leaves the
// decision to WebKit's default handling.
bool keep_to_app_origin(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

}  // namespace qerno::shell
