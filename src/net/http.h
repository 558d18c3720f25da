#pragma once
// The HTTP client over libcurl's multi interface. Each Client owns one network thread, which owns
// the curl multi handle: new transfers reach it through a queue and curl_multi_wakeup, it loops on
// curl_multi_poll, and every finished transfer completes as an Asio operation on the caller's
// executor. Cancelling an operation (per-operation cancellation, e.g. losing a race) removes its
// transfer from the multi handle at once.
//
// Defaults for every client: Accept "*/*", gzip offered and decoded, at most 10 redirects,
// proxies from the usual environment variables, no cookie engine, and server certificates
// verified against the root authorities built into the program.
#include "rt/runtime.h"

#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mavrel::net {

struct ClientOptions {
  std::chrono::milliseconds total_timeout{0};    // whole exchange; 0 = none
  std::chrono::milliseconds connect_timeout{0};  // 0 = libcurl's default
  long max_idle_connections = 0;                 // cap on kept idle connections; 0 = libcurl's default
  std::optional<std::string> user_agent;         // none: no User-Agent header at all
};

enum class Method { Get, Post, Put, Head };

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// A request body handed over in frames. pull() is called on the network thread, each time libcurl
// wants more bytes and the previous frame is used up; it returns the next frame, or an empty span
// at the end. A frame must stay valid until the next pull() or until the stream is destroyed.
// The stream belongs to the transfer and is destroyed when the transfer ends (or is cancelled).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual std::span<const std::uint8_t> pull() = 0;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;  // sent as given, after the client's own
  // No body, a body held whole (e.g. JSON text), or a streamed body.
  std::variant<std::monostate, std::string, std::unique_ptr<BodyStream>> body;
  // The body's length for a streamed body, sent as Content-Length. Required with a stream.
  std::optional<std::uint64_t> content_length;
};

struct Response {
  // Status of the final reply; 0 when no reply arrived.
  int status = 0;
  // Headers of the final reply, in the order received (each Set-Cookie its own entry).
  std::vector<Header> headers;
  // The whole body, decoded from gzip when it came so.
  std::string body;
  // Set when the transfer failed: before a reply (status 0) or while reading the body (status set).
  std::optional<std::string> error;

  // The value of the first header with that name (compared without regard to letter case).
  const std::string* header(std::string_view name) const;
};

class Client {
 public:
  // Throws std::runtime_error when the client cannot be built.
  explicit Client(ClientOptions options);
  ~Client();  // cancels every transfer still running and joins the network thread
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request. Completes with the response (whose `error` tells a failed transfer) on the
  // executor associated with the completion handler, or with operation_aborted when cancelled.
  template <class Token>
  auto async_send(Request req, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Response)>(
        [this](auto handler, Request r) { start(std::move(r), Completion(std::move(handler))); }, token,
        std::move(req));
  }

  // Coroutine form: a cancelled send throws boost::system::system_error(operation_aborted).
  rt::Task<Response> send(Request req) { co_return co_await async_send(std::move(req), rt::asio::use_awaitable); }

  // A type-erased completion handler, posted to its own executor and wired to its cancellation slot.
  class Completion {
   public:
    template <class Handler>
    explicit Completion(Handler h);
    Completion(Completion&&) noexcept = default;
    ~Completion();

   private:
    friend class Client;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

 private:
  void start(Request req, Completion done);
  struct Engine;
  std::shared_ptr<Engine> engine_;
};

}  // namespace mavrel::net

#include "net/http_impl.h"
