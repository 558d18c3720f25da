#include "net/transfer.h"

#include "common/ascii.h"
#include "net/failure.h"
#include "net/texts.h"
#include "net/tls_roots.h"
#include "net/url.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

namespace mavrel::net {

namespace {

// The origin of the request's own URL. First asked for by the first step's redirect, while `url`
// is still the request's own; a URL that libcurl cannot take apart has an empty origin.
const Origin& first_origin(Transfer& t) {
  if (!t.first_origin_known) {
    if (auto o = origin_of(t.url)) t.first_origin = std::move(*o);
    t.first_origin_known = true;
  }
  return t.first_origin;
}

// Bytes of the transfer went out or came in.
void moved(const Transfer& t) {
  if (t.watch.activity) t.watch.activity->moved();
}

// libcurl's callbacks are C: no exception may leave them. A short count fails the transfer.
std::size_t on_body_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  moved(*t);
  if (t->redirect_to) return len;  // a redirect's own body is of no use
  try {
    if (!t->reader_asked) {
      t->reader_asked = true;
      t->reading = t->reader && t->reader->wants(t->final_status);
    }
  } catch (const std::exception&) {
    t->own_error = texts::out_of_memory_reading;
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
      t->own_error = texts::reply_longer_than(limit);
    }
  } catch (const std::exception&) {
    t->own_error = texts::out_of_memory_reading;
  }
  return 0;  // stops the transfer
}

// Called for each header line. Lines of a block are collected (trailers after the final reply's
// head are not); at the end of a block, tells an interim reply, a redirect that will be followed,
// and the final reply apart. A redirect that is not followed (to another scheme than http or
// https, or to where the client does not go) is the final reply.
std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  moved(*t);
  const std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") {
    if (t->final_seen) return len;
    try {
      take_header_line(t->head, line);
    } catch (const std::exception&) {
      t->own_error = texts::out_of_memory_reading;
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
      if (target && follows_redirect(t->options->redirects, first_origin(*t), origin_of(*target))) {
        t->redirect_to = *target;
        t->redirect_status = static_cast<int>(code);
        return len;
      }
    } catch (const std::exception&) {
      t->own_error = texts::out_of_memory_reading;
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
    t->own_error = texts::body_unreadable(e.what());
    return CURL_READFUNC_ABORT;
  }
  if (copied == 0) {
    t->own_error = texts::body_shorter_than_length;
    return CURL_READFUNC_ABORT;
  }
  t->body_offset += copied;
  moved(*t);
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

// libcurl hands over each new TLS context before it connects; it verifies against the client's own
// store or, without one, the built-in authorities, parsed here by the process's first TLS
// connection (on its network thread) and shared from then on.
CURLcode on_tls_context(CURL*, void* ssl_ctx, void* roots) {
  RootStore built_in;
  if (!roots) {
    try {
      built_in = built_in_roots();
    } catch (const std::exception&) {
      return CURLE_SSL_CACERT_BADFILE;  // no store: nothing can be verified
    }
    roots = built_in.get();
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(roots));
  return CURLE_OK;
}

}  // namespace

// Takes the request into the transfer. Returns a failure text when it cannot be formed.
std::optional<std::string> accept_request(Transfer& t, Request& req) {
  if (auto fault = request_fault(req)) return fault;
  if (t.options->activity) {
    t.watch.activity = t.options->activity.get();
    t.watch.activity->started();
  }
  const bool has_body = !std::holds_alternative<std::monostate>(req.body);
  if (auto* s = std::get_if<std::unique_ptr<BodyStream>>(&req.body)) {
    t.stream = std::move(*s);
    t.body_length = *req.content_length;
    // A PUT whose body the stream holds whole goes out with its head, as a body held whole does.
    if (req.method == Method::Put && t.body_length > 0) {
      if (auto whole = t.stream->take_whole()) {
        // As when pulled: no more than the request's length is read, and less fails it.
        if (whole->size() < t.body_length) return texts::body_shorter_than_length;
        t.frame = whole->first(static_cast<std::size_t>(t.body_length));
        t.frame_pos = t.frame.size();
        t.body_offset = t.body_length;
        t.whole_frame = true;
      }
    }
  } else if (auto* text = std::get_if<std::string>(&req.body)) {
    t.body_text = std::move(*text);
    t.body_length = t.body_text.size();
  }
  t.reader = std::move(req.reader);
  t.has_body = has_body;
  t.method = req.method;
  t.url = std::move(req.url);
  t.caller_headers = std::move(req.headers);
  t.origin_header = std::move(req.origin_header);
  // A URL that libcurl cannot take apart fails when the step runs, with libcurl's own description.
  t.proxies = ProxyEnv::read();
  if (t.options->total_timeout.count() > 0) t.deadline = std::chrono::steady_clock::now() + t.options->total_timeout;
  return std::nullopt;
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
  set(CURLOPT_NOPROXY, t.proxies.no_proxy());
  // A proxy's CONNECT reply is not the server's reply.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (t.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return texts::timed_out(o.total_timeout);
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
      if ((t.method == Method::Post || t.whole_frame) && !typed) add("Content-Type:");
      if (t.method == Method::Put && t.whole_frame) {
        set(CURLOPT_CUSTOMREQUEST, "PUT");
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_length));
        set(CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(t.frame.data()));
        break;
      }
      if (t.method == Method::Post && !t.stream) {
        // A body held whole goes out in the same write as the head, as libcurl does with such a
        // body: the server finds it there and does not wait for a second piece. The text stays in
        // the transfer until its end.
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_length));
        set(CURLOPT_POSTFIELDS, static_cast<const char*>(t.body_text.data()));
        break;
      }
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
  const auto header_line = [](const Header& h) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    return h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
  };
  for (const auto& h : t.caller_headers) add(header_line(h));
  // Taken apart only for a request that carries such a header (the service's with a session).
  if (t.origin_header && web_origin(t.url) == t.origin_header->origin) add(header_line(t.origin_header->header));
  t.response.url = t.url;
  set(CURLOPT_HTTPHEADER, t.headers.get());
  return std::nullopt;
}

// Turns the transfer into the next step of its redirect. Returns a failure text when the redirect
// cannot be followed.
std::optional<std::string> next_step(Transfer& t) {
  const std::optional<Origin> next = origin_of(*t.redirect_to);
  const RedirectStep step =
      redirect_step(t.redirects, t.redirect_status, t.method, t.stream != nullptr, first_origin(t), next);
  if (step.refused) return step.refused;
  ++t.redirects;
  t.method = step.method;
  if (step.drops_body) {
    t.has_body = false;
    t.stream.reset();
    t.frame = {};
    t.frame_pos = 0;
    t.whole_frame = false;
    t.body_text.clear();
    t.body_length = 0;
  }
  strip_headers(t.caller_headers, step);
  t.body_offset = 0;
  t.url = std::move(*t.redirect_to);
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

std::string describe_failure(CURLcode rc, const Transfer& t) {
  return describe_failure(rc, t.error_buffer, origin_of(t.url), *t.options);
}

}  // namespace mavrel::net
