// The HTTP client's rules on their own, without a connection: which requests can be formed, where
// a redirect may go and what its next step carries, which proxy a request takes, how URLs are
// taken apart, and what a person reads of a failure.
#include "net/failure.h"
#include "net/rules.h"
#include "net/url.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace mavrel;
using namespace std::chrono_literals;

namespace {

// Origin of the first request; redirects, origin checks and credential decisions are judged
// against it, with the port kept as text.
const net::Origin kFirst{"https", "files.example", "443"};

// A body stream whose pull returns an empty span; the cases use it where a request must carry a
// stream but its bytes don't matter.
class NullStream final : public net::BodyStream {
 public:
  std::span<const std::uint8_t> pull() override { return {}; }
};

// Keeps only the header names, in order, so a test can check which headers stayed and in what
// order.
std::vector<std::string> names(const std::vector<net::Header>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.name);
  return out;
}

TEST(NetRules, RequestsThatCannotBeFormedAreToldWhy) {
  enum class Body { None, Text, Stream, NullStream };
  struct Case {
    net::Method method;
    std::string_view url;
    net::Header header;
    Body body;
    std::optional<std::uint64_t> length;
    std::optional<std::string_view> fault;
  };
  // Each case sets one header and one kind of body; an empty fault means the request is accepted.
  // The rows show the rules: a header name with a blank, a colon or a non-ASCII byte, or an empty
  // name, is refused; a value with CR, LF or DEL is refused while a tab or an empty value is
  // accepted; GET and HEAD take no body; a streamed body needs a content length. The expected
  // texts are Spanish and compared byte for byte.
  static const Case cases[] = {
      {net::Method::Get, "https://h/x", {"X-A", "b"}, Body::None, {}, {}},
      {net::Method::Get, "", {"X-A", "b"}, Body::None, {}, "dirección vacía"},
      {net::Method::Get, "https://h/x", {"Bad Name", "v"}, Body::None, {}, "nombre de cabecera no válido"},
      {net::Method::Get, "https://h/x", {"", "v"}, Body::None, {}, "nombre de cabecera no válido"},
      {net::Method::Get, "https://h/x", {"X:Y", "v"}, Body::None, {}, "nombre de cabecera no válido"},
      {net::Method::Get, "https://h/x", {"Ñame", "v"}, Body::None, {}, "nombre de cabecera no válido"},
      {net::Method::Get, "https://h/x", {"X-A", "line\r\nInjected: 1"}, Body::None, {}, "valor no válido en la cabecera X-A"},
      {net::Method::Get, "https://h/x", {"X-A", "del\x7f"}, Body::None, {}, "valor no válido en la cabecera X-A"},
      {net::Method::Get, "https://h/x", {"X-A", "a\tb"}, Body::None, {}, {}},
      {net::Method::Get, "https://h/x", {"X-A", ""}, Body::None, {}, {}},
      {net::Method::Get, "https://h/x", {"X-A", "b"}, Body::Text, {}, "una petición GET o HEAD no lleva cuerpo"},
      {net::Method::Head, "https://h/x", {"X-A", "b"}, Body::Stream, 4, "una petición GET o HEAD no lleva cuerpo"},
      {net::Method::Post, "https://h/x", {"X-A", "b"}, Body::None, {}, {}},
      {net::Method::Post, "https://h/x", {"X-A", "b"}, Body::Text, {}, {}},
      {net::Method::Put, "https://h/x", {"X-A", "b"}, Body::Stream, 4, {}},
      {net::Method::Put, "https://h/x", {"X-A", "b"}, Body::Stream, {}, "falta la longitud del cuerpo de la petición"},
      {net::Method::Put, "https://h/x", {"X-A", "b"}, Body::NullStream, 4, "falta el cuerpo de la petición"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.header.name + ": " + c.header.value);
    net::Request r;
    r.method = c.method;
    r.url = c.url;
    r.headers.push_back(c.header);
    r.content_length = c.length;
    switch (c.body) {
      case Body::None: break;
      case Body::Text: r.body = std::string("{}"); break;
      case Body::Stream: r.body = std::make_unique<NullStream>(); break;
      // The body holds an empty unique_ptr, so the request has a stream body with no stream behind
      // it, which is told apart from Body::None.
      case Body::NullStream: r.body = std::unique_ptr<net::BodyStream>(); break;
    }
    const auto fault = net::request_fault(r);
    // Turns the string_view expectation into optional<string> so that "no fault" compares as
    // nullopt against nullopt.
    EXPECT_EQ(fault, c.fault ? std::optional<std::string>(*c.fault) : std::nullopt);
  }
}

TEST(NetRules, ReplyHeaderLinesAreCollectedAsReceivedFoldedAndTrimmed) {
  struct Case {
    std::string_view what;
    std::vector<std::string_view> lines;
    std::vector<net::Header> head;
  };
  // Each line is passed with its line end, CRLF or a bare LF, as a header callback would receive
  // it. A status line starts the list over, and a line that begins with a blank or tab continues
  // the last header's value.
  const Case cases[] = {
      {"names and values byte for byte, in order, each Set-Cookie its own",
       {"HTTP/1.1 200 OK\r\n", "X-Case: MiXeD\r\n", "Set-Cookie: a=1\r\n", "set-cookie: b=2\r\n"},
       {{"X-Case", "MiXeD"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}},
      {"blanks and tabs around a value are no part of it, those inside are",
       {"HTTP/1.1 200 OK\r\n", "X-Pad: \t a  b \t\r\n", "X-Bare:v\n", "X-Empty:   \r\n"},
       {{"X-Pad", "a  b"}, {"X-Bare", "v"}, {"X-Empty", ""}}},
      {"a folded value is joined by one blank",
       {"HTTP/1.1 200 OK\r\n", "X-Long: first\r\n", "   second\r\n", "\tthird \r\n", "X-Next: n\r\n"},
       {{"X-Long", "first second third"}, {"X-Next", "n"}}},
      {"a fold onto an empty value, or of blanks only, adds no blank",
       {"HTTP/1.1 200 OK\r\n", "X-Empty:\r\n", " later\r\n", "X-Same: v\r\n", " \t \r\n"},
       {{"X-Empty", "later"}, {"X-Same", "v"}}},
      {"a fold before any header, and a line without a colon, are dropped",
       {"HTTP/1.1 200 OK\r\n", " stray\r\n", "no colon here\r\n", "X-A: 1\r\n"},
       {{"X-A", "1"}}},
      {"a colon in the value stays",
       {"HTTP/1.1 302 Found\r\n", "Location: http://h:8080/x\r\n"},
       {{"Location", "http://h:8080/x"}}},
      {"an interim reply's headers give way to the final reply's",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "HTTP/1.1 201 Created\r\n", "X-Final: 2\r\n"},
       {{"X-Final", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The list starts with an entry left from before; no expected list keeps it, so the first
    // status line must clear it, just as the interim reply's headers are cleared by the final
    // status line.
    std::vector<net::Header> head{{"X-Before", "left over"}};
    for (const auto line : c.lines) net::take_header_line(head, line);
    EXPECT_EQ(head, c.head);
  }
}

TEST(NetRules, RedirectsAreFollowedOnlyOverTheWebAndWhereTheClientAllows) {
  struct Case {
    net::Redirects policy;
    std::optional<net::Origin> target;
    bool followed;
  };
  // Follow accepts any http or https target, whatever the case of the scheme, and refuses other
  // schemes and a target whose origin can't be told. SameOrigin compares scheme and host without
  // regard to case and the port exactly, against kFirst.
  static const Case cases[] = {
      {net::Redirects::Follow, net::Origin{"https", "files.example", "443"}, true},
      {net::Redirects::Follow, net::Origin{"http", "elsewhere.example", "8080"}, true},
      {net::Redirects::Follow, net::Origin{"HTTPS", "elsewhere.example", "443"}, true},
      {net::Redirects::Follow, net::Origin{"ftp", "files.example", "21"}, false},
      {net::Redirects::Follow, net::Origin{"file", "", "0"}, false},
      {net::Redirects::Follow, std::nullopt, false},
      {net::Redirects::SameOrigin, net::Origin{"https", "files.example", "443"}, true},
      {net::Redirects::SameOrigin, net::Origin{"HTTPS", "Files.Example", "443"}, true},
      {net::Redirects::SameOrigin, net::Origin{"https", "files.example", "8443"}, false},
      {net::Redirects::SameOrigin, net::Origin{"http", "files.example", "443"}, false},
      {net::Redirects::SameOrigin, net::Origin{"https", "evil.example", "443"}, false},
      {net::Redirects::SameOrigin, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target ? c.target->scheme + "://" + c.target->host + ":" + c.target->port : "(no URL)");
    SCOPED_TRACE(c.policy == net::Redirects::Follow ? "Follow" : "SameOrigin");
    EXPECT_EQ(net::follows_redirect(c.policy, kFirst, c.target), c.followed);
  }
}

TEST(NetRules, EachRedirectStepKeepsOrLeavesBehindTheBodyAndTheCredentials) {
  using M = net::Method;
  // Differs from kFirst only in letter case, so it counts as the same origin and credentials are
  // kept.
  const net::Origin same{"HTTPS", "FILES.example", "443"};
  const net::Origin other{"https", "cdn.example", "443"};
  constexpr std::string_view kResend = "la redirección pide enviar otra vez el cuerpo, que no se guarda";
  struct Case {
    // How many redirects were already followed before this one; ten is the most allowed, so a step
    // taken after ten is refused whatever its status, method or target.
    int followed;
    int status;
    M method;
    // Whether the body is a stream; a stream can't be sent twice, so any step that keeps both
    // method and body is refused for it, as the 302 PUT and the 307 and 308 rows show.
    bool streamed;
    std::optional<net::Origin> next;
    std::optional<std::string_view> refused;
    M method_after;
    bool drops_body;
    bool drops_credentials;
  };
  // A 301 PUT keeps its method and body, while a 302 PUT that is streamed is refused, because
  // keeping the PUT would mean sending the stream again. A HEAD stays a HEAD under 302 and 303 and
  // never drops a body.
  const Case cases[] = {
      // 303 makes a GET of anything but a HEAD.
      {0, 303, M::Post, false, same, {}, M::Get, true, false},
      {0, 303, M::Put, true, same, {}, M::Get, true, false},
      {0, 303, M::Get, false, same, {}, M::Get, true, false},
      {0, 303, M::Head, false, same, {}, M::Head, false, false},
      // 301 and 302 make a GET of a POST only.
      {0, 301, M::Post, true, same, {}, M::Get, true, false},
      {0, 302, M::Post, false, same, {}, M::Get, true, false},
      {0, 301, M::Put, false, same, {}, M::Put, false, false},
      {0, 302, M::Put, true, same, kResend, M::Get, false, false},
      {0, 302, M::Head, false, same, {}, M::Head, false, false},
      // 307 and 308 send the same request again, which a stream cannot be.
      {0, 307, M::Post, false, same, {}, M::Post, false, false},
      {0, 308, M::Put, false, same, {}, M::Put, false, false},
      {0, 307, M::Post, true, same, kResend, M::Get, false, false},
      {0, 308, M::Put, true, same, kResend, M::Get, false, false},
      // Credentials stay behind on the way to another origin, or to one that cannot be told.
      {0, 302, M::Get, false, other, {}, M::Get, false, true},
      {0, 307, M::Post, false, other, {}, M::Post, false, true},
      {0, 302, M::Get, false, std::nullopt, {}, M::Get, false, true},
      {0, 302, M::Get, false, net::Origin{"http", "files.example", "443"}, {}, M::Get, false, true},
      {0, 302, M::Get, false, net::Origin{"https", "files.example", "8443"}, {}, M::Get, false, true},
      // Ten redirects in a row are followed, an eleventh is not.
      {9, 302, M::Get, false, same, {}, M::Get, false, false},
      {10, 302, M::Get, false, same, "más de 10 redirecciones", M::Get, false, false},
      {10, 303, M::Post, false, other, "más de 10 redirecciones", M::Get, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("after " + std::to_string(c.followed) + ": " + std::to_string(c.status) + " to method " +
                 std::to_string(static_cast<int>(c.method)) + (c.streamed ? " streamed" : "") +
                 (c.next ? " -> " + c.next->host + ":" + c.next->port : " -> ?"));
    const auto step = net::redirect_step(c.followed, c.status, c.method, c.streamed, kFirst, c.next);
    EXPECT_EQ(step.refused, c.refused ? std::optional<std::string>(*c.refused) : std::nullopt);
    // A refused step is not taken, so its method and flags are not checked.
    if (c.refused) continue;
    EXPECT_EQ(step.method, c.method_after);
    EXPECT_EQ(step.drops_body, c.drops_body);
    EXPECT_EQ(step.drops_credentials, c.drops_credentials);
  }
}

TEST(NetRules, AStepTakesOutOnlyTheHeadersItLeavesBehind) {
  // Header names are in mixed case so that matching must ignore case; Content-Length and Cookie2
  // are there to show which names are not matched.
  const std::vector<net::Header> caller = {
      {"content-type", "application/json"}, {"Cookie", "s=1"},    {"X-Trace", "t"},
      {"AUTHORIZATION", "Bearer x"},         {"Content-Length", "2"}, {"Cookie2", "c"},
  };
  struct Case {
    bool drops_body;
    bool drops_credentials;
    std::vector<std::string> kept;
  };
  // Dropping the body removes content-type but keeps Content-Length; dropping credentials removes
  // Cookie and AUTHORIZATION but keeps Cookie2. X-Trace always stays, and the headers that remain
  // keep their order.
  const Case cases[] = {
      {false, false, {"content-type", "Cookie", "X-Trace", "AUTHORIZATION", "Content-Length", "Cookie2"}},
      {true, false, {"Cookie", "X-Trace", "AUTHORIZATION", "Content-Length", "Cookie2"}},
      {false, true, {"content-type", "X-Trace", "Content-Length", "Cookie2"}},
      {true, true, {"X-Trace", "Content-Length", "Cookie2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.drops_body ? "body " : "") + (c.drops_credentials ? "credentials" : ""));
    auto headers = caller;
    // Designated initialisers set only the two flags; every other field of the step keeps its
    // default.
    net::strip_headers(headers, net::RedirectStep{.drops_body = c.drops_body, .drops_credentials = c.drops_credentials});
    EXPECT_EQ(names(headers), c.kept);
  }
}

TEST(NetRules, TheProxyComesFromTheEnvironmentInEitherCase) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string_view url;
    std::string_view proxy;
    std::string_view no_proxy;
  };
  // The rows show the order: the lowercase name wins over the uppercase one, a scheme's own
  // variable wins over ALL_PROXY, HTTP_PROXY is not used for https, and a variable that is set but
  // empty means no proxy, even when ALL_PROXY is set. no_proxy is handed back as written,
  // lowercase first.
  const Case cases[] = {
      {{}, "https://h/", "", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://h/", "http://p:1", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://h/", "", ""},
      {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:1"}}, "http://h/", "http://lower:1", ""},
      {{{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://p:1"}}, "https://h/", "http://s:1", ""},
      {{{"https_proxy", "http://s:1"}}, "HTTPS://h/", "http://s:1", ""},
      {{{"ALL_PROXY", "socks5://a:1"}}, "https://h/", "socks5://a:1", ""},
      {{{"all_proxy", "socks5://a:1"}, {"HTTP_PROXY", "http://p:1"}}, "http://h/", "http://p:1", ""},
      // Set but empty: no proxy, whatever ALL_PROXY says.
      {{{"https_proxy", ""}, {"ALL_PROXY", "socks5://a:1"}}, "https://h/", "", ""},
      {{{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "h,.local"}}, "https://h/", "http://s:1", "h,.local"},
      {{{"no_proxy", "lower"}, {"NO_PROXY", "upper"}}, "https://h/", "", "lower"},
  };
  for (const auto& c : cases) {
    std::string trace(c.url);
    for (const auto& [k, v] : c.env) trace += " " + k + "=" + v;
    SCOPED_TRACE(trace);
    // read takes a lookup that returns nullptr for an unset name, so the test serves names from
    // the case's map instead of the process environment; the returned pointers stay valid because
    // the map outlives the read.
    const auto env = net::ProxyEnv::read([&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(env.for_url(c.url), c.proxy);
    EXPECT_EQ(std::string_view(env.no_proxy()), c.no_proxy);
  }
}

TEST(NetRules, UrlsAreTakenApartAsTheTransferSendsThem) {
  struct Case {
    std::string_view url;
    std::optional<net::Origin> origin;
    std::optional<std::string_view> web;
  };
  // origin_of lowercases the scheme, keeps the host as written and fills in the default port (443,
  // 80, 21) when none is given. web_origin is produced only for http and https, lowercases the
  // host and always writes the port. A URL without a scheme, an empty one, or an unclosed IPv6
  // bracket gives neither.
  static const Case cases[] = {
      {"https://files.example/a/b?c", net::Origin{"https", "files.example", "443"}, "https://files.example:443"},
      {"http://files.example", net::Origin{"http", "files.example", "80"}, "http://files.example:80"},
      {"HTTPS://Files.Example:8443/", net::Origin{"https", "Files.Example", "8443"}, "https://files.example:8443"},
      {"http://127.0.0.1:9/x", net::Origin{"http", "127.0.0.1", "9"}, "http://127.0.0.1:9"},
      {"http://[::1]:8080/", net::Origin{"http", "[::1]", "8080"}, "http://[::1]:8080"},
      {"ftp://files.example/x", net::Origin{"ftp", "files.example", "21"}, {}},
      {"", {}, {}},
      {"files.example/x", {}, {}},
      {"http://[::1", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(net::origin_of(std::string(c.url)), c.origin);
    EXPECT_EQ(net::web_origin(c.url), c.web ? std::optional<std::string>(*c.web) : std::nullopt);
  }
}

TEST(NetRules, ALocationIsResolvedAgainstTheRequestsUrl) {
  struct Case {
    std::string_view base;
    std::string_view location;
    std::optional<std::string_view> target;
  };
  // A relative path replaces the last segment of the base path, and the base query is dropped
  // unless the reference is a query alone. A scheme-relative reference takes the base scheme.
  // Other schemes resolve too, since whether to follow them is follows_redirect's decision. A
  // blank is percent-encoded, and an empty base gives no target.
  static const Case cases[] = {
      {"https://files.example/a/b?q=1", "/c", "https://files.example/c"},
      {"https://files.example/a/b?q=1", "c", "https://files.example/a/c"},
      {"https://files.example/a/b", "../c?d=1", "https://files.example/c?d=1"},
      {"https://files.example/a/b", "//cdn.example/x", "https://cdn.example/x"},
      {"https://files.example/a/b", "http://other.example:8080/y", "http://other.example:8080/y"},
      {"https://files.example/a/b", "?only=query", "https://files.example/a/b?only=query"},
      {"https://files.example/a/b", "ftp://files.example/z", "ftp://files.example/z"},
      {"https://files.example/a/b", "/with space", "https://files.example/with%20space"},
      {"", "/c", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.location));
    EXPECT_EQ(net::resolve(std::string(c.base), std::string(c.location)),
              c.target ? std::optional<std::string>(*c.target) : std::nullopt);
  }
}

TEST(NetRules, FailuresAreToldInShortSpanishAndOnlyTheNetworksOnesMeanOutOfReach) {
  const net::Origin server{"https", "files.example", "443"};
  const net::ClientOptions plain{};
  // Only the total timeout is set; the three slow-transfer options set a byte rate and the time it
  // must last.
  const net::ClientOptions timed{.total_timeout = 300ms};
  const net::ClientOptions timed_s{.total_timeout = 30s};
  const net::ClientOptions floor_kib{.low_speed_limit = 1024, .low_speed_time = 30s};
  const net::ClientOptions floor_bytes{.low_speed_limit = 1000, .low_speed_time = 5s};
  const net::ClientOptions floor_mib{.low_speed_limit = 1 << 20, .low_speed_time = 10s};
  struct Case {
    CURLcode rc;
    std::string_view detail;
    bool known_server;
    const net::ClientOptions* options;
    std::string_view text;
    bool unreachable;
  };
  // The detail text decides among timeouts: a too-slow detail reports the speed floor, shown as 1
  // KiB/s for 1024, 1000 bytes/s for 1000 and 1 MiB/s for 1 << 20; a connection, resolving or
  // failed-to-connect detail reports a connect timeout even when a total timeout is set; any other
  // detail reports the total timeout in ms or s, or no figure when none is set. An unknown origin
  // shows as "?", and an unlisted code falls back to a generic text carrying libcurl's number.
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, "", true, &plain, "no se encuentra el servidor files.example", true},
      {CURLE_COULDNT_RESOLVE_HOST, "", false, &plain, "no se encuentra el servidor ?", true},
      {CURLE_COULDNT_RESOLVE_PROXY, "", true, &plain, "no se encuentra el proxy", true},
      {CURLE_COULDNT_CONNECT, "", true, &plain, "no se puede conectar con files.example:443", true},
      {CURLE_COULDNT_CONNECT, "", false, &plain, "no se puede conectar con ?", true},
      {CURLE_OPERATION_TIMEDOUT, "Operation too slow. Less than 1024 bytes/sec", true, &floor_kib,
       "transferencia demasiado lenta: menos de 1 KiB/s durante 30 s", true},
      {CURLE_OPERATION_TIMEDOUT, "Operation too slow.", true, &floor_bytes,
       "transferencia demasiado lenta: menos de 1000 bytes/s durante 5 s", true},
      {CURLE_OPERATION_TIMEDOUT, "Operation too slow.", true, &floor_mib,
       "transferencia demasiado lenta: menos de 1 MiB/s durante 10 s", true},
      {CURLE_OPERATION_TIMEDOUT, "Connection timed out after 10001 milliseconds", true, &timed,
       "tiempo de conexión agotado con files.example:443", true},
      {CURLE_OPERATION_TIMEDOUT, "Resolving timed out after 5000 milliseconds", true, &plain,
       "tiempo de conexión agotado con files.example:443", true},
      {CURLE_OPERATION_TIMEDOUT, "Failed to connect to files.example port 443", true, &plain,
       "tiempo de conexión agotado con files.example:443", true},
      {CURLE_OPERATION_TIMEDOUT, "Operation timed out after 300 milliseconds", true, &timed,
       "tiempo de espera agotado (300 ms)", true},
      {CURLE_OPERATION_TIMEDOUT, "", true, &timed_s, "tiempo de espera agotado (30 s)", true},
      {CURLE_OPERATION_TIMEDOUT, "", true, &plain, "tiempo de espera agotado", true},
      {CURLE_PEER_FAILED_VERIFICATION, "", true, &plain, "certificado no válido en files.example:443", false},
      {CURLE_SSL_CACERT_BADFILE, "", true, &plain, "certificado no válido en files.example:443", false},
      {CURLE_SSL_CONNECT_ERROR, "", true, &plain, "fallo de TLS con files.example:443", false},
      {CURLE_SSL_CIPHER, "", true, &plain, "fallo de TLS con files.example:443", false},
      {CURLE_SEND_ERROR, "", true, &plain, "la conexión se cortó al enviar", true},
      {CURLE_RECV_ERROR, "", true, &plain, "la conexión se cortó al recibir", true},
      {CURLE_RECV_ERROR, "Too large response headers: 307210 > 307200", true, &plain,
       "cabeceras de respuesta demasiado grandes", true},
      {CURLE_GOT_NOTHING, "", true, &plain, "el servidor cerró la conexión sin responder", true},
      {CURLE_PARTIAL_FILE, "", true, &plain, "la respuesta llegó incompleta", true},
      {CURLE_BAD_CONTENT_ENCODING, "", true, &plain, "respuesta comprimida dañada", false},
      {CURLE_OUT_OF_MEMORY, "", true, &plain, "cabecera demasiado grande o memoria agotada", false},
      {CURLE_UNSUPPORTED_PROTOCOL, "", true, &plain, "protocolo no admitido (solo http y https)", false},
      {CURLE_URL_MALFORMAT, "", false, &plain, "dirección mal formada", false},
      {CURLE_WEIRD_SERVER_REPLY, "", true, &plain, "el servidor no responde en HTTP", false},
      {CURLE_PROXY, "", true, &plain, "fallo del proxy", false},
      {CURLE_HTTP2, "", true, &plain, "fallo de HTTP/2 con files.example:443", false},
      {CURLE_SEND_FAIL_REWIND, "", true, &plain, "no se pudo reenviar la petición", false},
      {CURLE_TOO_MANY_REDIRECTS, "", true, &plain, "fallo de red (libcurl 47)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(curl_easy_strerror(c.rc)) + " / " + std::string(c.detail));
    const auto origin = c.known_server ? std::optional<net::Origin>(server) : std::nullopt;
    EXPECT_EQ(net::describe_failure(c.rc, c.detail, origin, *c.options), c.text);
    // lost_connection holds for failures of reaching or keeping a connection (resolving,
    // connecting, timeouts, send and receive errors, empty or partial replies) and not for
    // certificate, TLS, protocol, encoding or proxy failures.
    EXPECT_EQ(net::lost_connection(c.rc), c.unreachable);
  }
}

}  // namespace
