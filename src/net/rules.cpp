/*
 * Decisions of the HTTP transfer made without libcurl: whether a request can be formed, how reply
 * header lines fold into a block, whether and how a redirect is followed, and which proxy a URL
 * uses. For each followed redirect, redirect_step builds a RedirectStep and strip_headers then
 * applies it to the caller's headers.
 */
#include "net/rules.h"

#include "common/ascii.h"
#include "net/texts.h"

#include <cstdlib>
#include <cstring>

namespace mavrel::net {

bool Origin::same_as(const Origin& o) const {
  // The port is compared as text and exactly, so "80" and "080" differ.
  return ascii::iequal(scheme, o.scheme) && ascii::iequal(host, o.host) && port == o.port;
}

bool Origin::web() const { return ascii::iequal(scheme, "http") || ascii::iequal(scheme, "https"); }

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // std::strchr also matches the string's terminating NUL, so a zero byte passes the list test
    // and is refused only by the c == 0 check.
    if (!ok || c == 0) return false;
  }
  return true;
}

std::optional<std::string> request_fault(const Request& req) {
  if (req.url.empty()) return texts::empty_address;
  const auto fault = [](const Header& h) -> std::optional<std::string> {
    if (!valid_header_name(h.name)) return texts::bad_header_name;
    if (!ascii::valid_header_value(h.value)) return texts::bad_header_value(h.name);
    return std::nullopt;
  };
  // Checks stop at the first fault, in this order: address, caller headers, origin header, then
  // body.
  for (const auto& h : req.headers)
    if (auto f = fault(h)) return f;
  if (req.origin_header)
    if (auto f = fault(req.origin_header->header)) return f;
  // An empty std::string body still counts as a body, so a GET carrying "" is refused.
  const bool has_body = !std::holds_alternative<std::monostate>(req.body);
  if (has_body && (req.method == Method::Get || req.method == Method::Head))
    return texts::body_on_get_or_head;
  if (auto* s = std::get_if<std::unique_ptr<BodyStream>>(&req.body)) {
    if (!*s) return texts::body_missing;
    if (!req.content_length) return texts::body_length_missing;
  }
  return std::nullopt;
}

void take_header_line(std::vector<Header>& head, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  // Each reply block (an interim 1xx, each redirect, the final reply) begins with a status line,
  // so the head collected so far is thrown away.
  if (line.starts_with("HTTP/")) {
    head.clear();
    return;
  }
  // "X: a" followed by " b" gives X the value "a b"; a continuation with no header before it, or
  // blank once trimmed, is dropped.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    const std::string_view more = trim(line);
    if (!head.empty() && !more.empty()) {
      std::string& value = head.back().value;
      if (!value.empty()) value += ' ';
      value += more;
    }
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  head.push_back(Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
}

bool follows_redirect(Redirects policy, const Origin& first, const std::optional<Origin>& target) {
  return target && target->web() && (policy == Redirects::Follow || target->same_as(first));
}

RedirectStep redirect_step(int followed, int status, Method method, bool streamed_body, const Origin& first,
                           const std::optional<Origin>& next) {
  RedirectStep step;
  if (followed >= kMaxRedirects) {
    step.refused = texts::too_many_redirects(kMaxRedirects);
    return step;
  }
  // A 303 turns anything but HEAD into GET; a 301 or 302 does so only for POST, so a PUT answered
  // by 302 stays a PUT and keeps its body.
  const bool to_get = (status == 303 && method != Method::Head) ||
                      ((status == 301 || status == 302) && method == Method::Post);
  if (!to_get && streamed_body) {
    step.refused = texts::redirect_needs_body_again;
    return step;
  }
  step.method = to_get ? Method::Get : method;
  step.drops_body = to_get;
  // Origins include scheme and port, so going from http to https on the same host also drops
  // Cookie and Authorization.
  step.drops_credentials = !next || !next->same_as(first);
  return step;
}

void strip_headers(std::vector<Header>& headers, const RedirectStep& step) {
  if (step.drops_body)
    std::erase_if(headers, [](const Header& h) { return ascii::iequal(h.name, "content-type"); });
  if (step.drops_credentials) {
    std::erase_if(headers, [](const Header& h) {
      return ascii::iequal(h.name, "cookie") || ascii::iequal(h.name, "authorization");
    });
  }
}

ProxyEnv ProxyEnv::read(const std::function<const char*(const char*)>& lookup) {
  const auto either = [&](const char* lower, const char* upper) -> std::optional<std::string> {
    if (const char* v = lookup(lower)) return std::string(v);
    if (const char* v = lookup(upper)) return std::string(v);
    return std::nullopt;
  };
  return {either("http_proxy", "HTTP_PROXY"), either("https_proxy", "HTTPS_PROXY"), either("all_proxy", "ALL_PROXY"),
          either("no_proxy", "NO_PROXY")};
}

ProxyEnv ProxyEnv::read() {
  return read([](const char* name) -> const char* { return std::getenv(name); });
}

std::string ProxyEnv::for_url(std::string_view url) const {
  const bool secure = url.size() >= 6 && ascii::iequal(url.substr(0, 6), "https:");
  const std::optional<std::string>& own = secure ? https : http;
  // A scheme's variable that is set wins even when empty: https_proxy="" with all_proxy set gives
  // "", no proxy.
  if (own) return *own;
  return all.value_or("");
}

}  // namespace mavrel::net
