/*
 * Every function builds a fresh CURLU handle (freed by UrlPtr), parses with spaces allowed, and
 * reads parts back through url_part; resolve parses the base and then the location into the same
 * handle, so libcurl does the relative resolution.
 */
#include "net/url.h"

#include "net/curl_handles.h"

namespace mavrel::net {

namespace {

// None when the part is absent or cannot be read; libcurl's allocated copy is copied out and
// freed.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

}  // namespace

std::optional<Origin> origin_of(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  return url_part(u.get(), CURLUPART_URL);
}

std::optional<std::string> web_origin(std::string_view url) {
  auto o = origin_of(std::string(url));
  if (!o || !o->web()) return std::nullopt;
  const auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  return lower(o->scheme) + "://" + lower(o->host) + ":" + o->port;
}

}  // namespace mavrel::net
