#pragma once
// The HTTP client over libcurl's multi interface. Each Client's engine owns a curl multi handle,
// driven where its driver says (net/driver.h): on a network thread of the client's own, or by
// handlers on an executor. New transfers reach it through a queue and a wake-up of the driver,
// libcurl's sockets and timer are watched through an epoll set, and every finished transfer
// completes as an Asio operation on the caller's executor. Cancelling an operation (per-operation
// cancellation, e.g. losing a race) removes its transfer from the multi handle at once.
//
// The client's types are in net/request.h, its rules (origins, redirects, proxies) in
// net/rules.h, the set-up of each transfer in net/transfer.h.
//
// Defaults for every client: Accept "*/*", gzip offered and decoded, at most 10 redirects in a
// row, proxies from ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY (either case), no cookie
// engine, server certificates verified against the root authorities built into the program (or the
// client's own, see ClientOptions), and a cap on what is kept of a reply's body.
//
// Redirects are followed here rather than by libcurl, so that each step is ours to decide: which
// origins a request may be taken to, and what goes with it. A 303 (and a 301 or 302 answering a
// POST) turns the request into a GET without a body or a Content-Type; a 307 or 308 sends the same
// request again, which a streamed body cannot be. A step to another origin than the first URL's
// never carries the caller's Cookie or Authorization header; a header bound to an origin
// (Request::origin_header) goes on the steps to that origin only.
#include "net/request.h"
#include "net/url.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace mavrel::net {

namespace detail {
struct Engine;
class Canceller;
}  // namespace detail

// A handle on a transfer started with Client::start_send, which stops it: from any thread, any
// number of times; once the transfer has ended it does nothing.
class SendHandle {
 public:
  SendHandle() = default;
  void cancel() const;

 private:
  friend class Client;
  explicit SendHandle(std::shared_ptr<const detail::Canceller> c) : canceller_(std::move(c)) {}
  std::shared_ptr<const detail::Canceller> canceller_;
};

class Client {
 public:
  using Signature = void(boost::system::error_code, Response);

  // Throws std::runtime_error when the client cannot be built.
  explicit Client(ClientOptions options);
  // The same client with no network thread: its transfers are driven by handlers on `loop`, whose
  // context runs them on one thread (a run time of one worker), and libcurl's callbacks (a body's
  // pull(), a reader's take(), start_send's `done`) run there. A request started on that thread
  // then reaches libcurl, and its end the caller, without waking another thread.
  Client(ClientOptions options, std::optional<boost::asio::any_io_executor> loop);
  ~Client();  // cancels every transfer still running and joins the network thread, if any
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request. Completes with the response (whose `error` tells a failed transfer) on the
  // executor associated with the completion handler, or with operation_aborted when cancelled
  // through the handler's cancellation slot.
  template <class Token>
  auto async_send(Request req, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, Request r) {
          // The handler runs on its own executor (the system executor when it names none).
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          initiate(std::move(r), std::move(ex), boost::asio::any_completion_handler<Signature>(std::move(handler)));
        },
        token, std::move(req));
  }

  // Coroutine form: a cancelled send throws boost::system::system_error(operation_aborted).
  boost::asio::awaitable<Response> send(Request req);

  // The same exchange told to a function rather than an Asio operation, for a caller that takes
  // it from there itself: `done` is called once, on the network thread (or on this thread when
  // the request cannot be formed), with the response or, after SendHandle::cancel, with
  // operation_aborted. It holds up every transfer of the client while it runs, so it only hands
  // the outcome on (a channel's send, a post).
  using Done = std::function<Signature>;
  SendHandle start_send(Request req, Done done);

 private:
  // Wires the handler's cancellation slot, then starts the transfer.
  void initiate(Request req, boost::asio::any_io_executor ex, boost::asio::any_completion_handler<Signature> handler);
  std::shared_ptr<detail::Engine> engine_;
};

}  // namespace mavrel::net
