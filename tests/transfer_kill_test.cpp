// A process killed (SIGKILL) in the middle of a multipart upload, started again: the item comes
// back paused with the parts it had finished, resumes with the missing one only, and the file
// arrives whole. The uploading process is this test binary started again as a child; the fake
// service and object store live in the parent.
#include "api/api_client.h"
#include "support/upload_env.h"
#include "uploader/uploader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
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

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The child: an Uploader over the given configuration folder. "start" queues the file and waits
// to be killed; "resume" restores the queue, resumes paused items and waits for the worker.
TEST(ProcessKill, Child) {
  const std::string mode = env(kMode);
  if (mode.empty()) GTEST_SKIP() << "runs only as the child of ProcessKill.ResumesAfterSigkill";
  std::shared_ptr<Uploader> up;
  std::weak_ptr<Uploader> weak;
  {
    rt::Runtime runtime(4, 4);
    UploaderConfig config;
    config.executor = runtime.executor();
    config.blocking_executor = runtime.blocking_executor();
    auto api = api::ApiClient::create(env(kService), env(kConfig));
    api->set_cookie(env(kCookie));
    up = Uploader::create(api, env(kConfig), config);
    weak = up;
    if (mode == "start") {
      up->set_dest(testing::UploadEnv::kDest);
      up->add_paths({env(kFile)});
      std::this_thread::sleep_for(120s);  // the parent kills us long before
      std::_Exit(3);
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
    const auto items = up->snapshot().items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].status, ItemStatus::Done) << items[0].error.value_or("");
    // The worker's task lets go of the Uploader after its last request; then the run time goes.
    up.reset();
    api.reset();
    for (int i = 0; i < 2400 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  }
}

class Child {
 public:
  Child(const std::string& mode, const std::vector<std::pair<const char*, std::string>>& vars) {
    // Everything the child needs is prepared before fork: only exec follows it.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.push_back(std::string(kMode) + "=" + mode);
    for (const auto& [k, v] : vars) envs.push_back(std::string(k) + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=ProcessKill.Child";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      execve(exe.c_str(), argv, envp.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The wait status once the child has ended, or nothing when it is still running.
  std::optional<int> poll() {
    if (reaped_) return status_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = st;
      return st;
    }
    return std::nullopt;
  }
  int kill_now() {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    status_ = st;
    return st;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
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

}  // namespace
}  // namespace mavrel::uploader
