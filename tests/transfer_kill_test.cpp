// A process killed (SIGKILL) in the middle of a multipart upload, started again: the item comes
// back paused with the parts it had finished, resumes with the missing one only, and the file
// arrives whole. The uploading process is this test binary started again as a child; the fake
// service and object store live in the parent.
#include "api/api_client.h"
#include "app/wiring.h"
#include "support/child_process.h"
#include "support/rng.h"
#include "support/upload_env.h"
#include "uploader/uploader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <csignal>
#include <fstream>
#include <iostream>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace mavrel::uploader {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMode = "MAVREL_TRANSFER_CHILD";
constexpr const char* kService = "MAVREL_CHILD_SERVICE";
constexpr const char* kCookie = "MAVREL_CHILD_COOKIE";
constexpr const char* kConfig = "MAVREL_CHILD_CONFIG";
constexpr const char* kFile = "MAVREL_CHILD_FILE";

std::string env(const char* name) { return testing::env_or_empty(name); }

// The child: an Uploader over the given configuration folder. "start" queues the file and waits
// to be killed; "resume" restores the queue, resumes paused items and waits for the worker.
TEST(ProcessKill, Child) {
  const std::string mode = env(kMode);
  if (mode.empty()) GTEST_SKIP() << "runs only as the child of ProcessKill.ResumesAfterSigkill";
  std::shared_ptr<Uploader> up;
  std::weak_ptr<Uploader> weak;
  {
    rt::Runtime runtime(4, 4);
    auto backend = app::make_backend(env(kService), env(kConfig), runtime, UploaderConfig{}, env(kCookie));
    auto api = std::move(backend.api);
    up = std::move(backend.uploader);
    weak = up;
    if (mode == "start") {
      up->set_dest(testing::UploadEnv::kDest);
      up->add_paths({env(kFile)});
      std::this_thread::sleep_for(120s);  // the parent kills us long before
      std::_Exit(3);
    }
    if (mode == "run") {
      // As the command-line mode run again: the folder given (its paused items resumed, its new
      // files queued), until everything is up.
      up->set_dest(testing::UploadEnv::kDest);
      up->add_paths({env(kFile)});
    }
    up->resume_paused();
    bool idle = false;
    for (int i = 0; i < 2400 && !idle; ++i) {
      std::this_thread::sleep_for(50ms);
      const auto s = up->snapshot();
      idle = !s.running && std::none_of(s.items.begin(), s.items.end(), [](const Item& it) {
        return it.status == ItemStatus::Queued || it.status == ItemStatus::Running;
      });
    }
    ASSERT_TRUE(idle);
    // Ends as the command-line mode ends. The queue looks idle as soon as the worker has found
    // nothing more to do, before its last request and save; and a save asked for just after
    // another waits out the writer's pause. Stopping the run time drops what has not started.
    runtime.block_on(up->workers_ended());
    EXPECT_TRUE(runtime.block_on(up->flush())) << "the queue could not be saved";
    const auto items = up->snapshot().items;
    if (mode != "run") {
      ASSERT_EQ(items.size(), 1u);
    }
    for (const auto& it : items) {
      // Skipped: a killed run's PUT had stored it whole, so the listing shows it there.
      EXPECT_TRUE(it.status == ItemStatus::Done || (mode == "run" && it.status == ItemStatus::Skipped))
          << it.name << ": " << it.error.value_or("");
      EXPECT_EQ(it.verified, it.status == ItemStatus::Done) << it.name;
    }
    up.reset();
    api.reset();
    for (int i = 0; i < 2400 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  }
}

// This binary again, running ProcessKill.Child in `mode`.
class Child : public testing::SelfChild {
 public:
  Child(const std::string& mode, const std::vector<std::pair<const char*, std::string>>& vars)
      : SelfChild("ProcessKill.Child", with_mode(mode, vars)) {}

 private:
  static std::vector<std::pair<std::string, std::string>> with_mode(
      const std::string& mode, const std::vector<std::pair<const char*, std::string>>& vars) {
    std::vector<std::pair<std::string, std::string>> all = {{kMode, mode}};
    for (const auto& [k, v] : vars) all.emplace_back(k, v);
    return all;
  }
};

TEST(ProcessKill, ResumesAfterSigkill) {
  testing::TempDir dir;
  testing::FakeStore store;
  testing::FakeService service;
  const std::string cookie = testing::wire_service(service, store);
  const auto config = dir / "config";
  const auto file = dir / "footage.mov";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::uint64_t off = 0, i = 0; off < 100'000'000; off += block.size(), ++i) {
      testing::fill_block(block, i, 42);
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), 100'000'000 - off)));
    }
  }
  // Part 2 never gets past its first bytes in the first run.
  testing::PutFault hold;
  hold.kind = testing::PutFault::Kind::Hold;
  hold.after_bytes = 1;
  hold.match = [](const testing::StoreRequest& r) { return r.part_number() == 2; };
  store.push_fault(hold);
  const std::vector<std::pair<const char*, std::string>> vars = {
      {kService, service.base_url()}, {kCookie, cookie}, {kConfig, config.string()}, {kFile, file.string()}};

  std::optional<Item> saved;
  {
    Child first("start", vars);
    // Killed once the other two parts are finished and saved, while part 2 is on its way.
    ASSERT_TRUE(store.wait_until(
        [&] {
          if (first.poll()) return true;  // died on its own: fail below
          if (store.held() != 1) return false;
          auto text = std::ifstream(config / "pc-queue.json") ? testing::read_file(config / "pc-queue.json") : "";
          auto items = read_items_json(text);
          if (!items || items->size() != 1 || (*items)[0].etags.size() != 2) return false;
          saved = (*items)[0];
          return true;
        },
        120s));
    ASSERT_FALSE(first.poll()) << "the first run ended by itself";
    const int st = first.kill_now();
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  }
  ASSERT_TRUE(saved && saved->upload_id && saved->key);
  EXPECT_EQ(saved->status, ItemStatus::Running);
  EXPECT_EQ(saved->etags.count(1) + saved->etags.count(3), 2u);
  store.release_holds(true);
  ASSERT_TRUE(store.wait_until([&] { return store.running_puts() == 0; }));
  const auto puts_before = store.puts();
  for (const auto& p : puts_before) {
    if (p.part_number() == 2) {
      EXPECT_FALSE(p.body_complete) << "the killed process's part was cut off";
    }
  }
  const auto inits_before = service.requests_to("/api/upload/init").size();

  {
    Child second("resume", vars);
    ASSERT_TRUE(store.wait_until([&] { return second.poll().has_value(); }, 180s));
    const int st = *second.poll();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the resumed run failed (status " << st << ")";
  }

  EXPECT_EQ(service.requests_to("/api/upload/init").size(), inits_before) << "resumed, not announced again";
  const auto puts = store.puts();
  ASSERT_EQ(puts.size(), puts_before.size() + 1) << "only the missing part is sent again";
  EXPECT_EQ(puts.back().part_number(), 2u);
  EXPECT_EQ(puts.back().upload_id(), *saved->upload_id);
  EXPECT_TRUE(puts.back().body_complete);
  const auto obj = store.object(*saved->key);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->size, 100'000'000u);
  EXPECT_EQ(obj->parts, 3u);
  EXPECT_EQ(obj->md5, testing::md5_of_file(file.string()));
  EXPECT_EQ(service.completed_uploads().size(), 1u);
  EXPECT_EQ(testing::read_file(config / "pc-queue.json"), "[]");
}


TEST(ProcessKill, TwentyKillsAtRandomPointsLoseNothing) {
  // A folder of single PUTs and multipart uploads, sent by a process killed at a random moment
  // (inside a PUT, between parts, during a save) twenty times, each time started again as the
  // command-line mode would be, then left to finish.
  constexpr int kRounds = 20;
  testing::TempDir dir;
  testing::FakeStore store;
  testing::FakeService service;
  const std::string cookie = testing::wire_service(service, store);
  service.add_folder("acme/Rodaje/card/");
  const auto config = dir / "config";
  const auto card = dir / "card";
  std::filesystem::create_directories(card);
  std::vector<std::filesystem::path> files;
  std::uint32_t seed = 0;
  for (const std::uint64_t size : {40'000'000ull, 70'000'000ull, 3'000'000ull, 3'000'000ull, 5'000'000ull, 1'000ull}) {
    files.push_back(card / ("f" + std::to_string(files.size()) + ".mov"));
    std::ofstream out(files.back(), std::ios::binary);
    std::vector<char> block(1 << 20);
    ++seed;
    for (std::uint64_t off = 0, i = 0; off < size; off += block.size(), ++i) {
      testing::fill_block(block, i, seed);
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - off)));
    }
  }
  // Bodies arrive slowly enough that the work spans many rounds.
  testing::PutFault slow;
  slow.kind = testing::PutFault::Kind::Slow;
  slow.delay = 1ms;
  store.push_faults(10'000, slow);
  const std::vector<std::pair<const char*, std::string>> vars = {
      {kService, service.base_url()}, {kCookie, cookie}, {kConfig, config.string()}, {kFile, card.string()}};

  // What each kill left saved: the parts of each upload, and how many PUTs had reached the store.
  struct Saved {
    std::size_t puts = 0;
    std::set<std::pair<std::string, std::uint32_t>> parts;  // upload id, part number
  };
  std::vector<Saved> kills;
  testing::Rng random(20261217);
  int finished_early = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child child("run", vars);
    const auto delay = std::chrono::milliseconds(random.between(100, 1500));
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until && !child.poll()) std::this_thread::sleep_for(5ms);
    if (child.poll()) {
      ++finished_early;
      const int st = *child.poll();
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
      break;
    }
    const int st = child.kill_now();
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    // The queue file is whole after every kill (or not yet written).
    Saved saved;
    if (std::filesystem::exists(config / "pc-queue.json")) {
      const auto items = read_items_json(testing::read_file(config / "pc-queue.json"));
      ASSERT_TRUE(items) << testing::read_file(config / "pc-queue.json");
      for (const auto& it : *items) {
        EXPECT_FALSE(it.verified && it.status != ItemStatus::Done) << it.name;
        if (!it.upload_id) continue;
        for (const auto& [n, etag] : it.etags) saved.parts.emplace(*it.upload_id, n);
      }
    }
    ASSERT_TRUE(store.wait_until([&] { return store.running_puts() == 0; }, 60s));
    saved.puts = store.puts().size();
    kills.push_back(std::move(saved));
  }
  {
    Child last("run", vars);
    ASSERT_TRUE(store.wait_until([&] { return last.poll().has_value(); }, 240s));
    const int st = *last.poll();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the last run failed (status " << st << ")";
  }
  std::cout << "[ killed " << kills.size() << " times; the queue finished before a kill in " << finished_early
            << " rounds ]\n";
  EXPECT_GE(kills.size(), 10u) << "too few kills landed while work remained";

  // Every file is stored byte for byte.
  for (const auto& f : files) {
    const auto obj = store.object(testing::UploadEnv::key_of(f.filename().string(), std::string(testing::UploadEnv::kDest) + "card/"));
    ASSERT_TRUE(obj) << f;
    EXPECT_EQ(obj->size, std::filesystem::file_size(f)) << f;
    EXPECT_EQ(obj->md5, testing::md5_of_file(f.string())) << f;
  }
  // A part that a kill left saved is never sent again in a later run.
  const auto puts = store.puts();
  for (const auto& k : kills) {
    for (std::size_t i = k.puts; i < puts.size(); ++i) {
      EXPECT_EQ(k.parts.count({puts[i].upload_id(), puts[i].part_number()}), 0u)
          << "part " << puts[i].part_number() << " of " << puts[i].upload_id() << " sent again after it was saved";
    }
  }
  EXPECT_EQ(testing::read_file(config / "pc-queue.json"), "[]");
}

}  // namespace
}  // namespace mavrel::uploader
