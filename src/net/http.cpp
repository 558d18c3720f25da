#include "net/http.h"

#include "net/ca_bundle.h"

#include <curl/curl.h>

#include <algorithm>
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
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot be initialised");
  });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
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

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Everything one transfer needs while the network thread runs it. libcurl points at it
// (CURLOPT_PRIVATE and the callbacks' user data), so it never moves: it lives behind a unique_ptr
// from its creation to its end.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::uint64_t id = 0;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::unique_ptr<detail::Completion> done;

  SlistPtr headers;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::optional<std::string> own_error;  // a failure of ours that libcurl only sees as an abort

  // The request body: held whole, or pulled frame by frame from the stream.
  std::string body_text;
  std::unique_ptr<BodyStream> stream;
  std::uint64_t body_length = 0;
  std::uint64_t body_offset = 0;  // bytes handed to libcurl so far
  std::span<const std::uint8_t> frame;
  std::size_t frame_pos = 0;
  bool paused = false;  // the stream had nothing ready; it calls its resume function when it has

  // The reply. Header lines come block by block (an interim 1xx, each redirect, the final reply);
  // only the last block is kept.
  Response response;
  int block_status = 0;
  bool block_has_location = false;
  bool final_seen = false;  // the final reply's header block has arrived whole
  int final_status = 0;

  // Last, so that it is cleaned up before anything it points at.
  EasyPtr easy;
};

// libcurl's callbacks are C: no exception may leave them. A short count fails the transfer.
std::size_t on_body_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    t->response.body.append(data, size * n);
  } catch (const std::exception&) {
    t->own_error = "out of memory while reading the reply";
    return 0;
  }
  return size * n;
}

int parse_status(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 204"
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  int code = 0;
  std::size_t i = sp + 1, digits = 0;
  for (; i < line.size() && digits < 3 && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) code = code * 10 + (line[i] - '0');
  return digits == 3 ? code : 0;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    t->response.headers.clear();
    t->response.body.clear();
    t->block_status = parse_status(line);
    t->block_has_location = false;
    return len;
  }
  if (line.empty()) {
    // End of a header block. It is the final reply unless it is interim or a redirect that
    // libcurl is about to follow (a 3xx with a Location).
    const int s = t->block_status;
    if (s >= 200 && !(s >= 300 && s < 400 && t->block_has_location)) {
      t->final_seen = true;
      t->final_status = s;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (ascii_iequal(name, "location") && !value.empty()) t->block_has_location = true;
  try {
    t->response.headers.push_back(Header{std::string(name), std::string(value)});
  } catch (const std::exception&) {
    t->own_error = "out of memory while reading the reply";
    return 0;
  }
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
    t->own_error = std::string("the request body could not be read: ") + e.what();
    return CURL_READFUNC_ABORT;
  }
  if (copied == 0) {
    t->own_error = "the request body ended before its announced length";
    return CURL_READFUNC_ABORT;
  }
  t->body_offset += copied;
  return copied;
}

// Only a body held whole can be sent again (e.g. after a 307); a stream cannot go back.
int on_seek_body(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stream || origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->body_length)
    return CURL_SEEKFUNC_CANTSEEK;
  t->body_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

Response failure(std::string text) {
  Response r;
  r.error = std::move(text);
  return r;
}

// The settings every transfer shares, then the request's own. Returns a failure text when the
// request cannot be formed.
std::optional<std::string> configure(Transfer& t, const ClientOptions& o, Request& req) {
  CURL* e = t.easy.get();
  auto set = [&](CURLoption opt, auto value) {
    if (const CURLcode rc = curl_easy_setopt(e, opt, value); rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  };

  if (req.url.empty()) return "the URL is empty";

  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, req.url.c_str());
  // Only the web's own protocols, for the first URL and for redirects: a URL handed to us by a
  // server must not reach files or other services.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  // Certificates are checked against the authorities built into the program, never a store on disk.
  curl_blob ca{const_cast<char*>(mavrel_ca_bundle), static_cast<std::size_t>(mavrel_ca_bundle_size), CURL_BLOB_NOCOPY};
  set(CURLOPT_CAINFO_BLOB, &ca);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  // A proxy's CONNECT reply is not the server's reply.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (o.total_timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  if (o.connect_timeout.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.user_agent) set(CURLOPT_USERAGENT, o.user_agent->c_str());

  set(CURLOPT_WRITEFUNCTION, &on_body_data);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &on_header_line);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));

  // Headers: libcurl's own first (Host, Accept, Accept-Encoding, Content-Length), then the caller's.
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(list, line.c_str());
    if (!l) throw std::bad_alloc();
    list = l;
    t.headers.release();
    t.headers.reset(list);
  };
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    if (!valid_header_name(h.name)) return "invalid header name: \"" + h.name + "\"";
    if (!valid_header_value(h.value)) return "invalid value for the header " + h.name;
    if (ascii_iequal(h.name, "content-type")) has_content_type = true;
  }
  // A body goes out at once, never after waiting for "100 Continue".
  add("Expect:");

  const bool has_body = !std::holds_alternative<std::monostate>(req.body);
  switch (req.method) {
    case Method::Get:
    case Method::Head:
      if (has_body) return "a GET or HEAD request cannot carry a body";
      if (req.method == Method::Head) set(CURLOPT_NOBODY, 1L);
      break;
    case Method::Post:
    case Method::Put:
      // libcurl would label a POST body as a form; the body's type is the caller's to give.
      if (req.method == Method::Post && !has_content_type) add("Content-Type:");
      if (auto* s = std::get_if<std::unique_ptr<BodyStream>>(&req.body)) {
        if (!*s) return "the request body stream is missing";
        if (!req.content_length) return "a streamed request body needs its length";
        t.stream = std::move(*s);
        t.body_length = *req.content_length;
      } else if (auto* text = std::get_if<std::string>(&req.body)) {
        t.body_text = std::move(*text);
        t.body_length = t.body_text.size();
      }
      set(CURLOPT_READFUNCTION, &on_read_body);
      set(CURLOPT_READDATA, static_cast<void*>(&t));
      set(CURLOPT_SEEKFUNCTION, &on_seek_body);
      set(CURLOPT_SEEKDATA, static_cast<void*>(&t));
      if (req.method == Method::Post) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_length));
      } else {
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body_length));
        set(CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
      }
      break;
  }
  for (const auto& h : req.headers) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  set(CURLOPT_HTTPHEADER, t.headers.get());
  return std::nullopt;
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequal(h.name, name)) return &h.value;
  return nullptr;
}

namespace detail {

struct Engine : std::enable_shared_from_this<Engine> {
  explicit Engine(ClientOptions o) : options(std::move(o)) {
    global_init();
    multi.reset(curl_multi_init());
    if (!multi) throw std::runtime_error("libcurl cannot make a multi handle");
    if (options.max_idle_connections > 0 &&
        curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, options.max_idle_connections) != CURLM_OK)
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
        if (t->stream) {
          std::weak_ptr<Engine> self = weak_from_this();
          t->stream->set_resume([self, id] {
            if (auto e = self.lock()) e->resume(id);
          });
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
        auto t = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi.get(), t->easy.get());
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
    if (result == CURLE_OK) {
      long code = 0;
      curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      r.status = static_cast<int>(code);
    } else {
      if (t->own_error) r.error = *t->own_error;
      else if (t->error_buffer[0] != '\0') r.error = std::string(t->error_buffer);
      else r.error = curl_easy_strerror(result);
      if (t->final_seen) {
        // The final reply came, its body did not: keep what the reply said.
        r.status = t->final_status;
      } else {
        r.status = 0;
        r.headers.clear();
        r.body.clear();
      }
    }
    auto done = std::move(t->done);
    t.reset();
    done->complete({}, std::move(r));
  }

  const ClientOptions options;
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

void Client::start(std::uint64_t id, std::shared_ptr<std::atomic<bool>> cancelled, Request req,
                   std::unique_ptr<detail::Completion> done) {
  auto t = std::make_unique<Transfer>();
  t->id = id;
  t->cancelled = std::move(cancelled);
  t->done = std::move(done);
  std::optional<std::string> bad;
  try {
    t->easy.reset(curl_easy_init());
    if (!t->easy) bad = "libcurl cannot make a transfer handle";
    else bad = configure(*t, engine_->options, req);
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
