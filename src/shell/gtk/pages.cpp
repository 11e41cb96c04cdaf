// Serving the embedded assets on our scheme, and the navigation policy that
// keeps every view on our own pages.
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/impl.hpp"

namespace shell::gtk {

// Finishes the request on every path: the 404 set first stands when the URI does not parse, names
// another host or carries a port, or when there are no assets.
void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  assets::Response r;
  r.status = 404;
  // The flag keeps percent escapes in the path, so assets::serve gets them undecoded.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (uri != nullptr && g_strcmp0(g_uri_get_host(uri), "localhost") == 0 && g_uri_get_port(uri) == -1 &&
      impl->options.assets != nullptr) {
    r = assets::serve(*impl->options.assets, impl->options.policy, g_uri_get_path(uri));
  }
  if (uri != nullptr) g_uri_unref(uri);

  // The bytes borrow this string instead of copying it. It lives on the heap because WebKit may
  // read the stream after this function returns; the free function deletes it with the last
  // reference.
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  const char* reason = r.status == 200 ? "OK" : r.status == 404 ? "Not Found" : "Internal Server Error";
  webkit_uri_scheme_response_set_status(response, guint(r.status), reason);
  if (!r.mime.empty()) webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  // With custom headers WebKit takes the MIME type from this map only.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes ownership of the headers, so they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returning TRUE tells WebKit the decision was made here. Requests for a new window are refused
// whatever their address; a navigation goes ahead only to one of our own pages, and a missing URI
// counts as foreign.
gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && bridge::is_own_page(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // Other decisions, such as those on responses, are left to WebKit's default handling.
  return FALSE;
}

}  // namespace shell::gtk
