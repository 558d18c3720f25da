// The queue worker: two items at a time in queue order, only queued items, the skip by name and
// size with one listing per folder and run, its end, and the route probe that runs once per process.
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/upload_env.h"
#include "uploader/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <mutex>
#include <set>

namespace mavrel::uploader {
namespace {

using namespace std::chrono_literals;
using testing::PutFault;
using testing::UploadEnv;
using testing::UploadEnvOptions;

PutFault hold() {
  PutFault f;
  f.kind = PutFault::Kind::Hold;
  return f;
}

std::set<std::string> held_keys(const testing::FakeStore& store) {
  std::set<std::string> keys;
  for (const auto& p : store.puts())
    if (p.fault == "hold" && p.end_seq == 0) keys.insert(p.key);
  return keys;
}

std::vector<std::string> init_names(const testing::FakeService& service) {
  std::vector<std::string> names;
  for (const auto& r : service.requests_to("/api/upload/init"))
    names.push_back(testing::Json::parse(r.body).at("name").get<std::string>());
  return names;
}

TEST(QueueWorker, RunsTwoItemsAtATimeInQueueOrder) {
  UploadEnv env;
  // How many PUTs were in flight whenever an item announced its file: with two items at most,
  // never two.
  std::mutex m;
  std::vector<std::size_t> puts_at_init;
  env.service.set_handler([&](const testing::RecordedRequest& r) -> std::optional<testing::Reply> {
    if (r.path == "/api/upload/init") {
      std::lock_guard g(m);
      puts_at_init.push_back(env.store.running_puts());
    }
    return std::nullopt;
  });
  env.store.push_faults(5, hold());
  std::vector<std::filesystem::path> files;
  for (int i = 1; i <= 5; ++i) files.push_back(env.make_file("f" + std::to_string(i) + ".mov", 100'000, i));
  const auto ids = env.add(files);

  const std::vector<std::set<std::string>> waves = {
      {UploadEnv::key_of("f1.mov"), UploadEnv::key_of("f2.mov")},
      {UploadEnv::key_of("f3.mov"), UploadEnv::key_of("f4.mov")},
      {UploadEnv::key_of("f5.mov")},
  };
  for (const auto& wave : waves) {
    ASSERT_TRUE(env.wait([&] { return env.store.held() == wave.size() && held_keys(env.store) == wave; }))
        << "expected " << *wave.begin() << " and its partner to be the ones in flight";
    env.store.release_holds();
  }
  ASSERT_TRUE(env.wait_idle()) << env.describe();

  for (const auto& id : ids) EXPECT_EQ(env.item(id).status, ItemStatus::Done);
  EXPECT_EQ(env.store.max_concurrent_puts(), 2u);
  std::lock_guard g(m);
  ASSERT_EQ(puts_at_init.size(), 5u);
  for (auto n : puts_at_init) EXPECT_LE(n, 1u);
  // The worker says api/upload/done just after it has cleared its running flag.
  EXPECT_TRUE(env.wait([&] { return env.service.done_count() == 1; }));
}

// Whether this process holds the file open now.
bool held_open(const std::filesystem::path& path) {
  const auto file = std::filesystem::weakly_canonical(path);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec) == file) return true;
  }
  return false;
}

// While both slots upload, once the folder is listed, the next small files are already open (and
// read) before their items start; an item that is cancelled before its turn drops its open
// without a word to the service, and the items after it use theirs.
TEST(QueueWorker, TheNextSmallFilesAreOpenedWhileBothSlotsUpload) {
  for (const int cancelled : {-1, 3, 4, 5}) {
    SCOPED_TRACE(cancelled < 0 ? "none cancelled" : "item " + std::to_string(cancelled) + " cancelled before its turn");
    UploadEnv env;
    // a goes up at once (the folder is listed by then); b and c are held.
    PutFault held = hold();
    held.match = [](const testing::StoreRequest& r) { return r.key != UploadEnv::key_of("a.mov"); };
    env.store.push_faults(2, held);
    std::vector<std::filesystem::path> files;
    for (const char* name : {"a.mov", "b.mov", "c.mov", "d.mov", "e.mov", "f.mov"})
      files.push_back(env.make_file(name, 5000, static_cast<std::uint32_t>(files.size() + 1)));
    const auto ids = env.add(files);
    ASSERT_TRUE(env.wait([&] { return env.store.held() == 2; })) << env.describe();
    for (std::size_t i = 3; i < files.size(); ++i) {
      ASSERT_TRUE(env.wait([&] { return held_open(files[i]); }))
          << files[i].filename() << " is not open while b and c upload";
      EXPECT_EQ(env.item(ids[i]).status, ItemStatus::Queued);
    }
    EXPECT_EQ(env.service.requests_to("/api/upload/init").size(), 3u);
    if (cancelled >= 0) env.up().cancel(ids[static_cast<std::size_t>(cancelled)]);
    env.store.release_holds(true);
    ASSERT_TRUE(env.wait_idle()) << env.describe();

    const auto names = init_names(env.service);
    for (std::size_t i = 3; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].filename().string());
      const bool sent = static_cast<int>(i) != cancelled;
      EXPECT_EQ(std::count(names.begin(), names.end(), files[i].filename().string()), sent ? 1 : 0);
      EXPECT_EQ(env.item(ids[i]).status, sent ? ItemStatus::Done : ItemStatus::Cancelled);
      if (sent) {
        EXPECT_TRUE(env.item(ids[i]).verified);
        const auto stored = env.store.object(UploadEnv::key_of(files[i].filename().string()), true);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->data, testing::read_file(files[i]));
      }
      EXPECT_TRUE(env.wait([&] { return !held_open(files[i]); })) << "it stays open";
    }
  }
}

TEST(QueueWorker, StartsOnlyQueuedItems) {
  UploadEnv env;
  env.store.push_faults(2, hold());
  const auto ids = env.add({env.make_file("a.mov", 10), env.make_file("b.mov", 10), env.make_file("c.mov", 10)});
  ASSERT_TRUE(env.wait([&] { return env.store.held() == 2; }));
  env.up().cancel(ids[2]);  // still queued: never started
  env.store.release_holds(true);
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(ids[2]).status, ItemStatus::Cancelled);
  // a and b start together, so either may reach the service first.
  auto first_two = init_names(env.service);
  std::sort(first_two.begin(), first_two.end());
  EXPECT_EQ(first_two, (std::vector<std::string>{"a.mov", "b.mov"}));

  // A restart brings an unfinished item back paused and one in error as it was; neither starts
  // when the worker runs for a new file, and only the paused one when paused items are resumed.
  // Items as add_paths makes them, with the files' own times: an item is only sent while its file
  // is the one that was queued.
  auto queued_item = [&](const std::filesystem::path& p) {
    const auto t = std::filesystem::last_write_time(p);
    return Item::make(p, std::chrono::file_clock::to_sys(t), 10, UploadEnv::kDest);
  };
  auto paused = queued_item(env.make_file("p.mov", 10));
  auto failed = queued_item(env.make_file("e.mov", 10));
  failed.status = ItemStatus::Error;
  std::string text;
  ASSERT_TRUE(write_items_json({paused, failed}, text));
  env.stop();
  testing::write_file(env.config_dir / "pc-queue.json", text);
  env.start();
  env.add({env.make_file("n.mov", 10)});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(paused.id).status, ItemStatus::Paused);
  EXPECT_EQ(env.item(failed.id).status, ItemStatus::Error);
  env.up().resume_paused();
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(paused.id).status, ItemStatus::Done);
  EXPECT_EQ(env.item(failed.id).status, ItemStatus::Error);
  auto names = init_names(env.service);
  ASSERT_EQ(names.size(), 4u);
  std::sort(names.begin(), names.begin() + 2);
  EXPECT_EQ(names, (std::vector<std::string>{"a.mov", "b.mov", "n.mov", "p.mov"}));
}

TEST(QueueWorker, SkipsAFileOfTheSameNameAndSizeUsingOneListingPerRun) {
  UploadEnv env;
  env.service.add_file("acme/Rodaje/same.mov", 1234);
  env.service.add_file("acme/Rodaje/other.mov", 999);
  const auto ids = env.add({env.make_file("same.mov", 1234), env.make_file("other.mov", 1234)});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  const auto same = env.item(ids[0]);
  EXPECT_EQ(same.status, ItemStatus::Skipped);
  EXPECT_EQ(same.loaded, 1234u);
  EXPECT_FALSE(same.verified);
  EXPECT_EQ(env.item(ids[1]).status, ItemStatus::Done) << "same name, other size: uploaded";
  EXPECT_EQ(init_names(env.service), std::vector<std::string>{"other.mov"});
  const auto first_run_listings = env.service.requests_to("/api/ls").size();
  EXPECT_GE(first_run_listings, 1u);
  EXPECT_LE(first_run_listings, 2u) << "two tasks may both miss the kept listing, no more";

  // A new run lists afresh and sees what the last one uploaded.
  const auto again = env.add({env.make_file("other.mov", 1234)});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(again[0]).status, ItemStatus::Skipped);
  EXPECT_EQ(env.service.requests_to("/api/ls").size(), first_run_listings + 1);
}

TEST(QueueWorker, TheListingsLaterEntryOfANameDecides) {
  UploadEnv env;
  testing::Reply listing;
  listing.status = 200;
  listing.body = R"({"path":"Rodaje/","folders":[],"files":[["b.mov","Rodaje/b.mov",5],["a.mov","Rodaje/a.mov",2],)"
                 R"(["b.mov","Rodaje/b.mov",7],["ab.mov","Rodaje/ab.mov",3],["a.mo","Rodaje/a.mo",1]]})";
  env.service.push_reply("/api/ls", listing);
  env.service.push_reply("/api/ls", listing);
  const auto ids = env.add({env.make_file("b.mov", 7), env.make_file("a.mov", 1), env.make_file("ab.mov", 3),
                            env.make_file("a.m", 1)});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Skipped) << "b.mov: the later size, 7";
  EXPECT_EQ(env.item(ids[1]).status, ItemStatus::Done) << "a.mov: listed with 2 bytes";
  EXPECT_EQ(env.item(ids[2]).status, ItemStatus::Skipped);
  EXPECT_EQ(env.item(ids[3]).status, ItemStatus::Done) << "a.m: only a longer name is listed";
}

TEST(QueueWorker, ALaterItemOfTheSameRunComparesWithTheKeptListing) {
  UploadEnv env;
  // a.mov keeps one slot busy. x.mov goes up in the other; when it ends the worker starts the
  // second x.mov (the same file, given twice in one drop), which is compared with the listing
  // kept from before the first one was uploaded, so it goes up too.
  PutFault hold_a = hold();
  hold_a.match = [](const testing::StoreRequest& r) { return r.key == UploadEnv::key_of("a.mov"); };
  env.store.push_fault(hold_a);
  const auto x = env.make_file("x.mov", 500, 7);
  const auto ids = env.add({env.make_file("a.mov", 10), x, x});
  ASSERT_TRUE(env.wait([&] { return env.item(ids[2]).status == ItemStatus::Done; }))
      << "the third item starts as soon as the second ends, while the first still runs";
  EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Running);
  EXPECT_LE(env.service.requests_to("/api/ls").size(), 2u);
  env.store.release_holds(true);
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  // a.mov and the first x.mov start together, and on a busy machine both x.mov may reach the
  // service before a.mov does: what counts is that every file, both x.mov included, went up.
  auto names = init_names(env.service);
  ASSERT_EQ(names.size(), 3u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.mov", "x.mov", "x.mov"}));
}

TEST(QueueWorker, EndClearsTheRunsStateSaysDoneAndSavesTheQueue) {
  UploadEnv env;
  env.store.push_fault(hold());
  const auto ids = env.add({env.make_file("a.mov", 3 * FRAME_SIZE)});
  ASSERT_TRUE(env.wait([&] { return env.store.held() == 1; }));
  EXPECT_TRUE(env.up().snapshot().running);
  env.store.release_holds();
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  ASSERT_TRUE(env.wait([&] { return env.service.done_count() == 1; }));
  const auto st = env.up().run_state();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.speed, 0);
  EXPECT_TRUE(st.listing_cache.empty());
  EXPECT_TRUE(st.part_progress.empty());
  EXPECT_TRUE(st.cancel_tokens.empty());
  EXPECT_EQ(st.sent_bytes, 3 * FRAME_SIZE) << "kept across runs";
  EXPECT_EQ(st.accelerate, std::optional<bool>(false)) << "no bucket: the direct route, decided once";
  EXPECT_TRUE(env.service.requests_to("/api/upload/done")[0].body.empty());
  ASSERT_TRUE(env.wait([&] { return testing::read_file(env.config_dir / "pc-queue.json") == "[]"; }));
  EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Done);
}

TEST(QueueWorker, AnItemTaskThatFailsUnexpectedlyEndsInErrorAndTheWorkerGoesOn) {
  std::atomic<int> starts{0};
  UploadEnvOptions o;
  o.configure = [&starts](UploaderConfig& c) {
    c.on_item_start = [&starts](const std::string&) {
      if (starts++ == 0) throw std::runtime_error("sin memoria");
    };
  };
  UploadEnv env(o);
  const auto ids = env.add({env.make_file("a.mov", 10), env.make_file("b.mov", 20), env.make_file("c.mov", 30)});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  std::vector<std::string> outcomes;
  for (const auto& id : ids) {
    const Item it = env.item(id);
    outcomes.push_back(std::string(status_name(it.status)) + ":" + it.error.value_or(""));
  }
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"done:", "done:", "error:Error interno: sin memoria"}));
  EXPECT_TRUE(env.up().run_state().cancel_tokens.empty()) << "the failed run's token is dropped too";
  ASSERT_TRUE(env.wait([&] {
    const auto saved = read_items_json(testing::read_file(env.config_dir / "pc-queue.json"));
    return saved && saved->size() == 1 && (*saved)[0].status == ItemStatus::Error;
  }));
}

// The two endpoints of the probe: the bucket "127" and the domains "0.0.1:<port>" make the hosts
// 127.0.0.1:<port> of two stores of the test's own.
UploadEnvOptions probe_options(testing::FakeStore& direct, testing::FakeStore& accel) {
  UploadEnvOptions o;
  o.configure = [&direct, &accel](UploaderConfig& c) {
    c.direct_domain = "0.0.1:" + std::to_string(direct.port());
    c.accel_domain = "0.0.1:" + std::to_string(accel.port());
    c.probe_scheme = "http";
  };
  return o;
}

std::size_t heads(const testing::FakeStore& s) {
  const auto r = s.requests();
  return static_cast<std::size_t>(std::count_if(r.begin(), r.end(), [](const auto& x) {
    return x.method == "HEAD" && x.path == "/" && x.query.empty() && !x.header("User-Agent");
  }));
}

bool init_accelerate(const testing::FakeService& service, std::size_t i) {
  return testing::Json::parse(service.requests_to("/api/upload/init").at(i).body).at("accelerate").get<bool>();
}

TEST(RouteProbe, ASlowDirectEndpointAndAFastAcceleratedOneChooseAcceleration) {
  testing::FakeStore direct, accel;
  direct.set_head_delay(1000ms);  // every direct probe takes at least a second
  UploadEnv env(probe_options(direct, accel));
  env.up().set_bucket("127");
  env.add({env.make_file("a.mov", 10)});
  ASSERT_TRUE(env.wait_idle()) << env.describe();

  EXPECT_EQ(heads(direct), 3u);
  EXPECT_EQ(heads(accel), 3u);
  const auto route = env.up().snapshot().route;
  EXPECT_EQ(route.rfind("Ruta acelerada (", 0), 0u) << route;
  EXPECT_TRUE(init_accelerate(env.service, 0));
  EXPECT_EQ(env.up().run_state().accelerate, std::optional<bool>(true));

  // The next worker of the process does not probe again.
  env.add({env.make_file("b.mov", 10)});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(heads(direct), 3u);
  EXPECT_EQ(heads(accel), 3u);
  EXPECT_EQ(env.up().snapshot().route, route);
  EXPECT_TRUE(init_accelerate(env.service, 1));
}

TEST(RouteProbe, WithoutABucketTheDirectRouteIsFixedWithoutAnyRequest) {
  testing::FakeStore direct, accel;
  UploadEnv env(probe_options(direct, accel));
  env.add({env.make_file("a.mov", 10)});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  env.up().set_bucket("127");  // a later sign-in changes nothing
  env.add({env.make_file("b.mov", 10)});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(direct.requests().size(), 0u);
  EXPECT_EQ(accel.requests().size(), 0u);
  EXPECT_EQ(env.up().snapshot().route, "");
  EXPECT_FALSE(init_accelerate(env.service, 0));
  EXPECT_FALSE(init_accelerate(env.service, 1));
}

TEST(RouteProbe, ABucketNameThatIsNotOneIsNeverProbed) {
  testing::FakeStore direct, accel;
  UploadEnv env(probe_options(direct, accel));
  // With the tests' endpoint domains, this text would make a host of the direct store's address.
  env.up().set_bucket("127.0.0.1:" + std::to_string(direct.port()) + "/#");
  env.add({env.make_file("a.mov", 10)});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(env.up().snapshot().items[0].id).status, ItemStatus::Done);
  EXPECT_EQ(direct.requests().size(), 0u);
  EXPECT_EQ(accel.requests().size(), 0u);
  EXPECT_EQ(env.up().snapshot().route, "");
  EXPECT_FALSE(init_accelerate(env.service, 0));
}

}  // namespace
}  // namespace mavrel::uploader
