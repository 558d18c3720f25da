#pragma once
// Loopback servers for the HTTP client's tests: a real HTTP server (cpp-httplib) on 127.0.0.1 that
// records what it saw, and raw sockets for servers that misbehave on purpose.
#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mavrel::testing {

// One request as the server received it.
struct SeenRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::size_t count(std::string_view name) const;
  // The value of the first header with that name (letter case ignored), or "" when none.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const { return count(name) > 0; }
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // threads: how many connections are served at once.
  explicit HttpServer(std::size_t threads = 16);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Handlers that record the request before they run. Register them before start().
  void get(const std::string& pattern, Handler h);
  void post(const std::string& pattern, Handler h);
  void put(const std::string& pattern, Handler h);
  // Every method on the pattern.
  void any(const std::string& pattern, Handler h);
  httplib::Server& raw() { return server_; }
  void record(const httplib::Request& req);

  void start();
  int port() const { return port_; }
  std::string url(std::string_view path_and_query) const;

  std::vector<SeenRequest> seen() const;
  std::size_t request_count() const;

 private:
  Handler wrap(Handler h);
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<SeenRequest> seen_;
};

// A TCP socket on 127.0.0.1. listen(): connections are taken into the backlog by the kernel but
// never accepted, so a request sent there waits for a reply forever. Without listen the port
// refuses connections while the socket holds it.
class RawSocket {
 public:
  explicit RawSocket(bool listen);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }
  std::string url(std::string_view path) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One accepted connection of a ScriptedServer. Reads give up after a few seconds, so a script
// never outlives its test.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // The request head up to and including the empty line; "" when the peer closed first.
  std::string read_head();
  // A whole request: the head, then as many body bytes as its Content-Length says.
  std::string read_request();
  // Exactly n bytes, or fewer when the peer closed.
  std::string read_exact(std::size_t n);
  bool write(std::string_view bytes);
  // Reads and drops bytes until the peer closes the connection; false on a time-out.
  bool wait_closed();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string pending_;  // bytes read past the last head
};

// A loopback server whose every connection runs the given script on a thread of its own: for
// replies that a well-behaved server would not send, and for the exact bytes of a request.
class ScriptedServer {
 public:
  using Script = std::function<void(Connection&)>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();  // closes every connection and joins the scripts
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  int port() const { return port_; }
  std::string url(std::string_view path) const;
  std::size_t connections() const { return accepted_.load(); }

 private:
  void accept_loop();
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex m_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Gzip data that decodes to as many zero bytes as one cares to send: `head` once, then `chunk` any
// number of times. Each chunk decodes to `decoded_per_chunk` zeros and ends the way a full flush
// does (no reference to earlier data, no final block), so the stream never ends by itself.
struct EndlessGzip {
  std::string head;
  std::string chunk;
  std::size_t decoded_per_chunk = 0;
};
EndlessGzip endless_gzip(std::size_t decoded_per_chunk);

}  // namespace mavrel::testing
