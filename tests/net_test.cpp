/*
 * Exercises net::Client against servers started inside each test. HttpServer runs registered
 * handlers, ScriptedServer runs a raw script per connection, and RawSocket gives an address that
 * refuses connections or never answers. Each case registers its handlers, starts the server, then
 * sends through the fixture's blocking send or one of the client's asynchronous forms. It then
 * checks both the Response and what the server recorded of the request. The small BodyStream
 * classes hand out request bodies and report each pull into a StreamLog shared with the test. The
 * test reads that log from its own thread through mutexes, atomics and eventually() polling, while
 * servers and network threads run on theirs.
 */
#include "net/ca_bundle.h"
#include "net/http.h"
#include "net/tls_roots.h"
#include "rt/cancel.h"
#include "rt/runtime.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/test_cert.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <iterator>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

using namespace mavrel;
using mavrel::testing::HttpServer;
using mavrel::testing::RawSocket;
using mavrel::testing::eventually;
using namespace std::chrono_literals;

namespace {

// What a test body stream reports about how the client used it.
struct StreamLog {
  // Shared through a shared_ptr by a stream and its test, so the log can still be read after the
  // client has destroyed the stream; m guards only pulled_offsets, while the two atomics are read
  // and written without it.
  std::mutex m;
  std::vector<std::size_t> pulled_offsets;  // offset of every frame handed out, in order
  std::atomic<std::size_t> handed{0};       // bytes handed out
  // Set by the destructors of SliceStream and RepeatStream, so a test can check that the client
  // released the body by the time the request ended, whether it succeeded, failed or was
  // cancelled.
  std::atomic<bool> destroyed{false};

  // Returns a copy taken under the lock, so the caller can inspect it while a network thread may
  // still be pushing offsets.
  std::vector<std::size_t> offsets() {
    std::lock_guard g(m);
    return pulled_offsets;
  }
};

// Hands out slices of one shared buffer, `frame` bytes at a time, never copying it.
class SliceStream final : public net::BodyStream {
 public:
  // frame is the most bytes one pull returns; holding the shared string keeps every span handed
  // out valid for as long as the stream lives.
  SliceStream(std::shared_ptr<const std::string> data, std::size_t frame, std::shared_ptr<StreamLog> log)
      : data_(std::move(data)), frame_(frame), log_(std::move(log)) {}
  ~SliceStream() override { log_->destroyed = true; }
  // Returns an empty span once pos_ reaches the end, which is how the stream reports that no bytes
  // remain; every non-empty span points into data_ itself, with no copy.
  std::span<const std::uint8_t> pull() override {
    if (pos_ >= data_->size()) return {};
    // For "12345" with frame 2: the pulls log offsets 0, 2 and 4 with lengths 2, 2 and 1, then
    // return an empty span without logging anything.
    const std::size_t n = std::min(frame_, data_->size() - pos_);
    {
      // The lock covers only the push; handed is atomic and is updated outside it.
      std::lock_guard g(log_->m);
      log_->pulled_offsets.push_back(pos_);
    }
    log_->handed += n;
    // The chars are viewed as bytes in place; since the string is const and owned through data_,
    // the span stays unchanged while the stream exists.
    auto out = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data_->data()) + pos_, n);
    // pos_ moves on only after the offset was logged and the span built, so each logged offset is
    // where its own frame starts.
    pos_ += n;
    return out;
  }

 private:
  std::shared_ptr<const std::string> data_;
  std::size_t frame_;
  std::shared_ptr<StreamLog> log_;
  std::size_t pos_ = 0;
};

// The same frame over and over: a long body that costs no memory.
class RepeatStream final : public net::BodyStream {
 public:
  // frames counts down to zero; the one buffer is 1 << 20 = 1,048,576 bytes of 'r', so the body is
  // frames mebibytes, for example 512 frames give 536,870,912 bytes.
  RepeatStream(std::size_t frames, std::shared_ptr<StreamLog> log) : frames_(frames), log_(std::move(log)) {
    frame_.assign(1 << 20, 'r');
  }
  ~RepeatStream() override { log_->destroyed = true; }
  std::span<const std::uint8_t> pull() override {
    // Every span points at the same frame_ buffer, which is never written after construction, so
    // an earlier span still holds the same bytes when the next one is handed out.
    if (frames_ == 0) return {};
    --frames_;
    log_->handed += frame_.size();
    return {reinterpret_cast<const std::uint8_t*>(frame_.data()), frame_.size()};
  }

 private:
  std::string frame_;
  std::size_t frames_;
  std::shared_ptr<StreamLog> log_;
};

// Deterministic pseudo-random bytes. x takes one 32-bit linear congruential step per byte,
// wrapping modulo 2^32 through unsigned arithmetic, and the byte is its top eight bits. The same n
// always gives the same string. Unlike a run of one letter, a misplaced, repeated or skipped frame
// then changes the comparison.
std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // x >> 24 leaves a value from 0 to 255, so any byte value can occur, zero included.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Each case runs with the client on a network thread of its own, and with its transfers driven on
// the run time's workers (the command-line mode's clients).
class Http : public ::testing::TestWithParam<bool> {
 protected:
  // The suite's parameter: true for a client driven on the run time's executor, false for one with
  // a network thread of its own.
  bool on_run_time() const { return GetParam(); }
  // Both branches move the options in; only the run-time form is given rt's executor.
  net::Client make_client(net::ClientOptions o) {
    return on_run_time() ? net::Client(std::move(o), rt.executor()) : net::Client(std::move(o));
  }
  // Blocks the test thread until the client's send task has finished; failures arrive inside the
  // Response, which is why every test reads resp.error rather than catching an exception.
  net::Response send(net::Client& c, net::Request r) { return rt.block_on(c.send(std::move(r))); }
  net::Response send(net::Request r) { return send(client, std::move(r)); }
  // Only the URL is set. The proxy cases expect such a request to go out as GET, so tests that
  // need another method set it after this call.
  net::Request get(std::string url) {
    net::Request r;
    r.url = std::move(url);
    return r;
  }

  // Declared before server and client. Members are built in declaration order, and client's
  // initialiser calls make_client, which reads rt. They are destroyed in reverse: the client
  // first, then the server, then the run time.
  rt::Runtime rt{2, 1};
  HttpServer server;
  net::Client client = make_client({});
};

// Runs every TEST_P of the Http suite twice, with false and with true; the name lambda gives each
// instance a readable suffix in place of 0 or 1.
INSTANTIATE_TEST_SUITE_P(Clients, Http, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnTheRunTime" : "OnItsThread"; });

TEST_P(Http, EachMethodReachesTheServerWithTheDefaultHeaders) {
  // The server answers HEAD through its GET handler and leaves the body out.
  server.any("/echo", [](const HttpServer::Request& req, HttpServer::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_content(req.method + ":" + req.body, "application/octet-stream");
  });
  // Handlers are registered before start(), the order every test here keeps.
  server.start();

  struct Case {
    net::Method method;
    std::string body;  // "" with has_body false: no body
    bool has_body;
    std::string want_method;
  };
  // Every case uses the same URL. POST and PUT without has_body still expect Content-Length 0 at
  // the server, while GET and HEAD expect no Content-Length at all.
  const Case cases[] = {
      {net::Method::Get, "", false, "GET"},
      {net::Method::Head, "", false, "HEAD"},
      {net::Method::Post, "", false, "POST"},
      {net::Method::Post, "{\"a\":1}", true, "POST"},
      {net::Method::Put, "", false, "PUT"},
      {net::Method::Put, "put text", true, "PUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_method + " " + c.body);
    // The query holds an escaped slash and a plus; the target check below expects both to reach
    // the server exactly as written, neither decoded nor re-encoded.
    net::Request r = get(server.url("/echo?a=1&b=%2F+x"));
    r.method = c.method;
    if (c.has_body) r.body = c.body;
    auto resp = send(std::move(r));
    ASSERT_FALSE(resp.error) << *resp.error;
    EXPECT_EQ(resp.status, 200);
    // A HEAD reply carries no body, but the header the handler set still shows the method the
    // server saw.
    if (c.method == net::Method::Head) {
      EXPECT_EQ(resp.body, "");
      ASSERT_NE(resp.header("x-method"), nullptr);
      EXPECT_EQ(*resp.header("x-method"), "HEAD");
    } else {
      EXPECT_EQ(resp.body, c.want_method + ":" + c.body);
    }

    // seen().back() is the latest request the server recorded, so each loop iteration inspects
    // only its own request.
    auto seen = server.seen().back();
    EXPECT_EQ(seen.method, c.want_method);
    EXPECT_EQ(seen.path, "/echo");
    EXPECT_EQ(seen.target, "/echo?a=1&b=%2F+x");
    EXPECT_EQ(seen.header("Accept"), "*/*");
    EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");
    EXPECT_FALSE(seen.has("User-Agent"));
    EXPECT_FALSE(seen.has("Content-Type"));
    EXPECT_FALSE(seen.has("Expect"));
    EXPECT_FALSE(seen.has("Transfer-Encoding"));
    EXPECT_FALSE(seen.has("Cookie"));
    EXPECT_EQ(seen.body, c.body);
    // Worked case: the POST of {"a":1} expects Content-Length "7", while the POST and PUT without
    // a body expect "0".
    if (c.method == net::Method::Post || c.method == net::Method::Put) {
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body.size()));
    } else {
      EXPECT_FALSE(seen.has("Content-Length"));
    }
  }
}

TEST_P(Http, CallerHeadersAndUserAgentAreSentAsGiven) {
  server.any("/h", [](const HttpServer::Request&, HttpServer::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  // The agent comes from the client's options, not from the request, so it applies to every
  // request this client sends.
  net::Client with_agent = make_client(net::ClientOptions{.user_agent = "Mavrel-PC/0.1.0"});
  net::Request r = get(server.url("/h"));
  r.method = net::Method::Post;
  r.body = std::string("{}");
  r.headers = {{"Content-Type", "application/json"}, {"Cookie", "session=abc"}};
  auto resp = send(with_agent, std::move(r));
  ASSERT_FALSE(resp.error) << *resp.error;
  auto seen = server.seen().back();
  EXPECT_EQ(seen.header("User-Agent"), "Mavrel-PC/0.1.0");
  // A count of 1 means the client adds no second User-Agent or Content-Type beside the one given.
  EXPECT_EQ(seen.count("User-Agent"), 1u);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.count("Content-Type"), 1u);
  EXPECT_EQ(seen.header("Cookie"), "session=abc");
  EXPECT_EQ(seen.body, "{}");
}

TEST_P(Http, ReplyHeadersKeepTheirOrderAndEverySetCookie) {
  server.get("/c", [](const HttpServer::Request&, HttpServer::Response& res) {
    res.set_header("Set-Cookie", "session=one; Path=/");
    res.set_header("Set-Cookie", "other=2");
    res.set_header("Set-Cookie", "session=three");
    res.set_header("ETag", "\"abc\"");
    res.set_content("x", "text/plain");
  });
  server.start();
  auto resp = send(get(server.url("/c")));
  ASSERT_FALSE(resp.error);
  std::vector<std::string> cookies;
  // Scanning headers directly keeps every repetition; header() returns a single value.
  for (const auto& h : resp.headers)
    if (h.name == "Set-Cookie") cookies.push_back(h.value);
  EXPECT_EQ(cookies, (std::vector<std::string>{"session=one; Path=/", "other=2", "session=three"}));
  // Lookups by name ignore case, so etag, ETAG and ETag find the same header. An absent name
  // yields nullptr, which must be checked before dereferencing.
  ASSERT_NE(resp.header("etag"), nullptr);
  EXPECT_EQ(*resp.header("ETAG"), "\"abc\"");
  EXPECT_EQ(resp.header("x-missing"), nullptr);

  // The client keeps no cookies of its own.
  ASSERT_FALSE(send(get(server.url("/c"))).error);
  // The first reply set three cookies, yet the second request carries none.
  EXPECT_FALSE(server.seen().back().has("Cookie"));
}

TEST_P(Http, RefusedConnectionIsAFailureWithoutStatus) {
  // Built with false, this socket gives the address these tests use for a connection that is
  // refused.
  RawSocket closed(false);
  auto resp = send(get(closed.url("/")));
  ASSERT_TRUE(resp.error);
  EXPECT_FALSE(resp.error->empty());
  // Status 0 is how these tests tell that no reply head arrived, as opposed to an HTTP error
  // status with a head.
  EXPECT_EQ(resp.status, 0);
  EXPECT_TRUE(resp.headers.empty());
}

TEST_P(Http, RequestsThatCannotBeFormedFailBeforeAnyTraffic) {
  server.any("/x", [](const HttpServer::Request&, HttpServer::Response& res) { res.set_content("x", "text/plain"); });
  server.start();
  struct Case {
    std::string url;
    net::Header header;
  };
  // In order: an empty URL, an unclosed IPv6 bracket, CR LF and a space in the path, CR LF, NUL,
  // DEL and BEL in a value, a space in a name, and an empty name. The NUL value is built with
  // length 5, because the const char* constructor would stop at the NUL.
  const Case cases[] = {
      {"", {"X-A", "b"}},
      {"http://[::1", {"X-A", "b"}},
      {server.url("/x\r\nInjected: 1"), {"X-A", "b"}},
      {server.url("/x y"), {"X-A", "b"}},
      {server.url("/x"), {"X-A", "line\r\nInjected: 1"}},
      {server.url("/x"), {"X-A", std::string("nul\0x", 5)}},
      {server.url("/x"), {"X-A", "del\x7f"}},
      {server.url("/x"), {"X-A", "bell\x07"}},
      {server.url("/x"), {"Bad Name", "v"}},
      {server.url("/x"), {"", "v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.header.name);
    net::Request r = get(c.url);
    r.headers.push_back(c.header);
    auto resp = send(std::move(r));
    ASSERT_TRUE(resp.error);
    EXPECT_FALSE(resp.error->empty());
    EXPECT_EQ(resp.status, 0);
  }
  // A count of zero after all ten cases shows that each was refused before anything was written to
  // the server.
  EXPECT_EQ(server.request_count(), 0u);

  // A tab is a valid part of a value.
  net::Request ok = get(server.url("/x"));
  // The tab sits inside the value, so it is carried as part of it.
  ok.headers.push_back({"X-A", "a\tb"});
  EXPECT_FALSE(send(std::move(ok)).error);
  EXPECT_EQ(server.seen().back().header("X-A"), "a\tb");
}

TEST_P(Http, StreamedPutArrivesWholeWithItsLengthAndFramesInOrder) {
  server.put("/up", [](const HttpServer::Request& req, HttpServer::Response& res) {
    res.set_header("ETag", "\"e\"");
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  server.start();
  // 3 × 1,048,576 + 12,345 = 3,158,073 bytes. With 1 MiB frames that is three full pulls and a
  // last one of 12,345 bytes.
  const std::size_t size = 3 * (1 << 20) + 12345;
  auto data = std::make_shared<const std::string>(pattern_bytes(size));
  auto log = std::make_shared<StreamLog>();
  net::Request r = get(server.url("/up"));
  r.method = net::Method::Put;
  r.body = std::make_unique<SliceStream>(data, 1 << 20, log);
  r.content_length = size;
  // A caller that names the length itself does not get it twice.
  r.headers = {{"Content-Length", std::to_string(size)}};
  auto resp = send(std::move(r));
  ASSERT_FALSE(resp.error) << *resp.error;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, std::to_string(size));
  // By the time send returns, the client has already destroyed the stream.
  EXPECT_TRUE(log->destroyed);
  // Exactly these four offsets, in this order: no frame was pulled twice or skipped.
  EXPECT_EQ(log->offsets(), (std::vector<std::size_t>{0, 1 << 20, 2 << 20, 3 << 20}));

  auto seen = server.seen().back();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(size));
  EXPECT_EQ(seen.count("Content-Length"), 1u);
  EXPECT_FALSE(seen.has("Transfer-Encoding"));
  EXPECT_FALSE(seen.has("Expect"));
  EXPECT_FALSE(seen.has("Content-Type"));
  // Compared with == inside EXPECT_TRUE, so a failure does not print two strings of several
  // megabytes.
  EXPECT_TRUE(seen.body == *data);
}

TEST_P(Http, CancellingASlowUploadCutsItAtOnce) {
  // Atomics, because the handler runs on the server's thread while the test thread polls them.
  std::atomic<std::size_t> received{0};
  std::atomic<bool> handler_done{false};
  std::atomic<bool> cut{false};
  server.put_streamed("/slow", [&](const HttpServer::Request&, HttpServer::Response& res,
                                   const HttpServer::BodyReader& reader) {
    // The callback returns true to keep reading, and reader reports whether the whole body
    // arrived. The 1 ms sleep per piece throttles the upload so it cannot finish before the
    // cancel.
    const bool whole = reader([&](const char*, std::size_t n) {
      received += n;
      std::this_thread::sleep_for(1ms);
      return true;
    });
    cut = !whole;
    res.set_content("done", "text/plain");
    handler_done = true;
  });
  server.start();

  const std::size_t frames = 512;  // 512 MiB: far more than the socket buffers hold
  auto log = std::make_shared<StreamLog>();
  net::Request r = get(server.url("/slow"));
  r.method = net::Method::Put;
  r.body = std::make_unique<RepeatStream>(frames, log);
  // 512 << 20 = 536,870,912 bytes announced, the full output of the RepeatStream.
  r.content_length = frames << 20;

  rt::CancellationToken token;
  std::atomic<bool> finished{false};
  std::optional<net::Response> result;
  // Everything goes in as parameters, not captures. The lambda object is a temporary that dies at
  // the end of this statement, while a coroutine's parameters are copied or moved into its frame.
  // The references out and fin point at locals that outlive the frame, since the test waits for
  // fin.
  rt.spawn([](net::Client& c, net::Request r, rt::CancellationToken t, std::optional<net::Response>& out,
              std::atomic<bool>& fin) -> rt::Task<void> {
    // When the token is cancelled, the test expects this to yield an empty optional instead of a
    // Response.
    auto v = co_await rt::until_cancelled(t, c.send(std::move(r)));
    out = std::move(v);
    fin = true;
  }(client, std::move(r), token, result, finished));

  // Waits until at least one MiB has reached the handler, so the cancel strikes in the middle of
  // the upload.
  ASSERT_TRUE(eventually([&] { return received.load() >= (1u << 20); }));
  token.cancel();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  // An empty optional means the send never produced a Response.
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(log->destroyed);
  const std::size_t at_cancel = received.load();
  EXPECT_LT(at_cancel, frames << 20);
  // The handler ends once its reader reports an incomplete body, because the client cut the
  // connection.
  ASSERT_TRUE(eventually([&] { return handler_done.load(); }));
  EXPECT_TRUE(cut);
  EXPECT_LT(received.load(), frames << 20);
}

TEST_P(Http, RequestHeadGoesOutExactlyAsExpected) {
  std::mutex m;
  std::string head;
  // The script runs on another thread than the test, so head is written and read under m.
  mavrel::testing::ScriptedServer raw([&](mavrel::testing::Connection& c) {
    std::string h = c.read_request();
    {
      std::lock_guard g(m);
      head = h;
    }
    // A 204 carries no body, so the exchange can end without a Content-Length.
    c.write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  net::Request r = get(raw.url("/p?q=1"));
  r.method = net::Method::Post;
  r.headers = {{"X-First", "1"}, {"X-Empty", ""}, {"Cookie", "session=x"}};
  auto resp = send(std::move(r));
  ASSERT_FALSE(resp.error) << *resp.error;
  EXPECT_EQ(resp.status, 204);
  std::lock_guard g(m);
  // rfind(x, 0) == 0 checks that the head begins with this request line, with nothing before it.
  EXPECT_EQ(head.rfind("POST /p?q=1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nAccept: */*\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << head;
  // A POST without any body still announces a length of zero.
  EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head;
  // An empty value goes out as the name and colon directly followed by CR LF, with no space.
  EXPECT_NE(head.find("\r\nX-Empty:\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
  // The caller's headers come after the client's own, in the caller's order.
  EXPECT_LT(head.find("Accept-Encoding:"), head.find("X-First:"));
  EXPECT_LT(head.find("X-First:"), head.find("X-Empty:"));
  EXPECT_LT(head.find("X-Empty:"), head.find("Cookie:"));
}

// A stream that holds its whole body: it hands it over once, whole, and is never pulled.
class WholeStream final : public net::BodyStream {
 public:
  WholeStream(std::string data, std::shared_ptr<StreamLog> log) : data_(std::move(data)), log_(std::move(log)) {}
  // Hands over the entire body as one span over data_ and counts its size in the log.
  std::optional<std::span<const std::uint8_t>> take_whole() override {
    log_->handed += data_.size();
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size());
  }
  // Records offset 0 on any call. An empty offsets() afterwards therefore proves the client used
  // take_whole and never fell back to pulling.
  std::span<const std::uint8_t> pull() override {
    std::lock_guard g(log_->m);
    log_->pulled_offsets.push_back(0);
    return {};
  }

 private:
  std::string data_;
  std::shared_ptr<StreamLog> log_;
};

// A body handed over whole (a POST's text, a PUT's stream that holds all of it) goes out as any
// other: the same head, byte for byte, then the body.
TEST_P(Http, BodiesHandedOverWholeGoOutAsAnyOther) {
  std::mutex m;
  std::vector<std::string> requests;
  // Serves one request after another on the same connection. An empty read means the client closed
  // it, and a failed write ends the script.
  mavrel::testing::ScriptedServer raw([&](mavrel::testing::Connection& c) {
    for (;;) {
      std::string r = c.read_request();
      if (r.empty()) return;
      {
        std::lock_guard g(m);
        requests.push_back(std::move(r));
      }
      if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return;
    }
  });
  const std::string host = raw.url("").substr(std::string("http://").size());
  struct Case {
    const char* what;
    net::Method method;
    bool whole_stream;  // else a text
    std::vector<net::Header> headers;
    std::string want;  // the request as the server reads it
  };
  // Expected order in every case: Host, Accept, Accept-Encoding, then the caller's headers in
  // their own order, then Content-Length, a blank line and the body.
  const std::string head = "Host: " + host.substr(0, host.find('/')) + "\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n";
  const Case cases[] = {
      {"a POST of a typed text", net::Method::Post, false, {{"Content-Type", "application/json"}, {"Cookie", "s=1"}},
       "POST /w HTTP/1.1\r\n" + head + "Content-Type: application/json\r\nCookie: s=1\r\nContent-Length: 4\r\n\r\nbody"},
      {"a POST of an untyped text", net::Method::Post, false, {},
       "POST /w HTTP/1.1\r\n" + head + "Content-Length: 4\r\n\r\nbody"},
      {"a typed PUT of a whole stream", net::Method::Put, true, {{"Content-Type", "image/jpeg"}},
       "PUT /w HTTP/1.1\r\n" + head + "Content-Type: image/jpeg\r\nContent-Length: 4\r\n\r\nbody"},
      {"an untyped PUT of a whole stream", net::Method::Put, true, {},
       "PUT /w HTTP/1.1\r\n" + head + "Content-Length: 4\r\n\r\nbody"},
      {"a PUT of a text", net::Method::Put, false, {},
       "PUT /w HTTP/1.1\r\n" + head + "Content-Length: 4\r\n\r\nbody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = std::make_shared<StreamLog>();
    net::Request r = get(raw.url("/w"));
    r.method = c.method;
    r.headers = c.headers;
    if (c.whole_stream) {
      r.body = std::make_unique<WholeStream>("body", log);
      r.content_length = 4;
    } else {
      r.body = std::string("body");
    }
    // send finishes before m is taken, because the server thread pushes into requests under m and
    // would block while the test held it.
    const auto resp = send(std::move(r));
    ASSERT_FALSE(resp.error) << *resp.error;
    EXPECT_EQ(resp.status, 200);
    std::lock_guard g(m);
    ASSERT_FALSE(requests.empty());
    // Compares the whole request byte for byte, head and body.
    EXPECT_EQ(requests.back(), c.want);
    EXPECT_TRUE(log->offsets().empty()) << "a stream handed over whole is not pulled";
  }

  // A stream whose whole body is shorter than the request's length fails it before it is sent.
  auto log = std::make_shared<StreamLog>();
  net::Request r = get(raw.url("/w"));
  r.method = net::Method::Put;
  r.body = std::make_unique<WholeStream>("body", log);
  // Five bytes announced for a stream that holds four.
  r.content_length = 5;
  // The immediately invoked lambda holds the lock only while reading the count, and releases it
  // before send runs.
  const std::size_t before = [&] {
    std::lock_guard g(m);
    return requests.size();
  }();
  const auto resp = send(std::move(r));
  ASSERT_TRUE(resp.error);
  EXPECT_EQ(*resp.error, "lo que se envía acabó antes de su longitud");
  EXPECT_EQ(resp.status, 0);
  std::lock_guard g(m);
  // An unchanged count shows that the failed request never reached the server.
  EXPECT_EQ(requests.size(), before);
}

TEST_P(Http, OnlyTheFinalReplysHeadersAreKeptAsReceived) {
  mavrel::testing::ScriptedServer raw([](mavrel::testing::Connection& c) {
    c.read_request();
    // An interim 100 reply with a header of its own comes before the final 200 on the same write.
    c.write(
        "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Spaced:  \t value with blanks \r\n"
        "Set-Cookie: a=1\r\nset-cookie: b=2\r\nX-Latin: caf\xe9\r\nX-Empty:\r\nX-Blank: \t \r\n\r\nok");
  });
  auto resp = send(get(raw.url("/")));
  ASSERT_FALSE(resp.error) << *resp.error;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ok");
  // The blanks around a value are no part of it (RFC 9110, 5.5).
  const std::vector<net::Header> want = {{"Content-Length", "2"},     {"X-Spaced", "value with blanks"},
                                         {"Set-Cookie", "a=1"},       {"set-cookie", "b=2"},
                                         {"X-Latin", "caf\xe9"},      {"X-Empty", ""},
                                         {"X-Blank", ""}};
  // X-Interim is absent, so nothing of the interim reply is kept. Names keep the case they were
  // sent in, blanks around values are dropped, the byte above 0x7F passes through unchanged, and a
  // value made only of blanks becomes empty.
  EXPECT_EQ(resp.headers, want);
  ASSERT_NE(resp.header("SET-COOKIE"), nullptr);
  // With two cookies under differently cased names, the lookup returns the first one in order.
  EXPECT_EQ(*resp.header("SET-COOKIE"), "a=1");
}

TEST_P(Http, RedirectsAreFollowedUpToTen) {
  // The regex captures the hop number, which the handler reads as matches[1].
  server.get(R"(/hop/(\d+))", [&](const HttpServer::Request& req, HttpServer::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_header("X-End", "yes");
      res.set_content("end", "application/octet-stream");
      return;
    }
    res.set_header("X-Hop", std::to_string(n));
    // Every hop adds its own header and body; the final response must show neither.
    res.set_redirect("/hop/" + std::to_string(n - 1));
    res.set_content("redirect body", "application/octet-stream");
  });
  server.start();

  auto ok = send(get(server.url("/hop/10")));
  ASSERT_FALSE(ok.error) << *ok.error;
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "end");
  EXPECT_NE(ok.header("X-End"), nullptr);
  EXPECT_EQ(ok.header("X-Hop"), nullptr);
  EXPECT_EQ(ok.header("Location"), nullptr);
  // /hop/10 takes ten redirects through /hop/9 down to /hop/0, so the server sees 11 requests.
  EXPECT_EQ(server.request_count(), 11u);

  auto too_many = send(get(server.url("/hop/11")));
  ASSERT_TRUE(too_many.error);
  EXPECT_EQ(too_many.status, 0);
  EXPECT_TRUE(too_many.headers.empty());
  EXPECT_TRUE(too_many.body.empty());
  auto seen = server.seen();
  // /hop/11 makes 11 more requests, /hop/11 down to /hop/1, which brings the total to 22.
  EXPECT_EQ(seen.size(), 22u);
  EXPECT_EQ(seen.back().path, "/hop/1");  // the eleventh redirect, to /hop/0, is not taken
}

TEST_P(Http, A307ResendsAWholeBodyButCannotRewindAStream) {
  server.put("/old", [](const HttpServer::Request&, HttpServer::Response& res) { res.set_redirect("/new", 307); });
  server.put("/new", [](const HttpServer::Request& req, HttpServer::Response& res) {
    res.set_content("got " + req.body, "application/octet-stream");
  });
  server.start();

  net::Request whole = get(server.url("/old"));
  whole.method = net::Method::Put;
  whole.body = std::string("abc");
  auto resp = send(std::move(whole));
  ASSERT_FALSE(resp.error) << *resp.error;
  EXPECT_EQ(resp.body, "got abc");

  auto log = std::make_shared<StreamLog>();
  net::Request streamed = get(server.url("/old"));
  streamed.method = net::Method::Put;
  // The stream has already been read for the first request and cannot be sent again. Although the
  // server did answer 307, the test expects a failure with status 0.
  streamed.body = std::make_unique<SliceStream>(std::make_shared<const std::string>("abc"), 1 << 20, log);
  streamed.content_length = 3;
  auto failed = send(std::move(streamed));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.status, 0);
  EXPECT_TRUE(log->destroyed);
}

TEST_P(Http, GzipRepliesAreDecoded) {
  std::string text;
  // 20,000 numbered lines, a body repetitive enough to arrive gzip-encoded as the test expects.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  // The handler keeps its own copy: the server's thread outlives this test's body.
  server.get("/text", [text](const HttpServer::Request&, HttpServer::Response& res) { res.set_content(text, "text/plain"); });
  server.start();
  auto resp = send(get(server.url("/text")));
  ASSERT_FALSE(resp.error) << *resp.error;
  ASSERT_NE(resp.header("Content-Encoding"), nullptr);
  EXPECT_EQ(*resp.header("Content-Encoding"), "gzip");
  // Compared with == so that a failure does not print both long texts.
  EXPECT_TRUE(resp.body == text);
}

// A reply whose head arrived but whose body cannot be read keeps its status and headers, and
// says why the body failed.
TEST_P(Http, AFailedBodyKeepsTheReplysStatusAndHeaders) {
  const auto bomb = mavrel::testing::endless_gzip(64 << 10);
  struct Case {
    const char* name;
    std::string reply;
    net::ClientOptions options;
  };
  const Case cases[] = {
      {"connection dropped mid-body",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nSet-Cookie: session=s\r\n\r\n" + std::string(100, 'x'), {}},
      {"damaged gzip",
       "HTTP/1.1 401 Unauthorized\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\nSet-Cookie: session=s\r\n\r\n"
       "not gzip!!!!",
       {}},
      {"total time-out mid-body",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nSet-Cookie: session=s\r\n\r\n" + std::string(10, 'x'),
       net::ClientOptions{.total_timeout = 300ms}},
      {"total time-out while gzip is being decoded",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nSet-Cookie: session=s\r\n\r\n" + bomb.head + bomb.chunk,
       net::ClientOptions{.total_timeout = 300ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the time-out cases set total_timeout; for them the server holds the connection open
    // after writing its reply.
    const bool stall = c.options.total_timeout.count() > 0;
    net::Response resp;
    // A time-out must strike after the head has arrived. On a loaded machine the head may come
    // later than the time-out: the case then runs again with twice the time, a few times at most.
    auto options = c.options;
    // For the 300 ms cases the rounds try 300, 600, 1200, 2400 and 4800 ms; round 4 is the last.
    for (int round = 0;; ++round, options.total_timeout *= 2) {
      // Declared inside the loop, so each round gets a fresh server and the previous round's
      // server is destroyed when its iteration ends.
      mavrel::testing::ScriptedServer raw([&](mavrel::testing::Connection& conn) {
        conn.read_request();
        conn.write(c.reply);
        if (stall) conn.wait_closed();  // until the client gives up
      });
      net::Client cl = make_client(options);
      resp = send(cl, get(raw.url("/")));
      // Non-stalling cases run one round. Stalling ones stop once the status is non-zero, meaning
      // the head arrived before the time-out, or after round 4.
      if (!stall || resp.status != 0 || round == 4) break;
    }
    ASSERT_TRUE(resp.error);
    EXPECT_FALSE(resp.error->empty());
    // A non-zero status together with the cookie shows the head was kept although the body failed.
    EXPECT_NE(resp.status, 0);
    ASSERT_NE(resp.header("Set-Cookie"), nullptr);
    EXPECT_EQ(*resp.header("Set-Cookie"), "session=s");
  }
}

// A peer that takes the body, or gives the reply, a byte at a time fails the exchange once the rate
// has stayed under the client's floor for its time, long before any total time-out.
TEST_P(Http, AnExchangeUnderTheSpeedFloorFails) {
  using mavrel::testing::Connection;
  std::atomic<bool> over{false};  // the reader's buffers hold megabytes: it stops when told
  mavrel::testing::ScriptedServer slow_reader([&](Connection& c) {
    if (c.read_head().empty()) return;
    while (!over && c.read_exact(1).size() == 1) std::this_thread::sleep_for(100ms);
  });
  mavrel::testing::ScriptedServer slow_writer([&](Connection& c) {
    if (c.read_head().empty()) return;
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
    while (!over && c.write("x")) std::this_thread::sleep_for(100ms);
  });
  // A shared_ptr made from nullptr with a deleter still runs the deleter when destroyed, so this
  // works as a guard that sets over when the body ends. Locals die in reverse order of
  // declaration, so it runs before slow_writer and slow_reader are destroyed, which lets their
  // loops stop.
  const std::shared_ptr<void> stop(nullptr, [&](void*) { over = true; });  // before the servers end
  // The floor is 1024 bytes per second held for 1 s. The 600 s total cannot strike first, so only
  // the floor can end these exchanges.
  net::Client floored = make_client(net::ClientOptions{.total_timeout = 600s, .low_speed_limit = 1024, .low_speed_time = 1s});
  auto log = std::make_shared<StreamLog>();
  net::Request put;
  put.method = net::Method::Put;
  put.url = slow_reader.url("/put");
  put.body = std::make_unique<RepeatStream>(64, log);
  // 64 << 20 matches the 64 one-mebibyte frames of the stream.
  put.content_length = std::uint64_t{64} << 20;
  const std::string too_slow = "transferencia demasiado lenta: menos de 1 KiB/s durante 1 s";
  // Both directions must fail with this exact message: the GET stalls while reading the reply
  // body, the PUT while sending its upload.
  EXPECT_EQ(send(floored, get(slow_writer.url("/get"))).error, too_slow);
  EXPECT_EQ(send(floored, std::move(put)).error, too_slow);
}

TEST_P(Http, NoReplyMeansStatusZero) {
  // A server that takes the connection and never answers: only the total time-out ends it.
  RawSocket silent(true);
  net::Client timed = make_client(net::ClientOptions{.total_timeout = 300ms});
  auto resp = send(timed, get(silent.url("/")));
  ASSERT_TRUE(resp.error);
  // The message names the configured time-out in milliseconds.
  EXPECT_EQ(*resp.error, "tiempo de espera agotado (300 ms)");
  EXPECT_EQ(resp.status, 0);

  // A connection closed before any reply.
  mavrel::testing::ScriptedServer closer([](mavrel::testing::Connection& c) { c.read_request(); });
  resp = send(get(closer.url("/")));
  ASSERT_TRUE(resp.error);
  EXPECT_EQ(resp.status, 0);

  // Only http and https are spoken.
  resp = send(get("file:///etc/hostname"));
  ASSERT_TRUE(resp.error);
  EXPECT_EQ(resp.status, 0);
  EXPECT_TRUE(resp.body.empty());
}

// Whether a failure counts as the peer being out of reach (no answer at all) rather than a wrong
// answer or a request that cannot be made: the upload engine pauses on the first kind only.
TEST_P(Http, OnlyAFailureWithoutAnswerMeansThePeerIsOutOfReach) {
  struct Case {
    const char* name;
    std::function<std::string(mavrel::testing::Connection&)> script;  // null: nothing listens
    net::ClientOptions options;
    bool unreachable;
  };
  const std::string gzip_head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n";
  // Refused, closed before a reply, silent until the time-out and dropped mid-body count as out of
  // reach. A damaged gzip body and a reply longer than the client keeps do not. Dropped mid-body
  // counts even though its head arrived.
  const Case cases[] = {
      {"refused", nullptr, {}, true},
      {"closed before any reply", [](auto& c) { c.read_request(); return std::string(); }, {}, true},
      {"silent until the time-out",
       [](auto& c) {
         c.read_request();
         c.wait_closed();
         return std::string();
       },
       net::ClientOptions{.total_timeout = 300ms}, true},
      {"dropped mid-body",
       [](auto& c) {
         c.read_request();
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'));
         return std::string();
       },
       {}, true},
      {"damaged gzip",
       [&](auto& c) {
         c.read_request();
         c.write(gzip_head + "not gzip!!!!");
         return std::string();
       },
       {}, false},
      {"longer than the client keeps",
       [](auto& c) {
         c.read_request();
         c.write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
         return std::string();
       },
       net::ClientOptions{.max_reply_body = 1000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Client cl = make_client(c.options);
    net::Response resp;
    if (c.script) {
      // Declared inside the branch so the server lives through the send; the script's returned
      // string is discarded.
      mavrel::testing::ScriptedServer raw([&](mavrel::testing::Connection& conn) { (void)c.script(conn); });
      resp = send(cl, get(raw.url("/")));
    } else {
      RawSocket closed(false);
      resp = send(cl, get(closed.url("/")));
    }
    ASSERT_TRUE(resp.error);
    EXPECT_EQ(resp.unreachable, c.unreachable) << *resp.error;
  }
  // A request that cannot be made reaches nobody, but nobody was out of reach either.
  const auto resp = send(get("file:///etc/hostname"));
  ASSERT_TRUE(resp.error);
  EXPECT_FALSE(resp.unreachable);
}

TEST_P(Http, BadStreamsFailTheRequest) {
  server.put_streamed(R"(/up/\w+)", [&](const HttpServer::Request&, HttpServer::Response& res,
                                         const HttpServer::BodyReader& rd) {
    // Drains the whole body before answering.
    rd([](const char*, std::size_t) { return true; });
    res.set_content("ok", "text/plain");
  });
  server.start();

  class Throwing final : public net::BodyStream {
   public:
    // Any pull throws; the test expects the exception's text to appear in resp.error.
    std::span<const std::uint8_t> pull() override { throw std::runtime_error("disk gone"); }
  };

  // Shorter than announced: a failure, not a wait for bytes that never come.
  auto log = std::make_shared<StreamLog>();
  net::Request short_body = get(server.url("/up/short"));
  short_body.method = net::Method::Put;
  // Only 5 bytes come, in frames of 2, 2 and 1, against the 10 announced.
  short_body.body = std::make_unique<SliceStream>(std::make_shared<const std::string>("12345"), 2, log);
  short_body.content_length = 10;
  auto resp = send(std::move(short_body));
  ASSERT_TRUE(resp.error);
  EXPECT_EQ(resp.status, 0);
  EXPECT_TRUE(log->destroyed);

  net::Request throwing = get(server.url("/up/throwing"));
  throwing.method = net::Method::Put;
  throwing.body = std::make_unique<Throwing>();
  throwing.content_length = 10;
  resp = send(std::move(throwing));
  ASSERT_TRUE(resp.error);
  EXPECT_NE(resp.error->find("disk gone"), std::string::npos) << *resp.error;

  // Requests that cannot be formed: nothing is sent.
  net::Request no_length = get(server.url("/up/none"));
  no_length.method = net::Method::Put;
  // A streamed body without a content_length, and a GET carrying a text body, must both fail.
  no_length.body = std::make_unique<SliceStream>(std::make_shared<const std::string>("1"), 1, log);
  EXPECT_TRUE(send(std::move(no_length)).error);
  net::Request get_with_body = get(server.url("/up/none"));
  get_with_body.body = std::string("x");
  EXPECT_TRUE(send(std::move(get_with_body)).error);

  // An empty stream: Content-Length 0 and no frame pulled.
  auto empty_log = std::make_shared<StreamLog>();
  net::Request empty = get(server.url("/up/empty"));
  empty.method = net::Method::Put;
  // An empty string, so the first pull finds pos_ 0 not below size 0 and returns an empty span.
  empty.body = std::make_unique<SliceStream>(std::make_shared<const std::string>(), 1 << 20, empty_log);
  empty.content_length = 0;
  resp = send(std::move(empty));
  ASSERT_FALSE(resp.error) << *resp.error;
  // SliceStream logs only frames that hold bytes, so an empty log shows that no bytes were handed
  // out.
  EXPECT_TRUE(empty_log->offsets().empty());
  int empties = 0;
  // Every recorded request is checked: none for /up/none reached the server, and /up/empty arrived
  // exactly once with length 0.
  for (const auto& seen : server.seen()) {
    EXPECT_NE(seen.path, "/up/none");
    if (seen.path == "/up/empty") {
      ++empties;
      EXPECT_EQ(seen.header("Content-Length"), "0");
    }
  }
  EXPECT_EQ(empties, 1);
}

TEST_P(Http, CompletionRunsOnTheCallersExecutorAndCancelsThroughItsSlot) {
  std::atomic<bool> cut{false};
  mavrel::testing::ScriptedServer raw([&](mavrel::testing::Connection& c) {
    c.read_request();
    // cut takes the result of wait_closed, which the test expects to become true once the client
    // drops the connection.
    cut = c.wait_closed();  // never answers
  });

  boost::asio::io_context ctx;
  boost::asio::cancellation_signal signal;
  std::optional<boost::system::error_code> got;
  std::thread::id ran_on;
  // The completion handler is bound to ctx's executor and to the signal's slot. The Response
  // argument is ignored; only the error code and the thread are recorded.
  client.async_send(get(raw.url("/")),
                    boost::asio::bind_cancellation_slot(
                        signal.slot(), boost::asio::bind_executor(ctx, [&](boost::system::error_code ec, net::Response) {
                          got = ec;
                          ran_on = std::this_thread::get_id();
                        })));
  // Once the server has the request, the signal is emitted on the context's thread.
  std::thread later([&] {
    // Polls until the server has accepted one connection, so the cancel arrives while the request
    // is in flight.
    EXPECT_TRUE(eventually([&] { return raw.connections() == 1; }));
    // Posting makes emit run on the thread running ctx, the same thread the handler runs on, so
    // the signal and its slot are touched from one thread only.
    boost::asio::post(ctx, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  });
  // run() returns only once the operation has completed: it holds work on the context till then.
  ctx.run();
  later.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, boost::asio::error::operation_aborted);
  // The handler ran on this thread, the only one that calls ctx.run.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  ASSERT_TRUE(eventually([&] { return cut.load(); }));
}

TEST_P(Http, ACancellationRightAfterTheStartIsNeverLost) {
  // Emitted before the network thread has taken the transfer, or just after: either way the
  // operation ends with operation_aborted and nothing waits for the silent server.
  RawSocket silent(true);
  boost::asio::io_context ctx;
  // A plain int suffices: every posted job and every completion handler runs on this thread,
  // inside ctx.run.
  int aborted = 0;
  for (int i = 0; i < 100; ++i) {
    boost::asio::post(ctx, [&, i] {
      // Kept in a shared_ptr that the handler captures, so the signal lives until the completion
      // has run.
      auto signal = std::make_shared<boost::asio::cancellation_signal>();
      client.async_send(get(silent.url("/")),
                        boost::asio::bind_cancellation_slot(
                            signal->slot(), boost::asio::bind_executor(ctx, [&aborted, signal](boost::system::error_code ec,
                                                                                              net::Response) {
                              aborted += ec == boost::asio::error::operation_aborted;
                            })));
      // Odd jobs wait 200 µs before emitting and even ones emit at once, so the cancel lands both
      // before and after the network thread has taken the transfer.
      if (i % 2) std::this_thread::sleep_for(200us);
      signal->emit(boost::asio::cancellation_type::terminal);
    });
  }
  ctx.run();
  // All 100 must end aborted; a single lost cancel would leave ctx.run waiting on the silent
  // server.
  EXPECT_EQ(aborted, 100);
}

TEST_P(Http, LosingARaceCancelsTheTransfer) {
  // asked counts requests the server has read; closed counts connections the client dropped
  // afterwards.
  std::atomic<int> asked{0}, closed{0};
  mavrel::testing::ScriptedServer raw([&](mavrel::testing::Connection& c) {
    c.read_request();
    ++asked;
    if (c.wait_closed()) ++closed;
  });
  // The other side of the race wins once the server has the request.
  auto r = rt.block_on([](net::Client& c, net::Request req,
                          std::atomic<int>& asked) -> rt::Task<std::variant<net::Response, std::monostate>> {
    // first_of yields a variant: index 0 holds the send's Response, index 1 the monostate of the
    // second task. That task polls asked every millisecond.
    co_return co_await rt::first_of(c.send(std::move(req)), [](std::atomic<int>& asked) -> rt::Task<std::monostate> {
      while (asked.load() == 0) co_await rt::sleep_for(1ms);
      co_return std::monostate{};
    }(asked));
  }(client, get(raw.url("/")), asked));
  // Index 1: the poller won, and the losing send must then be cancelled, which shows as the server
  // seeing its connection close.
  EXPECT_EQ(r.index(), 1u);
  ASSERT_TRUE(eventually([&] { return closed.load() == 1; }));

  // The coroutine form reports a cancellation as an exception.
  boost::asio::cancellation_signal signal;
  // The coroutine form, completed through a future, with the signal's slot bound to the
  // completion.
  auto fut = boost::asio::co_spawn(rt.executor(), client.send(get(raw.url("/"))),
                                   boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  ASSERT_TRUE(eventually([&] { return raw.connections() == 2; }));
  // The emit is posted onto the run time's executor instead of being called from the test thread.
  boost::asio::post(rt.executor(), [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  try {
    // get() rethrows what the coroutine raised, expected here to be a system_error carrying
    // operation_aborted.
    fut.get();
    ADD_FAILURE() << "a cancelled send returned";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  ASSERT_TRUE(eventually([&] { return closed.load() == 2; }));
}

TEST(HttpLoad, ManyTransfersRunAtOnceOnOneClient) {
  rt::Runtime rt(4, 1);
  HttpServer server(72);
  std::atomic<int> inside{0}, most{0};
  server.get(R"(/n/(\d+))", [&](const HttpServer::Request& req, HttpServer::Response& res) {
    const int now = ++inside;
    int m = most.load();
    // compare_exchange_weak reloads m when it fails, so the loop ends once now is no longer above
    // m or the store succeeds. For example, with most at 3 and now at 5, it stores 5.
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    // The 20 ms sleep keeps each request inside the handler long enough for others to arrive
    // alongside it.
    std::this_thread::sleep_for(20ms);
    --inside;
    res.set_content("reply " + std::string(req.matches[1]), "application/octet-stream");
  });
  server.start();
  net::Client client(net::ClientOptions{});
  const int n = 64;
  std::vector<std::future<net::Response>> futs;
  for (int i = 0; i < n; ++i) {
    net::Request r;
    r.url = server.url("/n/" + std::to_string(i));
    // All 64 sends are started before any future is waited on.
    futs.push_back(boost::asio::co_spawn(rt.executor(), client.send(std::move(r)), boost::asio::use_future));
  }
  std::vector<std::string> bodies;
  for (auto& f : futs) {
    auto resp = f.get();
    // An error is kept as text, so a mismatch below shows the reason instead of an empty body.
    bodies.push_back(resp.error ? "error: " + *resp.error : resp.body);
  }
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(bodies[i], "reply " + std::to_string(i));
  EXPECT_GT(most.load(), 1);  // they overlapped at the server
}

TEST_P(Http, ConnectionsAreReused) {
  std::mutex m;
  std::vector<int> ports;
  server.get("/r", [&](const HttpServer::Request& req, HttpServer::Response& res) {
    std::lock_guard g(m);
    // The same remote port on every request means the same client socket carried all three.
    ports.push_back(req.remote_port);
    res.set_content("r", "text/plain");
  });
  server.start();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(send(get(server.url("/r"))).error);
  std::lock_guard g(m);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

// A stream whose first frame never comes: the transfer pauses at once and stays paused.
class NeverReadyStream final : public net::BodyStream {
 public:
  // Every pull returns not_ready(), so no byte of the body is ever handed out.
  std::span<const std::uint8_t> pull() override { return not_ready(); }
};

// The client sets each request up on a handle that earlier requests used: nothing of one request
// (method, body and its callbacks, headers, a redirect's target) reaches the next, nor does a
// transfer cancelled while paused leave anything behind. One connection carries them all.
TEST_P(Http, ARequestCarriesNothingOfTheRequestsBeforeIt) {
  server.any("/echo", [](const HttpServer::Request& req, HttpServer::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  server.any("/moved", [](const HttpServer::Request&, HttpServer::Response& res) {
    res.status = 302;
    res.set_header("Location", "/echo");
  });
  server.put_streamed("/held", [](const HttpServer::Request&, HttpServer::Response& res,
                                  const HttpServer::BodyReader& reader) {
    reader([](const char*, std::size_t) { return true; });
    res.set_content("held", "text/plain");
  });
  server.start();

  struct Case {
    const char* what;
    net::Method method;
    std::string path;
    std::optional<std::string> body;  // a stream of it when `streamed`
    bool streamed;
    std::vector<net::Header> headers;
    std::string want;  // the reply's body ("" for HEAD)
  };
  // The order matters: each case runs on the handle the case before it used, so any leftover would
  // show up in the next request.
  const Case cases[] = {
      {"a streamed PUT with headers", net::Method::Put, "/echo", "streamed", true,
       {{"Content-Type", "image/jpeg"}, {"X-Extra", "1"}}, "PUT:streamed"},
      {"a POST right after the PUT", net::Method::Post, "/echo", "after", false, {}, "POST:after"},
      {"a PUT of a text", net::Method::Put, "/echo", "text", false, {}, "PUT:text"},
      {"a plain GET after it", net::Method::Get, "/echo", std::nullopt, false, {}, "GET:"},
      {"a HEAD", net::Method::Head, "/echo", std::nullopt, false, {{"X-Extra", "2"}}, ""},
      {"a GET after the HEAD has its body", net::Method::Get, "/echo", std::nullopt, false, {}, "GET:"},
      {"a POST that is redirected (and so becomes a GET)", net::Method::Post, "/moved", "{}", false,
       {{"Content-Type", "application/json"}}, "GET:"},
      {"a POST without a type after it", net::Method::Post, "/echo", "x", false, {}, "POST:x"},
      {"a GET", net::Method::Get, "/echo", std::nullopt, false, {}, "GET:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net::Request r = get(server.url(c.path));
    r.method = c.method;
    r.headers = c.headers;
    // Frames of 3 bytes: "streamed" goes out as 3, 3 and 2.
    if (c.body && c.streamed) {
      r.body = std::make_unique<SliceStream>(std::make_shared<const std::string>(*c.body), 3,
                                             std::make_shared<StreamLog>());
      r.content_length = c.body->size();
    } else if (c.body) {
      r.body = *c.body;
    }
    const auto resp = send(std::move(r));
    ASSERT_FALSE(resp.error) << *resp.error;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, c.want);
    const auto seen = server.seen().back();
    const bool bodied = c.method == net::Method::Post || c.method == net::Method::Put;
    if (c.path == "/echo") {
      EXPECT_EQ(seen.body, c.body.value_or(""));
      // Content-Length appears exactly for POST and PUT, whether or not the case before it sent
      // one.
      EXPECT_EQ(seen.has("Content-Length"), bodied);
    }
    // X-Extra may appear only when this case sent it, never carried over from the case before.
    EXPECT_EQ(seen.has("X-Extra"), std::any_of(c.headers.begin(), c.headers.end(),
                                               [](const net::Header& h) { return h.name == "X-Extra"; }));
    // Content-Type is expected only when this case's first header is Content-Type and /echo is
    // asked directly; after the redirect from /moved it is dropped.
    EXPECT_EQ(seen.has("Content-Type"), !c.headers.empty() && c.headers[0].name == "Content-Type" &&
                                            c.path == "/echo");
    EXPECT_FALSE(seen.has("Expect"));
    EXPECT_FALSE(seen.has("Transfer-Encoding"));
  }

  // A streamed PUT paused for a frame that never comes, cancelled: the next requests go through.
  {
    net::Request r = get(server.url("/held"));
    r.method = net::Method::Put;
    r.body = std::make_unique<NeverReadyStream>();
    r.content_length = 10;
    boost::asio::cancellation_signal cancel;
    auto pending = client.async_send(std::move(r), boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
    // Waits until the server has recorded /held, so the cancel strikes while the transfer is
    // paused on its stream.
    ASSERT_TRUE(eventually([&] { return !server.seen().empty() && server.seen().back().path == "/held"; }));
    cancel.emit(boost::asio::cancellation_type::terminal);
    // The future form reports the cancel by throwing from get().
    EXPECT_THROW(pending.get(), boost::system::system_error);
  }
  // Three plain GETs after the cancelled PUT must carry neither its method nor its body.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto resp = send(get(server.url("/echo")));
    ASSERT_FALSE(resp.error) << *resp.error;
    EXPECT_EQ(resp.body, "GET:");
    EXPECT_EQ(server.seen().back().body, "");
  }
}

// ---- What is kept of a reply --------------------------------------------------------------------

// Replies longer than the client keeps, counted after decoding: a server that never stops, and gzip
// that inflates far beyond what went over the wire.
TEST_P(Http, ReplyBodiesAreCappedAfterDecoding) {
  constexpr std::size_t kLimit = 64 << 10;
  const auto bomb = mavrel::testing::endless_gzip(1 << 20);
  // One mebibyte of zeros in well under the limit of gzip, with its length announced.
  const std::string small_bomb = bomb.head + bomb.chunk + std::string("\x03\x00", 2);
  ASSERT_LT(small_bomb.size(), kLimit);
  struct Case {
    const char* what;
    net::OverLimit policy;
    std::string head;
    std::string once;     // sent after the head
    std::string forever;  // then sent until the client hangs up
    bool fails;
    int status;
  };
  // Fail cases must end with the exact error and a status. KeepStart cases must succeed with the
  // first kLimit bytes kept and body_cut set.
  const Case cases[] = {
      {"endless body", net::OverLimit::Fail, "HTTP/1.1 200 OK\r\n\r\n", "", std::string(8192, 'x'), true, 200},
      {"endless gzip", net::OverLimit::Fail, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", bomb.head,
       bomb.chunk, true, 200},
      {"short gzip of a long body", net::OverLimit::Fail,
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(small_bomb.size()) + "\r\n\r\n",
       small_bomb, "", true, 200},
      {"endless error page, start kept", net::OverLimit::KeepStart,
       "HTTP/1.1 403 Forbidden\r\nETag: \"e\"\r\n\r\n", "", std::string(8192, 'x'), false, 403},
      {"endless gzip, start kept", net::OverLimit::KeepStart,
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nETag: \"e\"\r\n\r\n", bomb.head, bomb.chunk, false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> hung_up{false};
    mavrel::testing::ScriptedServer raw([&](mavrel::testing::Connection& conn) {
      conn.read_request();
      // Writes the head and once, then repeats forever until a write fails because the client hung
      // up, and only then sets hung_up.
      if (!conn.write(c.head) || !conn.write(c.once)) return;
      while (!c.forever.empty() && conn.write(c.forever)) {
      }
      hung_up = true;
    });
    net::Client capped = make_client(net::ClientOptions{.max_reply_body = kLimit, .over_limit = c.policy});
    auto resp = send(capped, get(raw.url("/")));
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(bool(resp.error), c.fails) << resp.error.value_or("");
    if (c.fails) {
      // A failed reply is not marked as cut; the message names the 64 KiB limit.
      EXPECT_EQ(*resp.error, "respuesta de más de 64 KiB");
      EXPECT_FALSE(resp.body_cut);
    } else {
      EXPECT_TRUE(resp.body_cut);
      EXPECT_EQ(resp.body.size(), kLimit);
      // Plain "endless error page" has an empty once, so its kept bytes are 'x'. "endless gzip,
      // start kept" sends bomb.head first, so its kept bytes are decoded zeros.
      EXPECT_EQ(resp.body, std::string(kLimit, c.policy == net::OverLimit::KeepStart && c.once.empty() ? 'x' : '\0'));
      ASSERT_NE(resp.header("ETag"), nullptr);
    }
    // Under either policy, the kept body never exceeds the limit.
    EXPECT_LE(resp.body.size(), kLimit);
    if (!c.forever.empty()) {
      EXPECT_TRUE(eventually([&] { return hung_up.load(); }));
    }
  }

  // A body of exactly the limit is whole.
  server.get("/exact", [&](const HttpServer::Request&, HttpServer::Response& res) {
    res.set_content(std::string(kLimit, 'e'), "application/octet-stream");
  });
  server.start();
  for (const auto policy : {net::OverLimit::Fail, net::OverLimit::KeepStart}) {
    net::Client capped = make_client(net::ClientOptions{.max_reply_body = kLimit, .over_limit = policy});
    auto resp = send(capped, get(server.url("/exact")));
    ASSERT_FALSE(resp.error) << *resp.error;
    EXPECT_FALSE(resp.body_cut);
    EXPECT_EQ(resp.body.size(), kLimit);
  }
}

// A reader that takes a body while it arrives and makes it wait when it has enough on hand: once it
// wants no more (an answer it has refused), the transfer ends there and then, whatever the peer
// still sends or holds back, and the reply counts as whole.
TEST_P(Http, AReaderThatStopsWhileItsTransferWaitsEndsItAtOnce) {
  using mavrel::testing::Connection;
  // Answers /short at once, and anything else with a body of 4 MiB, whole, on a connection that it
  // keeps for the next request.
  mavrel::testing::ScriptedServer server([](Connection& c) {
    // Serves heads one after another on the same connection until the client closes it.
    for (std::string head; !(head = c.read_head()).empty();) {
      if (head.starts_with("GET /short ")) {
        if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
        continue;
      }
      // 4,194,304 bytes announced, delivered as 64 writes of 65,536.
      if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n")) return;
      const std::string chunk(64 << 10, 'x');
      for (int i = 0; i < 64; ++i)
        if (!c.write(chunk)) return;
    }
  });
  // Shared by the Reader, called from the network side, and by the test thread; m guards every
  // field.
  struct Shared {
    std::mutex m;
    std::function<void()> resume;
    std::size_t taken = 0;
    bool waiting = false;
    bool stop = false;
  };
  // Takes 1 MiB, then has the transfer wait until the test tells it to stop.
  class Reader final : public net::BodyReader {
   public:
    explicit Reader(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    // Accepts the body whatever the status.
    bool wants(int) override { return true; }
    void set_resume(std::function<void()> resume) override {
      std::lock_guard g(s_->m);
      s_->resume = std::move(resume);
    }
    // Stop wins once the test sets it. Otherwise the check comes before the add, so taken can pass
    // 1 MiB: with 65,536-byte pieces, 16 are taken to reach 1,048,576 and the 17th gets Wait.
    Take take(std::string_view bytes) override {
      std::lock_guard g(s_->m);
      if (s_->stop) return Take::Stop;
      if (s_->taken >= (1 << 20)) {
        s_->waiting = true;
        return Take::Wait;
      }
      s_->taken += bytes.size();
      return Take::Taken;
    }

   private:
    std::shared_ptr<Shared> s_;
  };
  auto shared = std::make_shared<Shared>();
  std::promise<net::Response> replied;  // outlives the client, which ends what still runs
  auto reply = replied.get_future();
  // No time-out: only the reader's stop can end the transfer. It takes the connection of an earlier
  // request: nothing of that connection's making is still due to wake the transfer up.
  net::Client endless = make_client(net::ClientOptions{.max_streamed_body = std::size_t{1} << 30});
  // A first request opens the connection that /long will then reuse.
  ASSERT_EQ(send(endless, get(server.url("/short"))).body, "ok");
  net::Request req = get(server.url("/long"));
  req.reader = std::make_unique<Reader>(shared);
  // The callback fulfils the promise; the test waits on it with a bound rather than blocking
  // forever.
  endless.start_send(std::move(req), [&replied](boost::system::error_code, net::Response r) { replied.set_value(std::move(r)); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(shared->m);
    return shared->waiting;
  }));
  std::function<void()> resume;
  {
    std::lock_guard g(shared->m);
    shared->stop = true;
    // resume is copied under the lock and called after releasing it. take locks the same
    // non-recursive mutex, so calling resume while holding m could deadlock if it reached take on
    // this thread.
    resume = shared->resume;
  }
  resume();
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready) << "the transfer went on after its reader stopped";
  const net::Response r = reply.get();
  EXPECT_EQ(r.status, 200);
  // The stop ends the transfer, but the reply still counts as whole, with no error.
  EXPECT_FALSE(r.error) << *r.error;
}

// ---- Redirects ------------------------------------------------------------------------------------

// How each kind of redirect treats the method, the body and what describes it.
TEST_P(Http, RedirectsSwitchToGetOrSendTheSameRequestAgain) {
  server.any(R"(/from/(\d+))", [](const HttpServer::Request& req, HttpServer::Response& res) {
    // The redirect status is the number in the path, for example /from/303 answers 303.
    res.set_redirect("/to", std::stoi(req.matches[1]));
  });
  server.any("/to", [](const HttpServer::Request&, HttpServer::Response& res) { res.set_content("arrived", "text/plain"); });
  server.start();
  struct Case {
    net::Method method;
    int code;
    const char* then;  // method of the second request
    bool body_again;
  };
  // Only 307 and 308 keep a POST and resend its body. A PUT keeps its method on 302 but becomes a
  // GET on 303, and HEAD stays HEAD.
  const Case cases[] = {
      {net::Method::Post, 301, "GET", false}, {net::Method::Post, 302, "GET", false},
      {net::Method::Post, 303, "GET", false}, {net::Method::Post, 307, "POST", true},
      {net::Method::Post, 308, "POST", true}, {net::Method::Put, 302, "PUT", true},
      {net::Method::Put, 303, "GET", false},  {net::Method::Head, 303, "HEAD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.method)) + " answered " + std::to_string(c.code));
    net::Request r = get(server.url("/from/" + std::to_string(c.code)));
    r.method = c.method;
    r.headers = {{"Cookie", "session=s"}};
    if (c.method != net::Method::Head) {
      r.body = std::string(R"({"a":1})");
      r.headers.push_back({"Content-Type", "application/json"});
    }
    const auto before = server.request_count();
    auto resp = send(std::move(r));
    ASSERT_FALSE(resp.error) << *resp.error;
    EXPECT_EQ(resp.status, 200);
    const auto seen = server.seen();
    // Exactly two requests per case: the redirecting one and the one it leads to.
    ASSERT_EQ(seen.size(), before + 2);
    const auto& second = seen.back();
    EXPECT_EQ(second.path, "/to");
    EXPECT_EQ(second.method, c.then);
    EXPECT_EQ(second.header("Cookie"), "session=s");  // the same origin
    if (c.body_again) {
      EXPECT_EQ(second.body, R"({"a":1})");
      EXPECT_EQ(second.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(second.body, "");
      EXPECT_FALSE(second.has("Content-Type"));
      EXPECT_FALSE(second.has("Content-Length"));
    }
  }
}

TEST_P(Http, ARedirectToAnotherOriginIsTheFinalReplyWhereTheClientSaysSo) {
  HttpServer other;
  other.any("/steal", [](const HttpServer::Request&, HttpServer::Response& res) {
    res.set_header("Set-Cookie", "session=foreign");
    res.set_content("stolen", "text/plain");
  });
  other.start();
  server.any("/away", [&](const HttpServer::Request&, HttpServer::Response& res) {
    // Points at the other server, a different origin, while still writing a body of its own.
    res.set_redirect(other.url("/steal"), 307);
    res.set_content(R"({"error":"moved"})", "application/json");
  });
  server.any("/near", [&](const HttpServer::Request&, HttpServer::Response& res) {
    // The same origin written another way: upper-case scheme and host, the port spelled out.
    res.set_redirect("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/landed", 307);
  });
  server.any("/landed", [](const HttpServer::Request& req, HttpServer::Response& res) { res.set_content("got " + req.body, "text/plain"); });
  server.any("/file", [](const HttpServer::Request&, HttpServer::Response& res) { res.set_redirect("file:///etc/hostname", 302); });
  server.start();

  // Every call builds a fresh request, since send consumes the one it is given.
  const auto post = [&](const std::string& path) {
    net::Request r = get(server.url(path));
    r.method = net::Method::Post;
    r.body = std::string(R"({"password":"x"})");
    r.headers = {{"Content-Type", "application/json"}, {"Cookie", "session=mine"}};
    return r;
  };

  // This client follows only redirects to its own origin.
  net::Client careful = make_client(net::ClientOptions{.redirects = net::Redirects::SameOrigin});
  auto resp = send(careful, post("/away"));
  ASSERT_FALSE(resp.error) << *resp.error;
  EXPECT_EQ(resp.status, 307);
  EXPECT_EQ(resp.body, R"({"error":"moved"})");
  ASSERT_NE(resp.header("Location"), nullptr);
  // The cross-origin 307 comes back as the final reply with its own body, and the other server is
  // never asked.
  EXPECT_EQ(other.request_count(), 0u);

  resp = send(careful, post("/near"));
  ASSERT_FALSE(resp.error) << *resp.error;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"(got {"password":"x"})");
  // The same origin written another way is followed, and the body and cookie go with it.
  EXPECT_EQ(server.seen().back().header("Cookie"), "session=mine");

  // A client that follows everywhere still keeps the caller's cookie at home.
  resp = send(post("/away"));
  ASSERT_FALSE(resp.error) << *resp.error;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "stolen");
  ASSERT_EQ(other.request_count(), 1u);
  // Following across origins, the cookie the caller set is not sent to the other server.
  EXPECT_FALSE(other.seen()[0].has("Cookie"));

  // Nor does it go anywhere but the web: such a redirect is the final reply.
  resp = send(get(server.url("/file")));
  ASSERT_FALSE(resp.error) << *resp.error;
  // A redirect to a file URL is returned as the final reply, not followed.
  EXPECT_EQ(resp.status, 302);
}

// ---- Proxies --------------------------------------------------------------------------------------

TEST_P(Http, ProxiesComeFromTheEnvironmentInEitherCase) {
  const char* const names[] = {"http_proxy", "HTTP_PROXY",  "https_proxy", "HTTPS_PROXY",
                               "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
  // Saves all eight variables so that restore can put back each one as it was, or unset it.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
  }
  const auto restore = [&] {
    for (const auto& [n, v] : saved) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  };

  std::mutex m;
  std::vector<std::string> heads;  // one per proxy: "<proxy>: <request line>"
  // Each proxy is a script server that records the first line of the head it receives; name is
  // captured by value because the lambda outlives this call.
  const auto proxy = [&](std::string name) {
    return std::make_unique<mavrel::testing::ScriptedServer>([&, name](mavrel::testing::Connection& c) {
      const std::string h = c.read_head();
      {
        std::lock_guard g(m);
        heads.push_back(name + ": " + h.substr(0, h.find("\r\n")));
      }
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
    });
  };
  auto first = proxy("first");
  auto second = proxy("second");
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    std::string seen;  // "" when no proxy may be asked
  };
  const std::string p1 = first->url(""), p2 = second->url("");
  // Names under the .invalid top-level domain never resolve, so any case without a proxy has to
  // fail.
  const Case cases[] = {
      {"lower-case http", {{"http_proxy", p1}}, "http://up.invalid/a", "first: GET http://up.invalid/a HTTP/1.1"},
      {"upper-case http", {{"HTTP_PROXY", p1}}, "http://up.invalid/a", "first: GET http://up.invalid/a HTTP/1.1"},
      {"lower case first", {{"http_proxy", p1}, {"HTTP_PROXY", p2}}, "http://up.invalid/a",
       "first: GET http://up.invalid/a HTTP/1.1"},
      {"all, upper case", {{"ALL_PROXY", p2}}, "http://up.invalid/a", "second: GET http://up.invalid/a HTTP/1.1"},
      {"the scheme's own before all", {{"all_proxy", p2}, {"HTTP_PROXY", p1}}, "http://up.invalid/a",
       "first: GET http://up.invalid/a HTTP/1.1"},
      {"upper-case https", {{"HTTPS_PROXY", p1}, {"HTTP_PROXY", p2}}, "https://up.invalid/a",
       "first: CONNECT up.invalid:443 HTTP/1.1"},
      {"an empty variable means none", {{"http_proxy", ""}, {"ALL_PROXY", p1}}, "http://up.invalid/a", ""},
      {"upper-case no_proxy", {{"HTTP_PROXY", p1}, {"NO_PROXY", "up.invalid"}}, "http://up.invalid/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with none of the eight variables set, then sets only its own.
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [n, v] : c.env) ::setenv(n, v.c_str(), 1);
    {
      std::lock_guard g(m);
      heads.clear();
    }
    auto resp = send(get(c.url));
    std::lock_guard g(m);
    if (c.seen.empty()) {
      EXPECT_TRUE(resp.error);  // straight to a name that does not resolve
      EXPECT_TRUE(heads.empty());
    } else {
      ASSERT_EQ(heads.size(), 1u);
      EXPECT_EQ(heads[0], c.seen);
    }
  }
  restore();
}

// ---- Connections ------------------------------------------------------------------------------------

// Idle connections are kept per host: a burst to one host does not push out another host's.
TEST(HttpConnections, IdleConnectionsAreKeptPerHost) {
  constexpr int kPerHost = 4;
  rt::Runtime rt(4, 1);
  struct Host {
    // Each burst registers its request, and the kPerHost-th arrival wakes the ones waiting. With
    // kPerHost 4, the third request of the second burst sees waiting 7, computes burst = (7 + 3) /
    // 4 = 2, and waits until waiting reaches 8.
    HttpServer server{2 * kPerHost};
    std::mutex m;
    std::condition_variable cv;
    int waiting = 0;
    std::set<int> ports;  // every client connection seen
  };
  Host hosts[2];
  for (Host& h : hosts) {
    h.server.set_keep_alive_timeout(60);
    h.server.get("/burst", [&h](const HttpServer::Request& req, HttpServer::Response& res) {
      // Each burst holds its requests until all are in, so each takes a connection of its own.
      std::unique_lock l(h.m);
      h.ports.insert(req.remote_port);
      if (++h.waiting % kPerHost == 0) h.cv.notify_all();
      const int burst = (h.waiting + kPerHost - 1) / kPerHost;
      h.cv.wait_for(l, 30s, [&] { return h.waiting >= burst * kPerHost; });
      res.set_content("ok", "text/plain");
    });
    h.server.start();
  }
  // Up to four idle connections are kept per host.
  net::Client client(net::ClientOptions{.max_idle_per_host = kPerHost});
  const auto burst = [&](Host& h) {
    std::vector<std::future<net::Response>> futs;
    for (int i = 0; i < kPerHost; ++i) {
      net::Request r;
      r.url = h.server.url("/burst");
      futs.push_back(boost::asio::co_spawn(rt.executor(), client.send(std::move(r)), boost::asio::use_future));
    }
    for (auto& f : futs) {
      auto resp = f.get();
      ASSERT_FALSE(resp.error) << *resp.error;
    }
  };
  // ASSERT_NO_FATAL_FAILURE stops the test when an assertion inside the lambda has failed.
  ASSERT_NO_FATAL_FAILURE(burst(hosts[0]));
  ASSERT_NO_FATAL_FAILURE(burst(hosts[1]));
  ASSERT_NO_FATAL_FAILURE(burst(hosts[0]));
  std::lock_guard g0(hosts[0].m), g1(hosts[1].m);
  EXPECT_EQ(hosts[0].ports.size(), static_cast<std::size_t>(kPerHost));  // the second burst reused them all
  EXPECT_EQ(hosts[1].ports.size(), static_cast<std::size_t>(kPerHost));
}

TEST(HttpLifetime, ClientsDestroyedWithTransfersInFlightEndThemAll) {
  rt::Runtime rt(2, 1);
  RawSocket silent(true);  // takes connections and never answers
  HttpServer server;
  server.put_streamed("/sink", [](const HttpServer::Request&, HttpServer::Response& res, const HttpServer::BodyReader& rd) {
    rd([](const char*, std::size_t) { return true; });
    res.set_content("ok", "text/plain");
  });
  server.start();

  // Clients on network threads of their own, then clients driven on the run time's workers, whose
  // transfers are often still waiting there to be started.
  for (const bool on_run_time : {false, true}) {
    SCOPED_TRACE(on_run_time ? "on the run time" : "on its thread");
    std::atomic<int> aborted{0}, answered{0}, other{0};
    // 40 rounds of 4 make 160 transfers, half of them to the silent socket.
    const int rounds = 40, per_round = 4;
    for (int i = 0; i < rounds; ++i) {
      // Each client is destroyed at the end of its round, with its transfers still in flight.
      net::Client c = on_run_time ? net::Client(net::ClientOptions{}, rt.executor()) : net::Client(net::ClientOptions{});
      for (int k = 0; k < per_round; ++k) {
        net::Request r;
        if (k % 2 == 0) {
          r.url = silent.url("/");
        } else {
          r.url = server.url("/sink");
          r.method = net::Method::Put;
          r.body = std::make_unique<RepeatStream>(8, std::make_shared<StreamLog>());
          // 8 << 20 matches the eight one-mebibyte frames of the stream.
          r.content_length = 8u << 20;
        }
        // Callbacks run on the run time's workers, hence the atomic counters.
        c.async_send(std::move(r), boost::asio::bind_executor(rt.executor(), [&](boost::system::error_code ec, net::Response resp) {
                       if (ec == boost::asio::error::operation_aborted) ++aborted;
                       else if (!ec && !resp.error) ++answered;
                       else ++other;
                     }));
      }
      if (i % 2) std::this_thread::sleep_for(1ms);  // sometimes mid-transfer, sometimes before it starts
    }
    // Every one of the 160 callbacks has to run, once each.
    ASSERT_TRUE(eventually([&] { return aborted + answered + other == rounds * per_round; }));
    EXPECT_EQ(other.load(), 0);
    // At least the 80 silent transfers must end aborted.
    EXPECT_GE(aborted.load(), rounds * per_round / 2);  // the silent server never answers
  }
}

TEST_P(Http, TheNetworkThreadCarriesTheRoleItsCreatorNames) {
  server.any("/x", [](const HttpServer::Request&, HttpServer::Response& res) { res.set_content("x", "text/plain"); });
  server.start();
  struct Case {
    std::optional<std::string> given;
    std::string shown;  // the kernel keeps 15 bytes of a thread's name
  };
  // Twenty characters trimmed to the first fifteen.
  const Case cases[] = {{std::nullopt, "net"}, {"net-store", "net-store"}, {"net-service-and-more", "net-service-and"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    net::ClientOptions options;
    if (c.given) options.thread_name = *c.given;
    net::Client named = make_client(options);
    std::promise<std::string> seen;
    auto name = seen.get_future();
    // `done` runs on the network thread, or on the run time's worker that drives the transfers.
    named.start_send(get(server.url("/x")), [&seen](boost::system::error_code, net::Response) {
      // Zero-initialised 16 bytes, room for the 15-character name and its terminating NUL.
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen.set_value(buf);
    });
    const std::string ran_on = name.get();
    // On the run time, done runs on a worker named worker-..., not on a network thread.
    if (on_run_time()) EXPECT_TRUE(ran_on.starts_with("worker-")) << ran_on;
    else EXPECT_EQ(ran_on, c.shown);
  }
}

TEST(HttpTls, ServerCertificatesAreVerifiedAgainstTheClientsRoots) {
  using mavrel::testing::TestCert;
  const TestCert authority("Test Authority", true, nullptr);
  // server's certificate is issued by authority; self_signed and the two authorities are issued by
  // no other certificate.
  const TestCert server("127.0.0.1", false, &authority);
  const TestCert stranger("Another Authority", true, nullptr);
  const TestCert self_signed("127.0.0.1", false, nullptr);

  struct Case {
    const char* what;
    const TestCert* served;
    std::optional<std::string> roots;  // none: the built-in authorities
    bool accepted;
  };
  // Only a root set that contains authority accepts server's certificate, even when it sits after
  // another root.
  const Case cases[] = {
      {"self-signed, built-in roots", &self_signed, std::nullopt, false},
      {"the test authority's, built-in roots", &server, std::nullopt, false},
      {"the test authority's, another authority as root", &server, stranger.pem(), false},
      {"the test authority's, it as root", &server, authority.pem(), true},
      {"the test authority's, among other roots", &server, stranger.pem() + authority.pem(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Serves the case's certificate over TLS.
    HttpServer tls(*c.served);
    tls.get("/", [](const HttpServer::Request&, HttpServer::Response& res) { res.set_content("secret", "text/plain"); });
    tls.start();

    rt::Runtime rt(1, 1);
    net::ClientOptions options;
    options.root_authorities = c.roots;
    net::Client client(options);
    // Twice: a second connection is verified against the same store.
    for (int i = 0; i < 2; ++i) {
      net::Request r;
      r.url = tls.url("/");
      // Connection: close makes the second request open a fresh connection, so its handshake is
      // verified again.
      r.headers.push_back({"Connection", "close"});
      auto resp = rt.block_on(client.send(std::move(r)));
      if (c.accepted) {
        EXPECT_FALSE(resp.error) << *resp.error;
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, "secret");
      } else {
        ASSERT_TRUE(resp.error);
        EXPECT_NE(resp.error->find("certificado no válido en 127.0.0.1:"), std::string::npos) << *resp.error;
        EXPECT_EQ(resp.status, 0);
        EXPECT_TRUE(resp.body.empty());
      }
    }
    // Stopping first makes the count below final.
    tls.stop();
    EXPECT_EQ(tls.request_count(), c.accepted ? 2u : 0u);
  }
}

// A header bound to an origin (a session cookie) goes with the steps of a request whose URL has that
// origin and with no other: not to a plain front that redirects to the https service that set it,
// not over plain http to the host and port of an https origin, and not on from the front's own
// origin to where it redirects.
TEST(HttpTls, AnOriginsHeaderGoesOnlyToThatOrigin) {
  using mavrel::testing::TestCert;
  const TestCert authority("Test Authority", true, nullptr);
  const TestCert cert("127.0.0.1", false, &authority);
  HttpServer service(cert);
  service.any("/.*", [](const HttpServer::Request& req, HttpServer::Response& res) {
    res.set_content(req.header("Cookie"), "text/plain");
  });
  service.start();
  HttpServer front;
  front.any("/.*", [&](const HttpServer::Request& req, HttpServer::Response& res) {
    // Forwards to the service under the same target with a 307, so the POST and its body go along.
    res.set_redirect(service.url(req.target), 307);
  });
  front.start();
  const std::string service_origin = "https://127.0.0.1:" + std::to_string(service.port());
  const std::string front_origin = "http://127.0.0.1:" + std::to_string(front.port());

  rt::Runtime rt(1, 1);
  net::ClientOptions options;
  options.root_authorities = authority.pem();
  net::Client client(options);
  const auto send = [&](const std::string& url, const std::string& origin) {
    net::Request r;
    r.method = net::Method::Post;
    r.url = url;
    r.body = std::string("{}");
    // The cookie is bound to origin and may be sent only on steps whose URL has that origin.
    r.origin_header = net::OriginHeader{origin, {"Cookie", "session=s"}};
    return rt.block_on(client.send(std::move(r)));
  };

  // Through the front to the service that set it: only the service's step carries it.
  auto resp = send(front.url("/api/me"), service_origin);
  ASSERT_FALSE(resp.error) << *resp.error;
  EXPECT_EQ(resp.body, "session=s");
  // resp.url is where the request ended, the service after the redirect.
  EXPECT_EQ(resp.url, service.url("/api/me"));
  ASSERT_EQ(front.seen().size(), 1u);
  EXPECT_FALSE(front.seen()[0].has("Cookie"));
  // Bound to the front's origin: the front has it, the service it leads to does not.
  resp = send(front.url("/api/me"), front_origin);
  ASSERT_FALSE(resp.error) << *resp.error;
  // The service received no cookie, so its echo is empty.
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(front.seen().back().header("Cookie"), "session=s");
  // Bound to https on the front's host and port: plain http there does not carry it.
  resp = send(front.url("/api/me"), "https://127.0.0.1:" + std::to_string(front.port()));
  ASSERT_FALSE(resp.error) << *resp.error;
  EXPECT_FALSE(front.seen().back().has("Cookie"));
  EXPECT_EQ(resp.body, "");
}

TEST(HttpTls, RootsWithoutACertificateAreRefusedWhenTheClientIsMade) {
  // An empty string, text with no certificate, and armour whose body is no certificate: each must
  // make the constructor throw.
  for (const char* pem : {"", "not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    net::ClientOptions options;
    options.root_authorities = pem;
    EXPECT_THROW(net::Client{options}, std::runtime_error) << pem;
  }
}

// The built-in authorities are parsed by the process's first TLS connection, not by a client that
// only speaks plain http; two clients whose first connections race share the one parse. Run in a
// fresh process of its own, where nothing has parsed them yet.
TEST(HttpTls, TheBuiltInRootsWaitForTheFirstTlsConnection) {
  // The threadsafe style runs the death test in a freshly started process, where nothing has
  // parsed the built-in roots yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto body = [] {
    const auto get = [](std::string url) {
      net::Request r;
      r.url = std::move(url);
      return r;
    };
    rt::Runtime rt(2, 1);
    HttpServer plain;
    plain.get("/", [](const HttpServer::Request&, HttpServer::Response& res) { res.set_content("plain", "text/plain"); });
    plain.start();
    net::Client first{net::ClientOptions{}};
    const auto answer = rt.block_on(first.send(get(plain.url("/"))));
    // Exit codes: 10 if the plain request failed, 11 if a plain-only client already parsed the
    // roots, 13 if a TLS answer was not the certificate error, 14 if the roots are still unparsed
    // at the end, and 0 on success.
    if (answer.error || answer.status != 200) return 10;
    if (net::built_in_roots_parsed()) return 11;

    using mavrel::testing::TestCert;
    const TestCert self_signed("127.0.0.1", false, nullptr);
    HttpServer tls(self_signed);
    tls.get("/", [](const HttpServer::Request&, HttpServer::Response& res) { res.set_content("secret", "text/plain"); });
    tls.start();
    net::Client second{net::ClientOptions{}};
    const std::string url = tls.url("/");
    std::vector<std::future<net::Response>> answers;
    // Both clients send at once, so their first TLS connections race over the one parse.
    for (net::Client* c : {&first, &second})
      answers.push_back(boost::asio::co_spawn(rt.executor(), c->send(get(url)), boost::asio::use_future));
    int code = 0;
    for (auto& f : answers) {
      const auto r = f.get();
      // Each must be refused, since the built-in roots cannot vouch for a self-signed certificate.
      if (!r.error || r.error->find("certificado no válido en 127.0.0.1:") == std::string::npos) code = 13;
    }
    tls.stop();
    if (code != 0) return code;
    return net::built_in_roots_parsed() ? 0 : 14;
  };
  // _Exit ends the child with body()'s result, without running static destructors or atexit
  // handlers.
  EXPECT_EXIT(std::_Exit(body()), ::testing::ExitedWithCode(0), "");
}

TEST(HttpTls, TheRootAuthoritiesAreBuiltIn) {
  const std::string_view bundle = net::ca_bundle();
  // The system bundle the built-in one is compared with, read whole as bytes.
  std::ifstream f("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(bundle == file);
  // Expects a NUL right after the bundle's last byte.
  EXPECT_EQ(bundle.data()[bundle.size()], '\0');
  std::size_t certs = 0;
  // Counts markers, searching on from one past each hit; at least 51 are expected.
  for (auto p = bundle.find("BEGIN CERTIFICATE"); p != std::string_view::npos; p = bundle.find("BEGIN CERTIFICATE", p + 1))
    ++certs;
  EXPECT_GT(certs, 50u);
}

}  // namespace
