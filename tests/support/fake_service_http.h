#pragma once
// The HTTP side of the fake service (fake_service.h): a cpp-httplib server on 127.0.0.1 that hands
// each request over as it arrived and writes the answer it is given. Kept apart from the service's
// logic so that neither file compiles both cpp-httplib and a JSON library.
#include "support/fake_service.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mavrel::testing {

// The decoded parameters of a request's query, as cpp-httplib parses them.
class QueryParams {
 public:
  explicit QueryParams(std::multimap<std::string, std::string> params) : params_(std::move(params)) {}
  bool has_param(const std::string& name) const { return params_.count(name) > 0; }
  // The first value of that name, "" when there is none.
  std::string get_param_value(const std::string& name) const;

 private:
  std::multimap<std::string, std::string> params_;
};

// What goes back for one request.
struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in this order
  std::string body;
  std::string content_type;
  Reply::Drop drop = Reply::Drop::None;
};

class FakeServiceHttp {
 public:
  // Called on the server's threads for every request, with the request as recorded.
  using Serve = std::function<HttpAnswer(const RecordedRequest&, const QueryParams&)>;

  // Binds to a free port on 127.0.0.1 and serves until stop(). Throws std::runtime_error when it
  // cannot bind.
  explicit FakeServiceHttp(Serve serve);
  ~FakeServiceHttp();
  FakeServiceHttp(const FakeServiceHttp&) = delete;
  FakeServiceHttp& operator=(const FakeServiceHttp&) = delete;

  int port() const { return port_; }
  // Stops the server and closes its connections, kept-alive ones included; waits for its thread.
  void stop();

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

}  // namespace mavrel::testing
