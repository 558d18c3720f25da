// A lost connection against the real engine: the fake service and the fake object store behind
// relays that a test takes down in the middle of a run and brings back. Items that get no answer
// at all wait, paused with their uploads, and one resume finishes them without sending again what
// was stored; a failure with an answer (a status, an over-long reply) or a local read failure
// still fails its own item.
#include "support/relay.h"
#include "support/upload_env.h"
#include "uploader/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace mavrel::uploader {
namespace {

using namespace std::chrono_literals;
using testing::PutFault;
using testing::Relay;
using testing::UploadEnv;

constexpr std::uint64_t MiB32 = 33'554'432;

// An UploadEnv whose service client and presigned URLs go through relays.
struct RelayedEnv {
  explicit RelayedEnv(bool sink = false, std::function<void(UploaderConfig&)> configure = {})
      : env([&] {
          testing::UploadEnvOptions o;
          o.sink = sink;
          o.service_url = service.url();
          o.configure = std::move(configure);
          return o;
        }()) {
    service.set_target(env.service.port());
    store.set_target(env.store.port());
    env.service.set_store_hooks(testing::store_hooks_via(env.store, store));
  }
  void stop_both() {
    service.stop();
    store.stop();
  }
  void start_both() {
    service.start();
    store.start();
  }
  // Declared first: the relays outlive the engine's transfers, which env's end waits for.
  Relay service;
  Relay store;
  UploadEnv env;
};

PutFault hold_key(const std::string& key, std::uint32_t part) {
  PutFault f;
  f.kind = PutFault::Kind::Hold;
  f.after_bytes = 500;
  f.match = [key, part](const testing::StoreRequest& r) { return r.key == key && r.part_number() == part; };
  return f;
}

// The store's requests for one key, in order of arrival, for a failure's message.
std::string requests_for(const testing::FakeStore& store, const std::string& key) {
  std::string out;
  for (const auto& r : store.requests()) {
    if (r.key != key) continue;
    out += "#" + std::to_string(r.seq) + " part " + std::to_string(r.part_number()) + " " + r.fault + " " +
           std::to_string(r.body_size) + " B -> " + std::to_string(r.status) + "\n";
  }
  return out;
}

std::size_t count_lines(const std::string& text, const std::string& start) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, start.size(), start) == 0) ++n;
    at = end + 1;
  }
  return n;
}

TEST(LostConnection, OutageMidRunPausesTheQueueAndOneResumeFinishesItWithoutSendingAgain) {
  RelayedEnv r(true);
  UploadEnv& env = r.env;
  // s1..s4 go up before the outage; the large file has parts 1 and 2 stored and part 3 half-way,
  // s5 is half-way, s6 and s7 wait.
  std::vector<std::filesystem::path> files;
  for (const char* name : {"s1.mov", "s2.mov", "s3.mov"}) files.push_back(env.make_file(name, 10'000));
  files.push_back(env.make_sparse("big.mov", 2 * MiB32 + 1000));
  files.push_back(env.make_file("s4.mov", 3 * FRAME_SIZE));
  // Larger than what the sockets on the way can hold: the store cannot have it whole when it is cut.
  files.push_back(env.make_sparse("s5.mov", SINGLE_PUT_LIMIT));
  for (const char* name : {"s6.mov", "s7.mov"}) files.push_back(env.make_file(name, 3 * FRAME_SIZE));
  env.store.push_fault(hold_key(UploadEnv::key_of("big.mov"), 3));
  env.store.push_fault(hold_key(UploadEnv::key_of("s5.mov"), 0));
  const auto ids = env.add(files);
  ASSERT_EQ(ids.size(), 8u);
  const std::string big = ids[3];
  ASSERT_TRUE(env.wait([&] {
    return env.store.held() == 2 && env.item(big).etags.size() == 2 &&
           std::all_of(ids.begin(), ids.begin() + 6, [&](const std::string& id) {
             return id == big || id == ids[5] || env.item(id).status == ItemStatus::Done;
           });
  })) << env.describe();
  const auto upload_id = env.item(big).upload_id;
  ASSERT_TRUE(upload_id);

  r.stop_both();
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  // No item failed: the ones not up wait, paused, the large one with its stored parts.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto item = env.item(ids[i]);
    const bool before = i < 3 || i == 4;
    EXPECT_EQ(item.status, before ? ItemStatus::Done : ItemStatus::Paused) << item.name << "\n" << env.describe();
    EXPECT_EQ(item.error, std::nullopt) << item.name;
  }
  EXPECT_EQ(env.item(big).upload_id, upload_id);
  EXPECT_EQ(env.item(big).etags.size(), 2u) << requests_for(env.store, UploadEnv::key_of("big.mov"));
  if (getenv("LC_LOG")) for (const auto& q : env.store.requests()) std::cerr << "#" << q.seq << " " << q.key << " " << q.part_number() << " arrived " << std::chrono::duration_cast<std::chrono::microseconds>(q.arrived.time_since_epoch()).count() << "\n";
  EXPECT_TRUE(env.up().status().connection_lost);
  std::string state;
  ASSERT_TRUE(env.up().write_state_json(state));
  EXPECT_NE(state.find(R"("paused":4},"connection_lost":true})"), std::string::npos) << state;
  // The run did not end: the service is not told that it did.
  EXPECT_EQ(env.service.done_count(), 0);

  // Back again. What the store saw so far: nothing of it is sent again.
  env.store.release_holds(true);
  r.start_both();
  std::uint64_t last_seq = 0;
  for (const auto& p : env.store.requests()) last_seq = std::max(last_seq, p.seq);
  env.up().resume_paused();
  EXPECT_FALSE(env.up().status().connection_lost);
  ASSERT_TRUE(env.wait_idle()) << env.describe();

  for (const auto& id : ids) {
    const auto item = env.item(id);
    EXPECT_EQ(item.status, ItemStatus::Done) << item.name << "\n" << env.describe();
    EXPECT_TRUE(item.verified) << item.name;
    const auto stored = env.store.object(UploadEnv::key_of(item.name));
    ASSERT_TRUE(stored) << item.name;
    EXPECT_EQ(stored->size, item.size) << item.name;
  }
  std::multiset<std::string> sent_again;
  for (const auto& p : env.store.puts())
    if (p.seq > last_seq) sent_again.insert(p.key + "#" + std::to_string(p.part_number()));
  EXPECT_EQ(sent_again, (std::multiset<std::string>{UploadEnv::key_of("big.mov") + "#3", UploadEnv::key_of("s5.mov") + "#0",
                                                     UploadEnv::key_of("s6.mov") + "#0",
                                                     UploadEnv::key_of("s7.mov") + "#0"}));
  const auto completed = env.service.completed_uploads();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].upload_id, *upload_id);
  EXPECT_EQ(completed[0].parts.size(), 3u);
  EXPECT_EQ(count_lines(env.up().report_text(), "OK verificado\t"), 8u) << env.up().report_text();
  EXPECT_FALSE(env.up().status().connection_lost);
}

// Which failures wait for the connection and which fail their item: three items each, two running
// at once and one queued behind them.
TEST(LostConnection, OnlyAFailureWithoutAnyAnswerPausesTheQueue) {
  struct Case {
    const char* name;
    std::function<void(RelayedEnv&, const std::vector<std::filesystem::path>&)> arrange;
    ItemStatus status;
    std::string error_start;  // of every item's text; "" for none
  };
  testing::Reply server_error;
  server_error.status = 500;
  server_error.body = R"({"error":"caído"})";
  // A failure's answer is kept up to 2 MiB (a 2xx answer is read while it arrives, far longer).
  testing::Reply too_long;
  too_long.status = 500;
  too_long.body = "\"" + std::string(3 << 20, 'x') + "\"";
  const std::vector<Case> cases = {
      {"the service cannot be reached", [](RelayedEnv& r, auto&) { r.service.stop(); }, ItemStatus::Paused, ""},
      {"the store cannot be reached", [](RelayedEnv& r, auto&) { r.store.stop(); }, ItemStatus::Paused, ""},
      {"the service drops every upload request unanswered",
       [](RelayedEnv& r, auto&) {
         r.env.service.set_handler([](const testing::RecordedRequest& q) -> std::optional<testing::Reply> {
           if (q.path != "/api/upload/init") return std::nullopt;
           testing::Reply drop;
           drop.status = 200;
           drop.drop = testing::Reply::Drop::BeforeReply;
           return drop;
         });
       },
       ItemStatus::Paused, ""},
      {"the service answers 500",
       [&](RelayedEnv& r, auto&) {
         r.env.service.set_handler([&](const testing::RecordedRequest& q) -> std::optional<testing::Reply> {
           if (q.path == "/api/ls") return server_error;
           return std::nullopt;
         });
       },
       ItemStatus::Error, "Servidor: 500 caído"},
      {"the service's answer is longer than any real one",
       [&](RelayedEnv& r, auto&) {
         r.env.service.set_handler([&](const testing::RecordedRequest& q) -> std::optional<testing::Reply> {
           if (q.path == "/api/upload/init") return too_long;
           return std::nullopt;
         });
       },
       ItemStatus::Error, "Sin conexión con el servidor ("},
      {"the store refuses every attempt",
       [](RelayedEnv& r, auto&) {
         PutFault refused;
         refused.status = 503;
         r.env.store.push_faults(15, refused);
       },
       ItemStatus::Error, "HTTP 503 "},
      {"the files go away",
       [](RelayedEnv& r, const std::vector<std::filesystem::path>& files) {
         r.env.service.set_handler([files](const testing::RecordedRequest& q) -> std::optional<testing::Reply> {
           if (q.path == "/api/ls")
             for (const auto& f : files) std::filesystem::remove(f);
           return std::nullopt;
         });
       },
       ItemStatus::Error, "Lectura: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayedEnv r;
    UploadEnv& env = r.env;
    const std::vector<std::filesystem::path> files = {env.make_file("a.mov", 5000), env.make_file("b.mov", 5000),
                                                      env.make_file("c.mov", 5000)};
    c.arrange(r, files);
    const auto ids = env.add(files);
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    for (const auto& id : ids) {
      const auto item = env.item(id);
      EXPECT_EQ(item.status, c.status) << item.name << "\n" << env.describe();
      if (c.error_start.empty()) {
        EXPECT_EQ(item.error, std::nullopt) << item.name;
      } else {
        ASSERT_TRUE(item.error) << item.name;
        EXPECT_EQ(item.error->rfind(c.error_start, 0), 0u) << *item.error;
      }
    }
    EXPECT_EQ(env.up().status().connection_lost, c.status == ItemStatus::Paused);
    env.service.set_handler(nullptr);
  }
}

// The engine with short waits for a server that stops answering: a PUT attempt fails after 2 s
// without progress (some 7 s, with libcurl's measure of the rate over its last 5 s), and the state
// says so after 1 s of silence.
void short_silences(UploaderConfig& c) {
  c.put_low_speed_time = 2s;
  c.no_answer_notice = 1s;
}

// A store that stops answering without closing anything, in the middle of an upload: the speed
// falls to 0 while the worker still runs, the state says for how long the server has not
// answered, and once the attempts have given up the queue stands paused for a lost connection,
// as it does for a store that cannot be reached. Back again, one resume finishes the file.
TEST(LostConnection, AStoreThatStopsAnsweringIsSaidToBeSilentThenPausesTheQueue) {
  RelayedEnv r(true, short_silences);
  UploadEnv& env = r.env;
  // Read slowly, so that the upload has a speed of its own before the store stops.
  PutFault slow;
  slow.kind = PutFault::Kind::Slow;
  slow.delay = 20ms;
  env.store.push_fault(slow);
  const auto ids = env.add({env.make_file("clip.mov", 8 * FRAME_SIZE)});
  ASSERT_TRUE(env.wait([&] { return env.up().status().speed > 0; })) << env.describe();

  r.store.freeze();
  ASSERT_TRUE(env.wait([&] {
    const auto s = env.up().status();
    return s.running && s.speed == 0;
  })) << "the speed stood at " << env.up().status().speed;
  ASSERT_TRUE(env.wait([&] { return env.up().status().no_answer_for >= 1; })) << env.describe();
  const auto silent = env.up().status();
  EXPECT_TRUE(silent.running);
  std::string state;
  ASSERT_TRUE(env.up().write_state_json(state));
  EXPECT_NE(state.find(R"(,"no_answer_for":)"), std::string::npos) << state;
  // The count goes on with the attempts and the waits between them.
  ASSERT_TRUE(env.wait([&] { return env.up().status().no_answer_for >= 3; })) << env.describe();

  ASSERT_TRUE(env.wait_idle()) << env.describe();
  const auto paused = env.up().status();
  EXPECT_TRUE(paused.connection_lost);
  EXPECT_EQ(paused.no_answer_for, 0u) << "said only while the worker runs";
  EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Paused);

  r.store.thaw();
  env.up().resume_paused();
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Done) << env.describe();
}

// A service that stops answering: the state says so while the request waits, and no more once the
// service answers again.
TEST(LostConnection, AServiceThatStopsAnsweringIsSaidToBeSilentUntilItAnswers) {
  RelayedEnv r(true, short_silences);
  UploadEnv& env = r.env;
  r.service.freeze();
  const auto ids = env.add({env.make_file("clip.mov", 5000)});
  ASSERT_TRUE(env.wait([&] { return env.up().status().no_answer_for >= 1; })) << env.describe();
  r.service.thaw();
  ASSERT_TRUE(env.wait([&] { return env.up().status().no_answer_for == 0; })) << env.describe();
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Done) << env.describe();
}

TEST(LostConnection, ACompletionWithoutAnswerKeepsThePartsAndTheResumeOnlyCompletes) {
  RelayedEnv r(true);
  UploadEnv& env = r.env;
  // The service goes down as the last part is stored, before the completion is asked for.
  std::atomic<bool> down{false};
  const auto file = env.make_sparse("big.mov", MiB32 + 1);
  env.service.set_handler([&](const testing::RecordedRequest& q) -> std::optional<testing::Reply> {
    if (q.path != "/api/upload/complete" || down.exchange(true)) return std::nullopt;
    // Taken down while this request is under way: the answer (the service did nothing) never
    // leaves.
    r.service.stop();
    testing::Reply lost;
    lost.status = 200;
    lost.body = R"({"ok":true})";
    return lost;
  });
  const auto ids = env.add({file});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  auto item = env.item(ids[0]);
  EXPECT_EQ(item.status, ItemStatus::Paused) << env.describe();
  EXPECT_EQ(item.error, std::nullopt);
  EXPECT_EQ(item.etags.size(), 2u);
  EXPECT_TRUE(item.upload_id);
  const std::size_t puts = env.store.puts().size();

  env.service.set_handler(nullptr);
  r.service.start();
  env.up().resume_paused();
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  item = env.item(ids[0]);
  EXPECT_EQ(item.status, ItemStatus::Done) << env.describe();
  EXPECT_TRUE(item.verified);
  EXPECT_EQ(env.store.puts().size(), puts) << "no part is sent again";
  EXPECT_EQ(env.service.requests_to("/api/upload/init").size(), 1u);
}

}  // namespace
}  // namespace mavrel::uploader
