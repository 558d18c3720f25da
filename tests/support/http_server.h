#pragma once
// Loopback servers for the HTTP client's tests: a real HTTP server on 127.0.0.1 (plain or TLS)
// that records what it saw, a plain client, and raw sockets for servers that misbehave on purpose.
// cpp-httplib, which serves and sends, stays inside http_server.cpp: handlers take requests and
// answers of the types below.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}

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

struct TestCert;

class HttpServer {
 public:
  // A request as the handler gets it: as recorded, with the groups of the handler's pattern.
  struct Request : SeenRequest {
    std::vector<std::string> matches;  // the whole path, then each group of the pattern
    int remote_port = 0;               // the client's end of the connection
  };
  // What the handler answers; the server's defaults for whatever it leaves alone (200 once a
  // handler has run, gzip for a text body when the client takes it).
  struct Response {
    int status = -1;  // -1: the server's default
    std::vector<std::pair<std::string, std::string>> headers;  // in the order set
    std::optional<std::pair<std::string, std::string>> content;  // body and its Content-Type

    void set_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
    void set_content(std::string body, std::string content_type) {
      content.emplace(std::move(body), std::move(content_type));
    }
    // A Location header and a redirect status (302 unless a 3xx is given).
    void set_redirect(std::string url, int redirect_status = 302) {
      set_header("Location", std::move(url));
      status = redirect_status >= 300 && redirect_status < 400 ? redirect_status : 302;
    }
  };
  using Handler = std::function<void(const Request&, Response&)>;
  // Hands the body over as it arrives, to a receiver that returns false to stop reading; true when
  // the whole body was read.
  using BodyReader = std::function<bool(const std::function<bool(const char* data, std::size_t n)>& receive)>;
  using StreamedHandler = std::function<void(const Request&, Response&, const BodyReader&)>;

  // threads: how many connections are served at once.
  explicit HttpServer(std::size_t threads = 16);
  // A TLS server that presents the certificate.
  explicit HttpServer(const TestCert& cert, std::size_t threads = 16);
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Handlers that record the request before they run. Register them before start(). A pattern is
  // a regular expression that the whole path matches.
  void get(const std::string& pattern, Handler h);
  void post(const std::string& pattern, Handler h);
  void put(const std::string& pattern, Handler h);
  // Every method on the pattern.
  void any(const std::string& pattern, Handler h);
  // A PUT whose body the handler reads itself (the request's body is empty).
  void put_streamed(const std::string& pattern, StreamedHandler h);
  // How long an idle kept-alive connection stays open (1 s unless set), before start().
  void set_keep_alive_timeout(int seconds);

  void start();
  // Stops serving, kept-alive connections included, and waits for the server's thread.
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https" for a TLS server) followed by the path.
  std::string url(std::string_view path_and_query) const;

  std::vector<SeenRequest> seen() const;
  std::size_t request_count() const;

 private:
  // Records the request, then runs the handler on it.
  void serve(const Handler& h, const httplib::Request& req, httplib::Response& res);
  void record(SeenRequest s);
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<SeenRequest> seen_;
};

// A plain client for servers on loopback (cpp-httplib's, kept in http_server.cpp): a connection
// of its own for each request, the target sent exactly as written ("..", "%2E" and all), up to 30 s
// for the reply.
class HttpClient {
 public:
  struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header with that name (letter case ignored), "" when none.
    std::string header(std::string_view name) const;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // "http://127.0.0.1:PORT"
  explicit HttpClient(std::string base_url) : base_url_(std::move(base_url)) {}
  // The reply; nothing when none came (the connection refused or cut).
  std::optional<Reply> get(const std::string& target, const Headers& headers = {}) const;
  std::optional<Reply> post(const std::string& target, const std::string& body, const std::string& content_type) const;
  std::optional<Reply> put(const std::string& target, const std::string& body, const std::string& content_type) const;

 private:
  std::string base_url_;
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
