// A change of accounts killed (SIGKILL) after each file it writes, then the program started again
// by either account, in either order: each account finds its own queue and destination and
// nothing else, and nothing of one account's reaches the service under the other's session. The
// process that changes accounts is this test binary started again as a child; its every rename
// (each file of ours is written beside its place and renamed into it) is counted, and the child
// kills itself just after the one it was given. The fake service and object store live in the
// parent.
#include "api/api_client.h"
#include "app/wiring.h"
#include "rt/runtime.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/fake_store.h"
#include "support/service_wiring.h"
#include "support/temp_dir.h"
#include "support/text_checks.h"
#include "uploader/account.h"
#include "uploader/settings.h"
#include "uploader/uploader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Renames still allowed before the process kills itself, just after the last of them; none counted
// while 0 (the parent, and the child until its change of accounts begins).
std::atomic<int> renames_left{0};

}  // namespace

// Every rename of this process, ours and the libraries', comes here.
extern "C" int rename(const char* from, const char* to) noexcept {
  const long done = ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
  if (done == 0 && renames_left.load() > 0 && renames_left.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
  return static_cast<int>(done);
}

namespace mavrel::uploader {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kMode = "MAVREL_ACCOUNT_CHILD";
constexpr const char* kService = "MAVREL_CHILD_SERVICE";
constexpr const char* kConfig = "MAVREL_CHILD_CONFIG";
constexpr const char* kCookie = "MAVREL_CHILD_COOKIE";
constexpr const char* kEmail = "MAVREL_CHILD_EMAIL";
constexpr const char* kRenames = "MAVREL_CHILD_RENAMES";

std::string env(const char* name) { return testing::env_or_empty(name); }

// The child: the program started with the session of the account given, which signs in (the
// change of accounts), killed just after the rename it was given.
TEST(AccountKillChild, Run) {
  if (env(kMode).empty()) GTEST_SKIP() << "runs only as the child of the AccountKill tests";
  rt::Runtime runtime(2, 4);
  auto backend = app::make_backend(env(kService), env(kConfig), runtime, UploaderConfig{}, env(kCookie));
  renames_left = std::stoi(env(kRenames));
  const bool changed = runtime.block_on(backend.uploader->account_signed_in(env(kEmail)));
  (void)runtime.block_on(backend.uploader->flush());
  std::fflush(nullptr);
  std::_Exit(changed ? 0 : 4);  // ran to its end
}

struct Account {
  const char* email;
  const char* file;  // the one item of its queue
  const char* dest;  // its destination
};
// An editor of acme, and an administrator, who uploads into acme's folders too.
constexpr Account kEditor{"ana@acme.example", "editor.mov", "Rodaje/"};
constexpr Account kAdmin{"root@mavrel.example", "admin.mov", "acme/Tomas/"};

class AccountKill : public ::testing::Test {
 protected:
  AccountKill() {
    testing::wire_service(service, store);  // the editor, with acme/Rodaje/
    testing::FakeAccount admin;
    admin.email = kAdmin.email;
    admin.password = "raiz";
    admin.user.email = kAdmin.email;
    admin.user.name = "Root";
    service.add_account(admin);
    service.add_folder("acme/Tomas/");
    fs::create_directories(tmp / "card");
    for (const Account& a : {kEditor, kAdmin}) testing::write_file(tmp / "card" / a.file, std::string(1000, a.file[0]));
  }

  // The installation as `owner` left it, with `other`'s queue kept aside: each account has one
  // paused item and a destination of its own.
  void write_installation(const fs::path& config, const Account& owner, const Account& other) {
    fs::create_directories(config);
    auto item = [&](const Account& a) {
      const fs::path file = tmp / "card" / a.file;
      const auto mtime = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(fs::last_write_time(file)));
      Item it = Item::make(file, mtime, 1000, a.dest);
      it.id = std::string("id-") + a.file;
      it.status = ItemStatus::Paused;
      return it;
    };
    std::string queue;
    ASSERT_TRUE(write_items_json({item(owner)}, queue));
    testing::write_file(config / "pc-queue.json", queue);
    testing::write_file(config / "pc-settings.json",
                        write_settings_json(Settings{std::nullopt, owner.email, owner.dest}));
    testing::write_file(config / "pc-account.json", write_account_record_json(owner.email));
    testing::write_file(kept_queue_path(config, other.email),
                        write_kept_queue({other.email, other.dest, {item(other)}}));
  }

  // Starts the child over `config` with `who`'s session, signing `who` in; the wait status.
  int run_child(const fs::path& config, const Account& who, int renames) {
    testing::SelfChild child("AccountKillChild.Run", {{kMode, "1"},
                                                       {kService, service.base_url()},
                                                       {kConfig, config.string()},
                                                       {kCookie, cookie(who)},
                                                       {kEmail, who.email},
                                                       {kRenames, std::to_string(renames)}});
    return child.wait();
  }

  std::string cookie(const Account& a) {
    auto& c = a.email == kEditor.email ? editor_cookie : admin_cookie;
    if (c.empty()) c = service.open_session(a.email);
    return c;
  }

  // The program started over `config` with `who`'s session: who signs in, then goes on with its
  // queue. It must find its own item and destination only, and send nothing of `other`'s.
  void sign_in_and_upload(const fs::path& config, const Account& who, const Account& other) {
    SCOPED_TRACE(std::string("signed in as ") + who.email);
    rt::Runtime runtime(2, 4);
    UploaderConfig cfg;
    cfg.retry_base = 5ms;
    auto backend = app::make_backend(service.base_url(), config, runtime, cfg, cookie(who));
    Uploader& up = *backend.uploader;
    const std::size_t seen = service.requests().size();
    ASSERT_TRUE(runtime.block_on(up.account_signed_in(who.email)));
    const auto snap = up.snapshot();
    std::vector<std::string> names;
    for (const auto& it : snap.items) names.push_back(it.name);
    EXPECT_EQ(names, std::vector<std::string>{who.file});
    EXPECT_EQ(snap.dest_dir, who.dest);
    up.resume_paused();
    ASSERT_TRUE(testing::eventually([&] { return !up.status().running; }, 60s));
    runtime.block_on(up.workers_ended());
    ASSERT_TRUE(runtime.block_on(up.flush()));
    for (const auto& it : up.snapshot().items)
      EXPECT_TRUE(it.status == ItemStatus::Done || it.status == ItemStatus::Skipped) << it.name;
    const auto requests = service.requests();
    for (std::size_t i = seen; i < requests.size(); ++i) {
      const auto& r = requests[i];
      const std::string* sent_with = r.header("Cookie");
      ASSERT_TRUE(sent_with) << r.target();
      EXPECT_EQ(*sent_with, cookie(who)) << r.target();
      // Neither the other's file nor its folder.
      EXPECT_TRUE(testing::lacks_substr(r.target() + r.body, other.file)) << r.target() << " " << r.body;
      const auto params = r.params();
      const auto folder = params.find("path");
      EXPECT_FALSE(folder != params.end() && folder->second == other.dest) << r.target();
    }
    std::weak_ptr<Uploader> engine = backend.uploader;
    backend = {};
    EXPECT_TRUE(testing::eventually([&] { return engine.expired(); }));
  }

  // The change from `from` to `to`, killed after each of its renames in turn (until one runs to
  // its end), then each account signing in first.
  void kill_at_every_write(const Account& from, const Account& to) {
    const fs::path start = tmp / "start";
    fs::remove_all(start);
    write_installation(start, from, to);
    for (int renames = 1;; ++renames) {
      SCOPED_TRACE("killed after rename " + std::to_string(renames));
      const fs::path killed = tmp / "killed";
      fs::remove_all(killed);
      fs::copy(start, killed, fs::copy_options::recursive);
      const int status = run_child(killed, to, renames);
      const bool ended = WIFEXITED(status);
      if (ended) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the change ran to its end, and failed";
      } else {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      }
      for (const auto& [first, second] : {std::pair{from, to}, std::pair{to, from}}) {
        const fs::path config = tmp / "again";
        fs::remove_all(config);
        fs::copy(killed, config, fs::copy_options::recursive);
        sign_in_and_upload(config, first, second);
        sign_in_and_upload(config, second, first);
      }
      if (ended) {
        EXPECT_GE(renames, 4) << "the change writes the kept queue, the queue, the destination and the owner";
        return;
      }
    }
  }

  testing::TempDir tmp{"mavrel-account-kill"};
  testing::FakeStore store;
  testing::FakeService service;
  std::string editor_cookie, admin_cookie;
};

TEST_F(AccountKill, TheAdministratorSigningInAfterTheEditor) { kill_at_every_write(kEditor, kAdmin); }

// The editor's next sign-in, which a kill cut short before the owner was recorded, once handed the
// editor's queue to the administrator's next run.
TEST_F(AccountKill, TheEditorSigningInAgainAfterTheAdministrator) { kill_at_every_write(kAdmin, kEditor); }

}  // namespace
}  // namespace mavrel::uploader
