#include "support/fake_service_http.h"
#include "support/loopback.h"

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mavrel::testing {

namespace {

// Headers that cpp-httplib adds to a received request on its own.
bool added_by_server(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Shuts down the server side of connections accepted on `local_port`: the one coming from
// `remote_port`, or all of them (remote_port < 0). cpp-httplib does not hand its sockets to the
// handlers, so they are found among the process's descriptors by their two ports. Shutting down
// (not closing) leaves the descriptor to its owner, who closes it as usual.
void shutdown_connections(int local_port, int remote_port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (port_of(local) != local_port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;  // the listener
    if (remote_port >= 0 && port_of(peer) != remote_port) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

std::multimap<std::string, std::string> RecordedRequest::params() const {
  httplib::Params out;
  httplib::detail::parse_query_text(query, out);
  return out;
}

std::string QueryParams::get_param_value(const std::string& name) const {
  const auto range = params_.equal_range(name);
  return range.first != range.second ? range.first->second : std::string();
}

struct FakeServiceHttp::Server {
  httplib::Server server;
  std::thread listener;
  Serve serve;
  int port = 0;
  bool stopped = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    const std::size_t q = req.target.find('?');
    r.path = req.target.substr(0, q);
    r.has_query = q != std::string::npos;
    if (r.has_query) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers)
      if (!added_by_server(k)) r.headers.emplace_back(k, v);
    r.body = req.body;

    HttpAnswer a = serve(r, QueryParams(req.params));
    for (const auto& [k, v] : a.headers) res.headers.emplace(k, v);
    if (a.drop == Reply::Drop::BeforeReply) {
      shutdown_connections(port, req.remote_port);
      res.status = 500;
      return;
    }
    res.status = a.status;
    if (a.drop == Reply::Drop::MidBody) {
      auto body = std::make_shared<std::string>(a.body.size() >= 2 ? a.body : std::string(1024, ' '));
      res.set_content_provider(body->size(), a.content_type,
                               [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(body->data(), body->size() / 2);
                                 return false;
                               });
      return;
    }
    res.set_content(a.body, a.content_type.c_str());
  }
};

FakeServiceHttp::FakeServiceHttp(Serve serve) : server_(std::make_unique<Server>()) {
  // A client that goes away mid-answer must not end the test process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  Server& s = *server_;
  s.serve = std::move(serve);
  s.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // An answer's head and body go out as two writes: without this, the body waits for the
  // client's delayed acknowledgement of the head (tens of milliseconds per request).
  s.server.set_tcp_nodelay(true);
  const auto h = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  s.server.Get(".*", h);
  s.server.Post(".*", h);
  s.server.Put(".*", h);
  s.server.Patch(".*", h);
  s.server.Delete(".*", h);
  s.server.Options(".*", h);
  s.port = bind_loopback(s.server);
  if (s.port <= 0) throw std::runtime_error("fake service: cannot bind to 127.0.0.1");
  port_ = s.port;
  s.listener = std::thread([&s] { s.server.listen_after_bind(); });
  // stop() only works once the server runs.
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServiceHttp::~FakeServiceHttp() { stop(); }

void FakeServiceHttp::stop() {
  Server& s = *server_;
  if (s.stopped) return;
  s.stopped = true;
  s.server.stop();
  // Idle kept-alive connections would hold the server's threads for seconds.
  shutdown_connections(s.port, -1);
  s.listener.join();
}

}  // namespace mavrel::testing
