#include "shell/page_scheme.h"

#include "shell/page_policy.h"

#include <webkit2/webkit2.h>

#include <string>

namespace mavrel::shell {
namespace {

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* table = static_cast<const AssetTable*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve(*table, path ? path : "");
  if (!served) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  // The view reads the type from these headers once they are given (a script without it would not run).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", page_policy(*table).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The page's script is a set of modules, which the view fetches in CORS mode and, from a local
  // scheme, checks as if from elsewhere: each file names the page's own origin as the one reader.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void serve_page_files(WebKitWebContext* context, const AssetTable& assets) {
  // A copy of the table for the handler, which may outlive the application object.
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), &serve_request, new AssetTable(assets),
                                         [](gpointer p) { delete static_cast<AssetTable*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, std::string(kScheme).c_str());
}

}  // namespace mavrel::shell
