#include "net/http.h"

#include "common/ascii.h"
#include "net/ca_bundle.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace mavrel::net {

namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

constexpr int kMaxRedirects = 10;
// A client keeps the idle connections of this many hosts at most its per-host figure each.
constexpr long kHostsKept = 8;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot be initialised");
  });
}

// A header name is a token: anything else (a blank, a colon, a line break) would change what the
// request says.
bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

std::string size_text(std::size_t n) {
  if (n >= (std::size_t{1} << 20) && n % (std::size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

// The proxy settings of the environment, read once per request. libcurl reads only the lower-case
// http_proxy (a CGI program could be handed HTTP_PROXY by a client); this program is no CGI
// program, and either case is honoured. As with libcurl, a variable that is set, even empty,
// decides: an empty one means no proxy.
struct ProxyEnv {
  std::optional<std::string> http, https, all, none;

  static ProxyEnv read() {
    const auto either = [](const char* lower, const char* upper) -> std::optional<std::string> {
      if (const char* v = std::getenv(lower)) return std::string(v);
      if (const char* v = std::getenv(upper)) return std::string(v);
      return std::nullopt;
    };
    return {either("http_proxy", "HTTP_PROXY"), either("https_proxy", "HTTPS_PROXY"),
            either("all_proxy", "ALL_PROXY"), either("no_proxy", "NO_PROXY")};
  }

  std::string for_url(std::string_view url) const {
    const bool https = url.size() >= 6 && ascii::iequal(url.substr(0, 6), "https:");
    const std::optional<std::string>& own = https ? this->https : http;
    if (own) return *own;
    return all.value_or("");
  }
};

// Scheme, host and port of a URL (the port filled in from the scheme when the URL has none).
struct Origin {
  std::string scheme, host, port;
  bool same_as(const Origin& o) const {
    return ascii::iequal(scheme, o.scheme) && ascii::iequal(host, o.host) && port == o.port;
  }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

std::optional<Origin> origin_of(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// The absolute URL a Location value leads to from `base`, resolved the way libcurl does it.
std::optional<std::string> resolve(const std::string& base, const char* location) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location, CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  return url_part(u.get(), CURLUPART_URL);
}

bool web_scheme(const Origin& o) { return ascii::iequal(o.scheme, "http") || ascii::iequal(o.scheme, "https"); }

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Everything one transfer needs while the network thread runs it. libcurl points at it
// (CURLOPT_PRIVATE and the callbacks' user data), so it never moves: it lives behind a unique_ptr
// from its creation to its end. A transfer may take several steps (a request and the redirects it
// follows); each step runs the easy handle anew, configured from the fields below.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::uint64_t id = 0;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::unique_ptr<detail::Completion> done;
  const ClientOptions* options = nullptr;  // the client's, which outlive every transfer
  X509_STORE* roots = nullptr;             // the client's root store, which outlives every transfer

  // The request as this step sends it.
  Method method = Method::Get;
  std::string url;
  std::vector<Header> caller_headers;
  Origin first_origin;  // of the request's own URL
  ProxyEnv proxies;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int redirects = 0;  // followed so far

  SlistPtr headers;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::optional<std::string> own_error;  // a failure of ours that libcurl only sees as an abort

  // The request body: none, held whole, or pulled frame by frame from the stream.
  bool has_body = false;
  std::string body_text;
  std::unique_ptr<BodyStream> stream;
  std::uint64_t body_length = 0;
  std::uint64_t body_offset = 0;  // bytes handed to libcurl so far
  std::span<const std::uint8_t> frame;
  std::size_t frame_pos = 0;
  bool paused = false;  // the stream had nothing ready; it calls its resume function when it has

  // The reply of this step. Header blocks come one by one (an interim 1xx, then the final reply);
  // the headers themselves are taken from libcurl once the step ends.
  Response response;
  bool final_seen = false;  // the final reply's head has arrived whole
  std::vector<Header> head;  // the headers of the block being read; the final reply's once final_seen
  int final_status = 0;
  std::optional<std::string> redirect_to;  // the reply is a redirect that will be followed
  int redirect_status = 0;
  bool body_cut = false;  // the body was cut at the client's limit (OverLimit::KeepStart)
  // The request's reader, asked once per final reply whether it takes the body.
  std::unique_ptr<BodyReader> reader;
  bool reader_asked = false;
  bool reading = false;         // the final reply's body goes to the reader
  std::uint64_t read_out = 0;   // bytes the reader has taken
  bool reader_stopped = false;  // the reader wanted no more: the reply counts as whole

  // Last, so that it is cleaned up before anything it points at.
  EasyPtr easy;
};

// libcurl's callbacks are C: no exception may leave them. A short count fails the transfer.
std::size_t on_body_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->redirect_to) return len;  // a redirect's own body is of no use
  try {
    if (!t->reader_asked) {
      t->reader_asked = true;
      t->reading = t->reader && t->reader->wants(t->final_status);
    }
  } catch (const std::exception&) {
    t->own_error = "memoria agotada al leer la respuesta";
    return 0;
  }
  // A body the reader takes is not held here: its cap bounds how long the transfer may go on.
  const std::size_t limit = t->reading ? t->options->max_streamed_body : t->options->max_reply_body;
  const std::size_t held = t->reading ? static_cast<std::size_t>(t->read_out) : t->response.body.size();
  const std::size_t room = limit - std::min(limit, held);
  try {
    if (len <= room && t->reading) {
      switch (t->reader->take(std::string_view(data, len))) {
        case BodyReader::Take::Taken:
          t->read_out += len;
          return len;
        case BodyReader::Take::Wait:
          t->paused = true;
          return CURL_WRITEFUNC_PAUSE;
        case BodyReader::Take::Stop:
          t->reader_stopped = true;
          return 0;
      }
    }
    if (len <= room) {
      t->response.body.append(data, len);
      return len;
    }
    if (!t->reading && t->options->over_limit == OverLimit::KeepStart) {
      t->response.body.append(data, room);
      t->body_cut = true;
    } else {
      t->own_error = "respuesta de más de " + size_text(limit);
    }
  } catch (const std::exception&) {
    t->own_error = "memoria agotada al leer la respuesta";
  }
  return 0;  // stops the transfer
}

// Collects a header line of the block being read: a status line starts the block afresh, a line
// that begins with a blank or a tab continues the value before it (joined by one blank), and the
// line's end and the blanks around a value are no part of it. (libcurl's header API finds each
// header by walking every one of its name: a reply of ten thousand headers took seconds.)
void take_header_line(Transfer& t, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  if (line.starts_with("HTTP/")) {
    t.head.clear();
    return;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    const std::string_view more = trim(line);
    if (!t.head.empty() && !more.empty()) {
      std::string& value = t.head.back().value;
      if (!value.empty()) value += ' ';
      value += more;
    }
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  t.head.push_back(Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
}

// Called for each header line. Lines of a block are collected (trailers after the final reply's
// head are not); at the end of a block, tells an interim reply, a redirect that will be followed,
// and the final reply apart. A redirect that is not followed (to another scheme than http or
// https, or to where the client does not go) is the final reply.
std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") {
    if (t->final_seen) return len;
    try {
      take_header_line(*t, line);
    } catch (const std::exception&) {
      t->own_error = "memoria agotada al leer la respuesta";
      return 0;
    }
    return len;
  }

  long code = 0;
  curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return len;
  curl_header* location = nullptr;
  if (code >= 300 && code < 400 &&
      curl_easy_header(t->easy.get(), "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK && location &&
      location->value[0] != '\0') {
    try {
      const auto target = resolve(t->url, location->value);
      const auto origin = target ? origin_of(*target) : std::nullopt;
      if (origin && web_scheme(*origin) &&
          (t->options->redirects == Redirects::Follow || origin->same_as(t->first_origin))) {
        t->redirect_to = *target;
        t->redirect_status = static_cast<int>(code);
        return len;
      }
    } catch (const std::exception&) {
      t->own_error = "memoria agotada al leer la respuesta";
      return 0;
    }
  }
  t->final_seen = true;
  t->final_status = static_cast<int>(code);
  return len;
}

// Hands libcurl the next bytes of the body. A stream's frame is pulled only once the previous one
// is used up, on this (the network) thread; bytes are copied from it straight into libcurl's buffer.
std::size_t on_read_body(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t room = size * n;
  const std::uint64_t left = t->body_length - t->body_offset;
  if (left == 0 || room == 0) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));

  if (!t->stream) {
    std::memcpy(buffer, t->body_text.data() + t->body_offset, want);
    t->body_offset += want;
    return want;
  }
  std::size_t copied = 0;
  try {
    while (copied < want) {
      if (t->frame_pos == t->frame.size()) {
        const auto next = t->stream->pull();
        if (BodyStream::is_not_ready(next)) {
          t->frame = {};
          t->frame_pos = 0;
          if (copied > 0) break;
          t->paused = true;
          return CURL_READFUNC_PAUSE;
        }
        t->frame = next;
        t->frame_pos = 0;
        if (t->frame.empty()) break;
      }
      const std::size_t k = std::min(want - copied, t->frame.size() - t->frame_pos);
      std::memcpy(buffer + copied, t->frame.data() + t->frame_pos, k);
      t->frame_pos += k;
      copied += k;
    }
  } catch (const std::exception& e) {
    t->own_error = std::string("no se pudo leer lo que se envía: ") + e.what();
    return CURL_READFUNC_ABORT;
  }
  if (copied == 0) {
    t->own_error = "lo que se envía acabó antes de su longitud";
    return CURL_READFUNC_ABORT;
  }
  t->body_offset += copied;
  return copied;
}

// libcurl may rewind a body to send it again on a fresh connection; only a body held whole can go
// back.
int on_seek_body(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stream || origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->body_length)
    return CURL_SEEKFUNC_CANTSEEK;
  t->body_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The failures that mean the peer could not be reached or the connection went away, as opposed to
// a reply or a request that is wrong. A TLS handshake failure is left out: it is as often a server
// that does not speak TLS there as a connection cut short.
bool lost_connection(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

Response failure(std::string text) {
  Response r;
  r.error = std::move(text);
  return r;
}

// Takes the request into the transfer. Returns a failure text when it cannot be formed.
std::optional<std::string> accept_request(Transfer& t, Request& req) {
  if (req.url.empty()) return "dirección vacía";
  for (const auto& h : req.headers) {
    if (!valid_header_name(h.name)) return "nombre de cabecera no válido";
    if (!ascii::valid_header_value(h.value)) return "valor no válido en la cabecera " + h.name;
  }
  const bool has_body = !std::holds_alternative<std::monostate>(req.body);
  if (has_body && (req.method == Method::Get || req.method == Method::Head))
    return "una petición GET o HEAD no lleva cuerpo";
  if (auto* s = std::get_if<std::unique_ptr<BodyStream>>(&req.body)) {
    if (!*s) return "falta el cuerpo de la petición";
    if (!req.content_length) return "falta la longitud del cuerpo de la petición";
    t.stream = std::move(*s);
    t.body_length = *req.content_length;
  } else if (auto* text = std::get_if<std::string>(&req.body)) {
    t.body_text = std::move(*text);
    t.body_length = t.body_text.size();
  }
  t.reader = std::move(req.reader);
  t.has_body = has_body;
  t.method = req.method;
  t.url = std::move(req.url);
  t.caller_headers = std::move(req.headers);
  // A URL that libcurl cannot take apart fails when the step runs, with libcurl's own description.
  if (auto o = origin_of(t.url)) t.first_origin = std::move(*o);
  t.proxies = ProxyEnv::read();
  if (t.options->total_timeout.count() > 0) t.deadline = std::chrono::steady_clock::now() + t.options->total_timeout;
  return std::nullopt;
}

// ---- Root certificate authorities

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::shared_ptr<X509_STORE>;

// A store of the certificates in PEM text; throws when the text holds none.
StorePtr parse_root_store(std::string_view pem) {
  StorePtr store(X509_STORE_new(), StoreDeleter{});
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!store || !in) throw std::bad_alloc();
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr);
  std::size_t added = 0;
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 && X509_STORE_add_cert(store.get(), info->x509) == 1) ++added;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  if (added == 0) throw std::runtime_error("the root certificate authorities cannot be read");
  return store;
}

// The authorities built into the program, parsed the first time a client needs them.
StorePtr built_in_roots() {
  static std::once_flag once;
  static StorePtr store;
  std::call_once(once, [] { store = parse_root_store(ca_bundle()); });
  return store;
}

// libcurl hands over each new TLS context before it connects; it verifies against our store.
CURLcode on_tls_context(CURL*, void* ssl_ctx, void* roots) {
  if (!roots) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(roots));
  return CURLE_OK;
}

// Sets the easy handle up for the transfer's current step: the settings every transfer shares,
// then the step's own. Returns a failure text when the step cannot start.
std::optional<std::string> configure(Transfer& t) {
  CURL* e = t.easy.get();
  const ClientOptions& o = *t.options;
  auto set = [&](CURLoption opt, auto value) {
    if (const CURLcode rc = curl_easy_setopt(e, opt, value); rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  };

  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, t.url.c_str());
  // Only the web's own protocols: a URL handed to us by a server must not reach files or other
  // services.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  // Certificates are checked against the client's root store (the authorities built into the
  // program), never a store on disk. The store is parsed once and shared by every TLS connection.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(t.roots));
  // The proxy is ours to choose (an empty text: none), and so are the hosts that go without one.
  const std::string proxy = t.proxies.for_url(t.url);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, t.proxies.none ? t.proxies.none->c_str() : "");
  // A proxy's CONNECT reply is not the server's reply.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (t.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return "tiempo de espera agotado (" + duration_text(o.total_timeout) + ")";
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  if (o.connect_timeout.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.user_agent) set(CURLOPT_USERAGENT, o.user_agent->c_str());
  if (o.low_speed_limit > 0 && o.low_speed_time.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, o.low_speed_limit);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
  }

  set(CURLOPT_WRITEFUNCTION, &on_body_data);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &on_header_line);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));

  // Headers: libcurl's own first (Host, Accept, Accept-Encoding, Content-Length), then the caller's.
  t.headers.reset();
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(list, line.c_str());
    if (!l) throw std::bad_alloc();
    list = l;
    t.headers.release();
    t.headers.reset(list);
  };
  // A body goes out at once, never after waiting for "100 Continue".
  add("Expect:");

  switch (t.method) {
    case Method::Get:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case Method::Head:
      set(CURLOPT_NOBODY, 1L);
      break;
    case Method::Post:
    case Method::Put: {
      // libcurl would label a POST body as a form; the body's type is the caller's to give.
      const bool typed = std::any_of(t.caller_headers.begin(), t.caller_headers.end(),
                                     [](const Header& h) { return ascii::iequal(h.name, "content-type"); });
      if (t.method == Method::Post && !typed) add("Content-Type:");
      set(CURLOPT_READFUNCTION, &on_read_body);
      set(CURLOPT_READDATA, static_cast<void*>(&t));
      set(CURLOPT_SEEKFUNCTION, &on_seek_body);
      set(CURLOPT_SEEKDATA, static_cast<void*>(&t));
      if (t.method == Method::Post) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_length));
      } else {
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body_length));
        set(CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
      }
      break;
    }
  }
  for (const auto& h : t.caller_headers) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  set(CURLOPT_HTTPHEADER, t.headers.get());
  return std::nullopt;
}

// Turns the transfer into the next step of its redirect. Returns a failure text when the redirect
// cannot be followed.
std::optional<std::string> next_step(Transfer& t) {
  if (t.redirects == kMaxRedirects) return "más de " + std::to_string(kMaxRedirects) + " redirecciones";
  ++t.redirects;
  const int code = t.redirect_status;
  const bool to_get = (code == 303 && t.method != Method::Head) || ((code == 301 || code == 302) && t.method == Method::Post);
  if (to_get) {
    // The body stays behind, and with it everything that described it.
    t.method = Method::Get;
    t.has_body = false;
    t.stream.reset();
    t.body_text.clear();
    t.body_length = 0;
    std::erase_if(t.caller_headers, [](const Header& h) { return ascii::iequal(h.name, "content-type"); });
  } else if (t.stream) {
    return "la redirección pide enviar otra vez el cuerpo, que no se guarda";
  }
  t.body_offset = 0;
  t.url = std::move(*t.redirect_to);
  const auto origin = origin_of(t.url);
  if (!origin || !origin->same_as(t.first_origin)) {
    std::erase_if(t.caller_headers, [](const Header& h) {
      return ascii::iequal(h.name, "cookie") || ascii::iequal(h.name, "authorization");
    });
  }
  t.response = Response{};
  t.head.clear();
  t.final_seen = false;
  t.final_status = 0;
  t.redirect_to.reset();
  t.redirect_status = 0;
  t.reader_asked = false;
  t.own_error.reset();
  t.error_buffer[0] = '\0';
  curl_easy_reset(t.easy.get());
  return configure(t);
}

// What a person reads of a failed exchange: libcurl's descriptions are English and technical, so
// the failure is told from its code, briefly and in Spanish, with the server's host and port where
// they help.
std::string describe_failure(CURLcode rc, const Transfer& t) {
  const ClientOptions& o = *t.options;
  const std::string_view detail = t.error_buffer;
  const auto origin = origin_of(t.url);
  const std::string host = origin ? origin->host + ":" + origin->port : std::string("?");
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "no se encuentra el servidor " + (origin ? origin->host : std::string("?"));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "no se encuentra el proxy";
    case CURLE_COULDNT_CONNECT:
      return "no se puede conectar con " + host;
    case CURLE_OPERATION_TIMEDOUT:
      if (detail.starts_with("Operation too slow"))
        return "transferencia demasiado lenta: menos de " + size_text(static_cast<std::size_t>(o.low_speed_limit)) +
               "/s durante " + std::to_string(o.low_speed_time.count()) + " s";
      if (detail.starts_with("Connection timed out") || detail.starts_with("Resolving timed out") ||
          detail.starts_with("Failed to connect"))
        return "tiempo de conexión agotado con " + host;
      return o.total_timeout.count() > 0 ? "tiempo de espera agotado (" + duration_text(o.total_timeout) + ")"
                                         : "tiempo de espera agotado";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "certificado no válido en " + host;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return "fallo de TLS con " + host;
    case CURLE_SEND_ERROR:
      return "la conexión se cortó al enviar";
    case CURLE_RECV_ERROR:
      if (detail.starts_with("Too large response headers")) return "cabeceras de respuesta demasiado grandes";
      return "la conexión se cortó al recibir";
    case CURLE_GOT_NOTHING:
      return "el servidor cerró la conexión sin responder";
    case CURLE_PARTIAL_FILE:
      return "la respuesta llegó incompleta";
    case CURLE_BAD_CONTENT_ENCODING:
      return "respuesta comprimida dañada";
    case CURLE_OUT_OF_MEMORY:
      // libcurl reports a header line beyond its 100 KB limit this way too.
      return "cabecera demasiado grande o memoria agotada";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "protocolo no admitido (solo http y https)";
    case CURLE_URL_MALFORMAT:
      return "dirección mal formada";
    case CURLE_WEIRD_SERVER_REPLY:
      return "el servidor no responde en HTTP";
    case CURLE_PROXY:
      return "fallo del proxy";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "fallo de HTTP/2 con " + host;
    case CURLE_SEND_FAIL_REWIND:
      return "no se pudo reenviar la petición";
    default:
      return "fallo de red (libcurl " + std::to_string(static_cast<int>(rc)) + ")";
  }
}

}  // namespace

std::optional<std::string> web_origin(std::string_view url) {
  auto o = origin_of(std::string(url));
  if (!o || !web_scheme(*o)) return std::nullopt;
  const auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  return lower(o->scheme) + "://" + lower(o->host) + ":" + o->port;
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii::iequal(h.name, name)) return &h.value;
  return nullptr;
}

namespace detail {

struct Engine : std::enable_shared_from_this<Engine> {
  explicit Engine(ClientOptions o) : options(std::move(o)) {
    global_init();
    roots = options.root_authorities ? parse_root_store(*options.root_authorities) : built_in_roots();
    multi.reset(curl_multi_init());
    if (!multi) throw std::runtime_error("libcurl cannot make a multi handle");
    if (options.max_idle_per_host > 0 &&
        (curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, options.max_idle_per_host) != CURLM_OK ||
         curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, options.max_idle_per_host * kHostsKept) != CURLM_OK))
      throw std::runtime_error("libcurl refuses the connection cap");
  }

  ~Engine() {
    // Only reached once the network thread has ended (Client's destructor stops it). Anything a
    // late call queued is ended here.
    for (auto& t : incoming) abort(std::move(t));
  }

  void begin() { thread = std::thread([this] { run(); }); }

  void stop() {
    {
      std::lock_guard g(m);
      stopping = true;
    }
    curl_multi_wakeup(multi.get());
    if (thread.joinable()) thread.join();
  }

  void enqueue(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard g(m);
      if (!stopping) {
        incoming.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) abort(std::move(t));
    else curl_multi_wakeup(multi.get());
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard g(m);
      if (stopping) return;
      cancels.push_back(id);
    }
    curl_multi_wakeup(multi.get());
  }

  void resume(std::uint64_t id) {
    {
      std::lock_guard g(m);
      if (stopping) return;
      resumes.push_back(id);
    }
    curl_multi_wakeup(multi.get());
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> add;
      std::vector<std::uint64_t> cut;
      std::vector<std::uint64_t> go_on;
      bool stop;
      {
        std::lock_guard g(m);
        add.swap(incoming);
        cut.swap(cancels);
        go_on.swap(resumes);
        stop = stopping;
      }
      for (auto& t : add) {
        if (t->cancelled->load()) {
          abort(std::move(t));
          continue;
        }
        const CURLMcode rc = curl_multi_add_handle(multi.get(), t->easy.get());
        if (rc != CURLM_OK) {
          finish_failed(std::move(t), curl_multi_strerror(rc));
          continue;
        }
        const auto id = t->id;
        if (t->stream || t->reader) {
          std::weak_ptr<Engine> self = weak_from_this();
          auto resume = [self, id] {
            if (auto e = self.lock()) e->resume(id);
          };
          if (t->stream) t->stream->set_resume(resume);
          if (t->reader) t->reader->set_resume(resume);
        }
        running.emplace(id, std::move(t));
      }
      for (auto id : cut) {
        auto it = running.find(id);
        if (it == running.end()) continue;  // ended already
        auto t = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi.get(), t->easy.get());
        abort(std::move(t));
      }
      for (auto id : go_on) {
        auto it = running.find(id);
        if (it == running.end() || !it->second->paused) continue;  // ended, or not waiting
        it->second->paused = false;
        curl_easy_pause(it->second->easy.get(), CURLPAUSE_CONT);
      }
      if (stop) {
        for (auto& [id, t] : running) {
          curl_multi_remove_handle(multi.get(), t->easy.get());
          abort(std::move(t));
        }
        running.clear();
        return;
      }

      int still = 0;
      curl_multi_perform(multi.get(), &still);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* p = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
        auto* raw = static_cast<Transfer*>(p);
        const CURLcode result = msg->data.result;
        auto it = running.find(raw->id);
        curl_multi_remove_handle(multi.get(), raw->easy.get());
        if (result == CURLE_OK && raw->redirect_to) {
          // The same transfer takes its next step.
          std::optional<std::string> bad;
          try {
            bad = next_step(*raw);
          } catch (const std::exception& e) {
            bad = e.what();
          }
          if (!bad) {
            const CURLMcode rc = curl_multi_add_handle(multi.get(), raw->easy.get());
            if (rc == CURLM_OK) continue;
            bad = curl_multi_strerror(rc);
          }
          auto t = std::move(it->second);
          running.erase(it);
          finish_failed(std::move(t), std::move(*bad));
          continue;
        }
        auto t = std::move(it->second);
        running.erase(it);
        finish(std::move(t), result);
      }
      // Sleeps until a socket is ready, libcurl's next timer is due, or curl_multi_wakeup.
      curl_multi_poll(multi.get(), nullptr, 0, 10'000, nullptr);
    }
  }

  static void abort(std::unique_ptr<Transfer> t) {
    auto done = std::move(t->done);
    t.reset();  // the body stream goes before the caller hears of the end
    done->complete(rt::asio::error::operation_aborted, Response{});
  }

  static void finish_failed(std::unique_ptr<Transfer> t, std::string text) {
    auto done = std::move(t->done);
    t.reset();
    done->complete({}, failure(std::move(text)));
  }

  static void finish(std::unique_ptr<Transfer> t, CURLcode result) {
    Response r = std::move(t->response);
    r.body_cut = t->body_cut;
    if (result == CURLE_OK || t->body_cut || t->reader_stopped) {
      // A body cut at the client's limit, or one the reader wanted no more of, ends the transfer
      // early on purpose: the reply is whole.
      long code = 0;
      curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      r.status = static_cast<int>(code);
      r.headers = std::move(t->head);
    } else {
      r.error = t->own_error ? *t->own_error : describe_failure(result, *t);
      r.unreachable = !t->own_error && lost_connection(result);
      if (t->final_seen) {
        // The final reply came, its body did not: keep what the reply said.
        r.status = t->final_status;
        r.headers = std::move(t->head);
      } else {
        r.status = 0;
        r.body.clear();
      }
    }
    auto done = std::move(t->done);
    t.reset();
    done->complete({}, std::move(r));
  }

  const ClientOptions options;
  StorePtr roots;
  MultiPtr multi;
  std::atomic<std::uint64_t> ids{1};

  std::mutex m;
  // Under m: what callers hand to the network thread.
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancels;
  std::vector<std::uint64_t> resumes;  // paused transfers whose stream has a frame again
  bool stopping = false;

  // The network thread's own.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> running;
  std::thread thread;
};

void Canceller::cancel() const {
  flag_->store(true);
  if (auto e = engine_.lock()) e->cancel(id_);
}

}  // namespace detail

Client::Client(ClientOptions options) : engine_(std::make_shared<detail::Engine>(std::move(options))) {
  try {
    engine_->begin();
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("the network thread cannot start: ") + e.what());
  }
}

Client::~Client() { engine_->stop(); }

std::uint64_t Client::next_id() { return engine_->ids.fetch_add(1); }

namespace {

class CompletionByCall final : public detail::Completion {
 public:
  explicit CompletionByCall(Client::Done done) : done_(std::move(done)) {}
  void complete(boost::system::error_code ec, Response r) override {
    auto done = std::move(done_);
    done(ec, std::move(r));
  }

 private:
  Client::Done done_;
};

}  // namespace

SendHandle Client::start_send(Request req, Done done) {
  const std::uint64_t id = next_id();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  SendHandle handle(detail::Canceller(engine_, id, cancelled));
  start(id, std::move(cancelled), std::move(req), std::make_unique<CompletionByCall>(std::move(done)));
  return handle;
}

void Client::start(std::uint64_t id, std::shared_ptr<std::atomic<bool>> cancelled, Request req,
                   std::unique_ptr<detail::Completion> done) {
  auto t = std::make_unique<Transfer>();
  t->id = id;
  t->cancelled = std::move(cancelled);
  t->done = std::move(done);
  t->options = &engine_->options;
  t->roots = engine_->roots.get();
  std::optional<std::string> bad;
  try {
    t->easy.reset(curl_easy_init());
    if (!t->easy) bad = "libcurl cannot make a transfer handle";
    else bad = accept_request(*t, req);
    if (!bad) bad = configure(*t);
  } catch (const std::exception& e) {
    bad = e.what();
  }
  if (bad) {
    detail::Engine::finish_failed(std::move(t), std::move(*bad));
    return;
  }
  engine_->enqueue(std::move(t));
}

}  // namespace mavrel::net
