#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace mavrel::testing {

namespace {
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

std::size_t SeenRequest::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += iequal(k, name);
  return n;
}

std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return {};
}

HttpServer::HttpServer(std::size_t threads) {
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_.set_keep_alive_timeout(1);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
}

HttpServer::~HttpServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

HttpServer::Handler HttpServer::wrap(Handler h) {
  return [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    record(req);
    h(req, res);
  };
}

void HttpServer::get(const std::string& pattern, Handler h) { server_.Get(pattern, wrap(std::move(h))); }
void HttpServer::post(const std::string& pattern, Handler h) { server_.Post(pattern, wrap(std::move(h))); }
void HttpServer::put(const std::string& pattern, Handler h) { server_.Put(pattern, wrap(std::move(h))); }
void HttpServer::any(const std::string& pattern, Handler h) {
  auto w = wrap(std::move(h));
  server_.Get(pattern, w);
  server_.Post(pattern, w);
  server_.Put(pattern, w);
  server_.Delete(pattern, w);
  server_.Options(pattern, w);
  server_.Patch(pattern, w);
}

void HttpServer::record(const httplib::Request& req) {
  SeenRequest s;
  s.method = req.method;
  s.path = req.path;
  s.target = req.target;
  for (const auto& [k, v] : req.headers)
    if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") s.headers.emplace_back(k, v);
  s.body = req.body;
  std::lock_guard g(m_);
  seen_.push_back(std::move(s));
}

void HttpServer::start() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  for (int i = 0; !server_.is_running(); ++i) {
    if (i == 5000) throw std::runtime_error("the loopback server does not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string HttpServer::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

std::vector<SeenRequest> HttpServer::seen() const {
  std::lock_guard g(m_);
  return seen_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard g(m_);
  return seen_.size();
}

RawSocket::RawSocket(bool listen) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (listen && ::listen(fd_, 1024) != 0) throw std::runtime_error("listen failed");
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RawSocket::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace mavrel::testing
