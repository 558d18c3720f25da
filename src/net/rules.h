#pragma once
// The HTTP client's rules, apart from libcurl and sockets: which requests can be formed, how a
// reply's header lines are read, where a redirect may take a request and what its next step carries
// along, and which proxy a request goes through. The transfer (net/transfer.cpp) asks them; URLs are
// taken apart elsewhere (net/url.h).
#include "net/request.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::net {

// Scheme, host and port of a URL, as the URL spells them (the port filled in from the scheme when
// the URL has none).
struct Origin {
  std::string scheme, host, port;

  // Scheme and host compared without regard to letter case.
  bool same_as(const Origin& o) const;
  // http or https.
  bool web() const;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// ---- Requests

// A header name is a token: anything else (a blank, a colon, a line break) would change what the
// request says.
bool valid_header_name(std::string_view name);

// Why the request cannot be formed, for a person; none when it can. (A URL that cannot be taken
// apart is left to the transfer, which fails with libcurl's own description.)
std::optional<std::string> request_fault(const Request& req);

// ---- Replies

// Collects a header line of the block being read into `head`: a status line starts the block
// afresh, a line that begins with a blank or a tab continues the value before it (joined by one
// blank), and the line's end and the blanks around a value are no part of it. A line without a
// colon is no header. (libcurl's header API finds each header by walking every one of its name: a
// reply of ten thousand headers took seconds.)
void take_header_line(std::vector<Header>& head, std::string_view line);

// ---- Redirects

inline constexpr int kMaxRedirects = 10;

// Whether a redirect to `target` (none: the Location is no URL) is followed; one that is not is
// itself the final reply.
bool follows_redirect(Redirects policy, const Origin& first, const std::optional<Origin>& target);

// The next step of a redirect that is followed.
struct RedirectStep {
  // The redirect cannot be followed: why, for a person. The rest says nothing then.
  std::optional<std::string> refused;
  Method method = Method::Get;
  bool drops_body = false;         // the body stays behind, and with it its Content-Type
  bool drops_credentials = false;  // Cookie and Authorization stay behind
};

// A 303 (and a 301 or 302 answering a POST) turns the request into a GET without a body; a 307 or
// 308 sends the same request again, which a streamed body cannot be. A step to another origin than
// the first URL's (or to one that cannot be told) leaves the caller's credentials behind.
// `followed`: the redirects followed before this one.
RedirectStep redirect_step(int followed, int status, Method method, bool streamed_body, const Origin& first,
                           const std::optional<Origin>& next);

// Takes out of the caller's headers what the step leaves behind.
void strip_headers(std::vector<Header>& headers, const RedirectStep& step);

// ---- Proxies

// The proxy settings of the environment, read once per request. libcurl reads only the lower-case
// http_proxy (a CGI program could be handed HTTP_PROXY by a client); this program is no CGI
// program, and either case is honoured, the lower case first. As with libcurl, a variable that is
// set, even empty, decides: an empty one means no proxy.
struct ProxyEnv {
  std::optional<std::string> http, https, all, none;

  // Each variable from `lookup` (nullptr: not set).
  static ProxyEnv read(const std::function<const char*(const char*)>& lookup);
  // From the process's environment.
  static ProxyEnv read();

  // The proxy for a request to `url`: the one of its scheme, else ALL_PROXY; "" for none.
  std::string for_url(std::string_view url) const;
  // The hosts reached without a proxy, as NO_PROXY gives them; "" for none.
  const char* no_proxy() const { return none ? none->c_str() : ""; }
};

}  // namespace mavrel::net
