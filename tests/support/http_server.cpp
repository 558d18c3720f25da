/*
 * Runs loopback test servers and a test client on top of cpp-httplib, plus raw-socket servers for
 * hand-written exchanges. HttpServer wraps every registered handler so that each request is
 * converted to its own Request type, appended to a mutex-guarded log, passed to the handler, and
 * the handler's Response is copied back into httplib's. The constructor binds the port, handlers
 * are registered next, and start() then launches the listening thread; seen() and request_count()
 * read the log from any thread. ScriptedServer accepts on its own thread and runs the script on
 * one further thread per connection, each through a Connection that buffers bytes read past a
 * request head. endless_gzip builds a gzip head and a deflate chunk of zeros that can be repeated.
 */
#include "support/http_server.h"
#include "support/loopback.h"
#include "support/test_cert.h"

#include "common/ascii.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace mavrel::testing {

using ascii::iequal;

std::size_t SeenRequest::count(std::string_view name) const {
  std::size_t n = 0;
  // iequal's bool adds 0 or 1, so every header line with the name counts: two Accept lines give 2.
  for (const auto& [k, v] : headers) n += iequal(k, name);
  return n;
}

std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return {};
}

namespace {

// The request as the handlers see it; the server's pseudo-headers (the connection's addresses)
// are left out.
HttpServer::Request request_of(const httplib::Request& req) {
  HttpServer::Request r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  for (const auto& [k, v] : req.headers)
    if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") r.headers.emplace_back(k, v);
  r.body = req.body;
  // matches[0] is the whole matched path and each later entry is one capture group, copied out as
  // text.
  for (const auto& m : req.matches) r.matches.push_back(m.str());
  r.remote_port = req.remote_port;
  return r;
}

void apply(const HttpServer::Response& from, httplib::Response& to) {
  for (const auto& [k, v] : from.headers) to.set_header(k, v);
  // A handler that set no content leaves httplib's body and Content-Type untouched.
  if (from.content) to.set_content(from.content->first, from.content->second);
  // -1 leaves httplib's own status, which the header documents as 200 once a handler has run.
  if (from.status != -1) to.status = from.status;
}

}  // namespace

HttpServer::HttpServer(std::size_t threads) : server_(std::make_unique<httplib::Server>()) {
  // The pool factory runs inside httplib; `threads` workers bound how many connections are served
  // at once.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_keep_alive_timeout(1);
  // Binding here, before start(), makes port() and url() usable while handlers are still being
  // registered; a non-positive port means the bind failed.
  port_ = bind_loopback(*server_);
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

HttpServer::HttpServer(const TestCert& cert, std::size_t threads)
    : server_(std::make_unique<httplib::SSLServer>(cert.cert, cert.key)), tls_(true) {
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_keep_alive_timeout(1);
  port_ = bind_loopback(*server_);
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  server_->stop();
  // The joinable check lets stop() run when start() was never called or when the destructor
  // follows an explicit stop().
  if (thread_.joinable()) thread_.join();
}

void HttpServer::serve(const Handler& h, const httplib::Request& req, httplib::Response& res) {
  const Request r = request_of(req);
  // Recording before the handler runs keeps the request in the log even when the handler blocks or
  // throws.
  record(r);
  Response out;
  h(r, out);
  apply(out, res);
}

void HttpServer::get(const std::string& pattern, Handler h) {
  // The lambda captures this, so the HttpServer must outlive every request that httplib dispatches
  // to it.
  server_->Get(pattern, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) { serve(h, req, res); });
}
void HttpServer::post(const std::string& pattern, Handler h) {
  server_->Post(pattern, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) { serve(h, req, res); });
}
void HttpServer::put(const std::string& pattern, Handler h) {
  server_->Put(pattern, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) { serve(h, req, res); });
}
void HttpServer::any(const std::string& pattern, Handler h) {
  // A single wrapper is registered for GET, POST, PUT, DELETE, OPTIONS and PATCH, so all of them
  // record and reach the same handler.
  const httplib::Server::Handler w = [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    serve(h, req, res);
  };
  server_->Get(pattern, w);
  server_->Post(pattern, w);
  server_->Put(pattern, w);
  server_->Delete(pattern, w);
  server_->Options(pattern, w);
  server_->Patch(pattern, w);
}

void HttpServer::put_streamed(const std::string& pattern, StreamedHandler h) {
  // With a ContentReader, httplib leaves the body unread; the reader is captured by reference and
  // valid only during this call, so the handler must not keep the BodyReader after returning.
  server_->Put(pattern, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
    const Request r = request_of(req);
    record(r);
    Response out;
    h(r, out, [&reader](const std::function<bool(const char*, std::size_t)>& receive) { return reader(receive); });
    apply(out, res);
  });
}

void HttpServer::set_keep_alive_timeout(int seconds) { server_->set_keep_alive_timeout(seconds); }

void HttpServer::record(SeenRequest s) {
  // Pool threads serve connections concurrently, so every access to seen_ goes through m_.
  std::lock_guard g(m_);
  seen_.push_back(std::move(s));
}

void HttpServer::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls every millisecond for up to 5000 tries, about 5 s; on a throw thread_ stays joinable and
  // stop() from the destructor joins it.
  for (int i = 0; !server_->is_running(); ++i) {
    if (i == 5000) throw std::runtime_error("the loopback server does not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string HttpServer::url(std::string_view path_and_query) const {
  // The path is appended verbatim, so it should begin with "/".
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path_and_query);
}

std::vector<SeenRequest> HttpServer::seen() const {
  std::lock_guard g(m_);
  // Returns a copy taken under the lock, a snapshot that later requests do not change.
  return seen_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard g(m_);
  return seen_.size();
}

std::string HttpClient::Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return {};
}

namespace {

httplib::Client client_at(const std::string& base_url) {
  httplib::Client c(base_url);
  // Turning URL encoding off sends the target exactly as written, ".." and "%2E" included.
  c.set_url_encode(false);
  c.set_read_timeout(30, 0);
  return c;
}

std::optional<HttpClient::Reply> reply_of(const httplib::Result& r) {
  // An httplib Result without a response (refused, cut, timed out) becomes nullopt.
  if (!r) return std::nullopt;
  HttpClient::Reply out;
  out.status = r->status;
  for (const auto& [k, v] : r->headers) out.headers.emplace_back(k, v);
  out.body = r->body;
  return out;
}

}  // namespace

std::optional<HttpClient::Reply> HttpClient::get(const std::string& target, const Headers& headers) const {
  auto c = client_at(base_url_);
  return reply_of(c.Get(target, httplib::Headers(headers.begin(), headers.end())));
}

std::optional<HttpClient::Reply> HttpClient::post(const std::string& target, const std::string& body,
                                                  const std::string& content_type) const {
  auto c = client_at(base_url_);
  return reply_of(c.Post(target, body, content_type));
}

std::optional<HttpClient::Reply> HttpClient::put(const std::string& target, const std::string& body,
                                                 const std::string& content_type) const {
  auto c = client_at(base_url_);
  return reply_of(c.Put(target, body, content_type));
}

RawSocket::RawSocket(bool listen) {
  // SOCK_CLOEXEC keeps the descriptor out of child processes.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads the chosen one back.
  a.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The backlog holds connections that are never accepted, so clients connect but wait forever.
  if (listen && ::listen(fd_, 1024) != 0) throw std::runtime_error("listen failed");
}

RawSocket::~RawSocket() {
  // Closing releases the port, which from then on refuses connections.
  if (fd_ >= 0) ::close(fd_);
}

std::string RawSocket::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string Connection::read_head() {
  for (;;) {
    auto end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The head keeps its four-byte blank line; anything after it stays in pending_ for the body
      // read.
      std::string head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      return head;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // On close, error or the receive time-out this returns "" even when part of a head is already
    // buffered in pending_.
    if (n <= 0) return {};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Connection::read_exact(std::size_t n) {
  // Bytes buffered past the head are served first, before any new recv.
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  while (out.size() < n) {
    char buf[65536];
    // Never asks for more than is still missing, so the bytes of a following request stay in the
    // socket.
    const ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) break;
    out.append(buf, static_cast<std::size_t>(k));
  }
  return out;
}

std::string Connection::read_request() {
  std::string head = read_head();
  if (head.empty()) return head;
  std::size_t length = 0;
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Searching the lower-cased copy after "\r\n" matches the header case-insensitively and only at
  // the start of a header line; 17 is the length of that search text, so for "Content-Length: 5"
  // stoul reads " 5" and gets 5. Without the header no body is read.
  auto p = lower.find("\r\ncontent-length:");
  if (p != std::string::npos) length = std::stoul(lower.substr(p + 17));
  return head + read_exact(length);
}

bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false return instead of SIGPIPE; short
    // sends are resumed.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::wait_closed() {
  // Anything buffered from earlier reads is dropped along with what arrives now.
  pending_.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    // A reset counts as closed; the receive time-out or any other error gives false.
    if (n < 0) return errno == ECONNRESET;
  }
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 256) != 0)
    throw std::runtime_error("cannot listen on loopback");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The acceptor starts here, so the server takes connections as soon as it is constructed; there
  // is no start().
  acceptor_ = std::thread([this] { accept_loop(); });
}

void ScriptedServer::accept_loop() {
  for (;;) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // After the destructor shuts fd_ down, accept4 fails and stopping_ ends the loop; EINTR and
      // ECONNABORTED are retried.
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    timeval tv{10, 0};  // no script waits longer than this for the client
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Counted before the stopping check, so a connection closed during shutdown still counts.
    ++accepted_;
    std::lock_guard g(m_);
    // Checking under m_ means a connection is either in open_ before the destructor shuts them all
    // down, or closed right here.
    if (stopping_) {
      ::close(c);
      return;
    }
    open_.push_back(c);
    threads_.emplace_back([this, c] {
      Connection conn(c);
      script_(conn);
      ::shutdown(c, SHUT_RDWR);
    });
  }
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard g(m_);
    stopping_ = true;
    // Shutting each connection down wakes scripts blocked in recv or send, so the joins below can
    // finish.
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
  }
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  for (auto& t : threads_) t.join();
  // Closed only after every script has joined, since the scripts' threads still use these
  // descriptors.
  for (int c : open_) ::close(c);
  ::close(fd_);
}

std::string ScriptedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

EndlessGzip endless_gzip(std::size_t decoded_per_chunk) {
  EndlessGzip g;
  g.decoded_per_chunk = decoded_per_chunk;
  // The fixed gzip header: deflate, no name, no time, unknown system.
  g.head = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  z_stream z{};
  // Raw deflate (negative window bits): the gzip framing is the head above.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The input is decoded_per_chunk zero bytes, so each chunk decodes to exactly that many.
  std::string zeros(decoded_per_chunk, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  char out[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    // Z_FULL_FLUSH ends the output on a byte boundary and resets the window, so the chunk does not
    // depend on earlier data and can be repeated.
    rc = deflate(&z, Z_FULL_FLUSH);
    g.chunk.append(out, sizeof out - z.avail_out);
  } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
  // The stream is never finished, so neither a final block nor a gzip trailer is written.
  deflateEnd(&z);
  return g;
}

}  // namespace mavrel::testing
