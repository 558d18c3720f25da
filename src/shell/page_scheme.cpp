#include "shell/page_scheme.h"

#include "shell/page_policy.h"

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <utility>

namespace mavrel::shell {
namespace {

struct Served {
  AssetTable assets;
  std::shared_ptr<AnswerPickup> pickup;
};

void finish_not_found(WebKitURISchemeRequest* request, const std::string& why) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

// Answers with `body` (moved from) of the given type.
void finish(WebKitURISchemeRequest* request, std::string body, const std::string& content_type, const std::string& policy) {
  auto* kept = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(kept->data(), kept->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, kept);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The view reads the type from these headers once they are given (a script without it would not run).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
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

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* served = static_cast<const Served*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw_path ? raw_path : "";
  if (path.starts_with(AnswerPickup::kPath)) {
    auto answer = served->pickup->take(path.substr(AnswerPickup::kPath.size()));
    if (!answer) return finish_not_found(request, "no such answer");
    return finish(request, std::move(*answer), "application/json", page_policy(served->assets));
  }
  auto file = serve(served->assets, path);
  if (!file) return finish_not_found(request, file.error());
  finish(request, std::move(file->body), file->content_type, page_policy(served->assets));
}

}  // namespace

void serve_page_files(WebKitWebContext* context, const AssetTable& assets, std::shared_ptr<AnswerPickup> pickup) {
  // A copy of the table for the handler, which may outlive the application object.
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), &serve_request,
                                         new Served{assets, std::move(pickup)},
                                         [](gpointer p) { delete static_cast<Served*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, std::string(kScheme).c_str());
}

}  // namespace mavrel::shell
