#include "app_origin.h"

#include "gobject_ptr.h"
#include "qerno/runtime/log.h"
#include "region_protocol.h"

#include <libsoup/soup.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace qerno::shell {
namespace {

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

void serve(WebKitURISchemeRequest* request, const AssetTable& assets) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = assets.serve(path == nullptr ? "" : path);
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                served.content_security_policy->c_str());
  }
  finish_request(request, std::move(served.body), served.content_type.c_str(), 200, "OK", headers);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const AssetTable& assets) {
  const std::string scheme(kAppScheme);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // fetch() works only for schemes marked CORS-enabled, the app's own included.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        serve(request, *static_cast<const AssetTable*>(data));
      },
      const_cast<AssetTable*>(&assets), nullptr);
}

std::string app_page_uri(std::string_view page) {
  return std::string(region::kAppOrigin) + "/" + std::string(page);
}

bool shows_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) {
    return false;
  }
  return region::is_app_page(uri);
}

bool keep_to_app_origin(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return false;  // the default handling
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target(uri == nullptr ? "" : uri);
  bool own = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && region::is_app_page(target);
  if (!own) {
    runtime::logger("qerno_remote::shell")->warn("refused to leave the page for {}", target);
    webkit_policy_decision_ignore(decision);
    return true;
  }
  return false;
}

}  // namespace qerno::shell
