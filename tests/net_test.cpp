#include "net/http.h"
#include "rt/cancel.h"
#include "rt/runtime.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace mavrel;
using mavrel::testing::HttpServer;
using mavrel::testing::RawSocket;
using namespace std::chrono_literals;

namespace {

// What a test body stream reports about how the client used it.
struct StreamLog {
  std::mutex m;
  std::vector<std::size_t> pulled_offsets;  // offset of every frame handed out, in order
  std::atomic<std::size_t> handed{0};       // bytes handed out
  std::atomic<bool> destroyed{false};

  std::vector<std::size_t> offsets() {
    std::lock_guard g(m);
    return pulled_offsets;
  }
};

// Hands out slices of one shared buffer, `frame` bytes at a time, never copying it.
class SliceStream final : public net::BodyStream {
 public:
  SliceStream(std::shared_ptr<const std::string> data, std::size_t frame, std::shared_ptr<StreamLog> log)
      : data_(std::move(data)), frame_(frame), log_(std::move(log)) {}
  ~SliceStream() override { log_->destroyed = true; }
  std::span<const std::uint8_t> pull() override {
    if (pos_ >= data_->size()) return {};
    const std::size_t n = std::min(frame_, data_->size() - pos_);
    {
      std::lock_guard g(log_->m);
      log_->pulled_offsets.push_back(pos_);
    }
    log_->handed += n;
    auto out = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data_->data()) + pos_, n);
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
  RepeatStream(std::size_t frames, std::shared_ptr<StreamLog> log) : frames_(frames), log_(std::move(log)) {
    frame_.assign(1 << 20, 'r');
  }
  ~RepeatStream() override { log_->destroyed = true; }
  std::span<const std::uint8_t> pull() override {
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

std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Waits for a condition that a test expects to become true soon; the bound only ends a hang.
template <class F>
bool eventually(F f, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class Http : public ::testing::Test {
 protected:
  net::Response send(net::Client& c, net::Request r) { return rt.block_on(c.send(std::move(r))); }
  net::Response send(net::Request r) { return send(client, std::move(r)); }
  net::Request get(std::string url) {
    net::Request r;
    r.url = std::move(url);
    return r;
  }

  rt::Runtime rt{2, 1};
  HttpServer server;
  net::Client client{net::ClientOptions{}};
};

TEST_F(Http, EachMethodReachesTheServerWithTheDefaultHeaders) {
  // The server answers HEAD through its GET handler and leaves the body out.
  server.any("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_content(req.method + ":" + req.body, "application/octet-stream");
  });
  server.start();

  struct Case {
    net::Method method;
    std::string body;  // "" with has_body false: no body
    bool has_body;
    std::string want_method;
  };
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
    net::Request r = get(server.url("/echo?a=1&b=%2F+x"));
    r.method = c.method;
    if (c.has_body) r.body = c.body;
    auto resp = send(std::move(r));
    ASSERT_FALSE(resp.error) << *resp.error;
    EXPECT_EQ(resp.status, 200);
    if (c.method == net::Method::Head) {
      EXPECT_EQ(resp.body, "");
      ASSERT_NE(resp.header("x-method"), nullptr);
      EXPECT_EQ(*resp.header("x-method"), "HEAD");
    } else {
      EXPECT_EQ(resp.body, c.want_method + ":" + c.body);
    }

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
    if (c.method == net::Method::Post || c.method == net::Method::Put) {
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.body.size()));
    } else {
      EXPECT_FALSE(seen.has("Content-Length"));
    }
  }
}

TEST_F(Http, CallerHeadersAndUserAgentAreSentAsGiven) {
  server.any("/h", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  net::Client with_agent(net::ClientOptions{.user_agent = "Mavrel-PC/0.1.0"});
  net::Request r = get(server.url("/h"));
  r.method = net::Method::Post;
  r.body = std::string("{}");
  r.headers = {{"Content-Type", "application/json"}, {"Cookie", "session=abc"}};
  auto resp = send(with_agent, std::move(r));
  ASSERT_FALSE(resp.error) << *resp.error;
  auto seen = server.seen().back();
  EXPECT_EQ(seen.header("User-Agent"), "Mavrel-PC/0.1.0");
  EXPECT_EQ(seen.count("User-Agent"), 1u);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.count("Content-Type"), 1u);
  EXPECT_EQ(seen.header("Cookie"), "session=abc");
  EXPECT_EQ(seen.body, "{}");
}

TEST_F(Http, ReplyHeadersKeepTheirOrderAndEverySetCookie) {
  server.get("/c", [](const httplib::Request&, httplib::Response& res) {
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
  for (const auto& h : resp.headers)
    if (h.name == "Set-Cookie") cookies.push_back(h.value);
  EXPECT_EQ(cookies, (std::vector<std::string>{"session=one; Path=/", "other=2", "session=three"}));
  ASSERT_NE(resp.header("etag"), nullptr);
  EXPECT_EQ(*resp.header("ETAG"), "\"abc\"");
  EXPECT_EQ(resp.header("x-missing"), nullptr);
}

TEST_F(Http, RefusedConnectionIsAFailureWithoutStatus) {
  RawSocket closed(false);
  auto resp = send(get(closed.url("/")));
  ASSERT_TRUE(resp.error);
  EXPECT_FALSE(resp.error->empty());
  EXPECT_EQ(resp.status, 0);
  EXPECT_TRUE(resp.headers.empty());
}

TEST_F(Http, RequestsThatCannotBeFormedFailBeforeAnyTraffic) {
  server.any("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server.start();
  struct Case {
    std::string url;
    net::Header header;
  };
  const Case cases[] = {
      {"", {"X-A", "b"}},
      {"http://[::1", {"X-A", "b"}},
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
  EXPECT_EQ(server.request_count(), 0u);

  // A tab is a valid part of a value.
  net::Request ok = get(server.url("/x"));
  ok.headers.push_back({"X-A", "a\tb"});
  EXPECT_FALSE(send(std::move(ok)).error);
  EXPECT_EQ(server.seen().back().header("X-A"), "a\tb");
}

TEST_F(Http, StreamedPutArrivesWholeWithItsLengthAndFramesInOrder) {
  server.put("/up", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("ETag", "\"e\"");
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  server.start();
  const std::size_t size = 3 * (1 << 20) + 12345;
  auto data = std::make_shared<const std::string>(pattern_bytes(size));
  auto log = std::make_shared<StreamLog>();
  net::Request r = get(server.url("/up"));
  r.method = net::Method::Put;
  r.body = std::make_unique<SliceStream>(data, 1 << 20, log);
  r.content_length = size;
  auto resp = send(std::move(r));
  ASSERT_FALSE(resp.error) << *resp.error;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, std::to_string(size));
  EXPECT_TRUE(log->destroyed);
  EXPECT_EQ(log->offsets(), (std::vector<std::size_t>{0, 1 << 20, 2 << 20, 3 << 20}));

  auto seen = server.seen().back();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(size));
  EXPECT_FALSE(seen.has("Transfer-Encoding"));
  EXPECT_FALSE(seen.has("Expect"));
  EXPECT_FALSE(seen.has("Content-Type"));
  EXPECT_TRUE(seen.body == *data);
}

TEST_F(Http, CancellingASlowUploadCutsItAtOnce) {
  std::atomic<std::size_t> received{0};
  std::atomic<bool> handler_done{false};
  std::atomic<bool> cut{false};
  server.raw().Put("/slow", [&](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    server.record(req);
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
  r.content_length = frames << 20;

  rt::CancellationToken token;
  std::atomic<bool> finished{false};
  std::optional<net::Response> result;
  rt.spawn([](net::Client& c, net::Request r, rt::CancellationToken t, std::optional<net::Response>& out,
              std::atomic<bool>& fin) -> rt::Task<void> {
    auto v = co_await rt::until_cancelled(t, c.send(std::move(r)));
    out = std::move(v);
    fin = true;
  }(client, std::move(r), token, result, finished));

  ASSERT_TRUE(eventually([&] { return received.load() >= (1u << 20); }));
  token.cancel();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(log->destroyed);
  const std::size_t at_cancel = received.load();
  EXPECT_LT(at_cancel, frames << 20);
  ASSERT_TRUE(eventually([&] { return handler_done.load(); }));
  EXPECT_TRUE(cut);
  EXPECT_LT(received.load(), frames << 20);
}

}  // namespace
