// Stores and upload answers that misbehave, met by the real storage client on loopback: a store
// that takes the body a byte at a time, a store that redirects a PUT to another host, and URLs
// that no attempt could ever reach.
#include "support/http_server.h"
#include "support/json.h"
#include "support/upload_env.h"
#include "uploader/transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace mavrel::uploader {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::HttpServer;
using testing::ScriptedServer;
using testing::UploadEnv;
using testing::UploadEnvOptions;

void answer_init(testing::FakeService& service, testing::Json body) {
  testing::Reply r;
  r.status = 200;
  r.body = body.dump();
  service.push_reply("/api/upload/init", r);
}

TEST(HostileStore, AStoreThatReadsAByteAtATimeFailsEachAttemptAtTheSpeedFloor) {
  // Reads the request's head, then one byte every 100 ms: 10 bytes a second, for as long as the
  // client keeps sending.
  std::atomic<bool> over{false};  // what the client sent fills megabytes of buffers: stop when told
  ScriptedServer trickle([&](Connection& c) {
    if (c.read_head().empty()) return;
    while (!over && c.read_exact(1).size() == 1) std::this_thread::sleep_for(100ms);
  });
  const std::shared_ptr<void> stop(nullptr, [&](void*) { over = true; });  // before the server ends
  UploadEnvOptions o;
  o.configure = [](UploaderConfig& c) {
    c.put_low_speed_limit = 1024;
    c.put_low_speed_time = 1s;  // the floor of production, over a second instead of a minute
  };
  UploadEnv env(o);
  answer_init(env.service, {{"mode", "single"}, {"key", UploadEnv::key_of("a.mov")}, {"url", trickle.url("/a.mov")}});
  const auto ids = env.add({env.make_file("a.mov", 8 << 20)});
  // Without the floor, each of the five attempts would last the whole 600 s. A stalled transfer is
  // the network's failure: after the last attempt the item waits, paused, for the connection.
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(trickle.connections(), 5u) << "a failed attempt, retried as any network failure";
  const Item item = env.item(ids[0]);
  EXPECT_EQ(item.status, ItemStatus::Paused);
  EXPECT_TRUE(env.up().status().connection_lost);
}

TEST(HostileStore, ARedirectToAnotherHostIsTheStoresAnswer) {
  HttpServer elsewhere;
  elsewhere.any("/.*", [](const HttpServer::Request&, HttpServer::Response& res) {
    res.set_header("ETag", "\"whatever\"");
    res.set_content("", "text/plain");
  });
  elsewhere.start();
  for (const int status : {303, 307, 308, 302}) {
    SCOPED_TRACE(status);
    // Answers every PUT (read whole) with the redirect.
    ScriptedServer store([&](Connection& c) {
      while (!c.read_request().empty()) {
        if (!c.write("HTTP/1.1 " + std::to_string(status) + " Elsewhere\r\nLocation: " + elsewhere.url("/take") +
                     "\r\nContent-Length: 0\r\n\r\n"))
          return;
      }
    });
    UploadEnv env;
    answer_init(env.service, {{"mode", "single"}, {"key", UploadEnv::key_of("a.mov")}, {"url", store.url("/a.mov")}});
    const auto ids = env.add({env.make_file("a.mov", 1000)});
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    const Item item = env.item(ids[0]);
    EXPECT_EQ(item.status, ItemStatus::Error);
    EXPECT_EQ(item.error, std::optional<std::string>("HTTP " + std::to_string(status) + " "));
    EXPECT_EQ(elsewhere.request_count(), 0u) << "neither the body nor a GET in its place went to the other host";
  }
}

TEST(HostileStore, AUrlThatCanNeverWorkFailsAtOnceAsAnUnexpectedAnswer) {
  UploadEnvOptions o;
  // A retry would wait an hour: the item ends only if nothing is retried.
  o.retry_base = std::chrono::hours(1);
  for (const std::string url : {"ftp://127.0.0.1:1/a.mov", "file:///etc/passwd", "gopher://127.0.0.1:1/",
                                "127.0.0.1:1/a.mov", "http://[::1/a.mov"}) {
    SCOPED_TRACE(url);
    UploadEnv env(o);
    answer_init(env.service, {{"mode", "single"}, {"key", UploadEnv::key_of("a.mov")}, {"url", url}});
    const auto ids = env.add({env.make_file("a.mov", 10)});
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    const Item item = env.item(ids[0]);
    EXPECT_EQ(item.status, ItemStatus::Error);
    EXPECT_EQ(item.error, std::optional<std::string>("Respuesta inesperada del servidor"));
  }
  {
    SCOPED_TRACE("a part URL of a multipart upload");
    UploadEnv env(o);
    testing::Reply urls;
    urls.status = 200;
    urls.body = R"({"urls":{"1":"ftp://127.0.0.1:1/p1","2":"ftp://127.0.0.1:1/p2"}})";
    env.service.push_reply("/api/upload/urls", urls);
    const auto ids = env.add({env.make_sparse("big.mov", 40 << 20)});
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    const Item item = env.item(ids[0]);
    EXPECT_EQ(item.status, ItemStatus::Error);
    EXPECT_EQ(item.error, std::optional<std::string>("Respuesta inesperada del servidor"));
    EXPECT_TRUE(env.store.puts().empty());
  }
}

}  // namespace
}  // namespace mavrel::uploader
