// The program's own files when they are not files: a pipe (FIFO) or a link to /dev/zero in place of
// pc-queue.json, pc-settings.json, pc-account.json or pc-session.json. The real executable, in a
// child process, starts with the defaults instead (no hang, no memory without bound): the
// command-line mode uploads and ends, and the window opens and its page reaches the service.
#include "support/child_process.h"
#include "support/display.h"
#include "support/fake_service.h"
#include "support/fake_store.h"
#include "support/page_backend.h"
#include "support/temp_dir.h"
#include "support/service_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using mavrel::testing::ChildOptions;
using mavrel::testing::ChildResult;
using mavrel::testing::TempDir;
using mavrel::testing::write_file;
namespace fs = std::filesystem;

// Far below what reading /dev/zero without a bound reaches in a moment, and far above what runs
// of the same program differ by.
constexpr long kMemorySlackKiB = 64 * 1024;

enum class Odd { None, Pipe, Zero };

class OwnFiles : public ::testing::Test {
 protected:
  OwnFiles() {
    mavrel::testing::wire_service(service, store);  // ana@acme.example, "secreto"; acme/Rodaje/
    fs::create_directories(tmp / "work");
  }

  // A fresh home for one run, with the given files of the configuration folder made odd.
  fs::path fresh_home(const std::string& name, Odd odd, const std::vector<std::string>& files) {
    const fs::path home = tmp / name;
    const fs::path config = home / "config" / "Mavrel";
    fs::create_directories(config);
    for (const auto& f : files) {
      const fs::path p = config / f;
      if (odd == Odd::Pipe) {
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
      } else if (odd == Odd::Zero) {
        fs::create_symlink("/dev/zero", p);
      }
    }
    return home;
  }

  std::vector<std::string> env_of(const fs::path& home) const {
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CACHE_HOME=" + (home / "cache").string(), "PATH=/usr/bin:/bin",
                                    "NO_AT_BRIDGE=1"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "DISPLAY", "XAUTHORITY",
                             "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                             "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
  }

  // Uploads a file of its own (the store keeps what earlier runs uploaded).
  ChildResult cli(const fs::path& home, const std::string& file) {
    write_file(tmp / "work" / file, "abc");
    ChildOptions o;
    o.env = env_of(home);
    o.cwd = tmp / "work";
    o.limit = std::chrono::seconds(60);
    return mavrel::testing::run_child({MAVREL_BINARY, "--upload", file, "--dest", "Rodaje", "--login",
                                       "ana@acme.example", "secreto", "--server", service.base_url()},
                                      o);
  }

  // Opens the window on a stored session and ends it once its page has asked the service who is
  // signed in: start-up, settings included, is over by then.
  ChildResult window(const fs::path& home) {
    const std::string own = std::getenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    mavrel::testing::store_session(service.base_url(), home / "config" / "Mavrel",
                                   service.open_session("ana@acme.example"));
    ::setenv("XDG_DATA_HOME", own.c_str(), 1);

    const auto asked_before = service.requests_to("/api/me").size();
    ChildOptions o;
    o.env = env_of(home);
    o.env.push_back("MAVREL_SERVER=" + service.base_url());
    o.cwd = tmp / "work";
    o.limit = std::chrono::seconds(90);
    o.end_when = [&] { return service.requests_to("/api/me").size() > asked_before; };
    return mavrel::testing::run_child({MAVREL_BINARY}, o);
  }

  TempDir tmp{"mavrel-own-files"};
  mavrel::testing::FakeStore store;
  mavrel::testing::FakeService service;
};

TEST_F(OwnFiles, TheCommandLineModeStartsWithTheDefaults) {
  const std::vector<std::string> files = {"pc-queue.json", "pc-settings.json", "pc-account.json", "pc-session.json"};
  const ChildResult plain = cli(fresh_home("plain", Odd::None, {}), "plain.mov");
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  for (const Odd odd : {Odd::Pipe, Odd::Zero}) {
    const char* what = odd == Odd::Pipe ? "pipes" : "links to /dev/zero";
    SCOPED_TRACE(what);
    const fs::path home = fresh_home(what, odd, files);
    const std::string file = odd == Odd::Pipe ? "pipe.mov" : "zero.mov";
    const ChildResult r = cli(home, file);
    EXPECT_FALSE(r.killed_at_limit) << "start-up hung";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The queue file in their place is no queue: it is moved aside, and the user told so.
    EXPECT_THAT(r.err, ::testing::StartsWith("No se pudo leer la cola guardada: se conserva aparte en "));
    EXPECT_THAT(r.err, ::testing::HasSubstr("\n1 archivos en cola → Rodaje/\n"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("\nOK verificado\t3\tRodaje/" + file + "\n"));
#ifndef __SANITIZE_THREAD__  // its shadow memory, four times what the program touches, is no measure
    EXPECT_LE(r.max_rss_kib, plain.max_rss_kib + kMemorySlackKiB);
#endif
    // What the run wrote replaced the odd entries with files of its own.
    const fs::path config = home / "config" / "Mavrel";
    for (const char* written : {"pc-queue.json", "pc-settings.json", "pc-account.json", "pc-session.json"})
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config / written))) << written;
  }
}

TEST_F(OwnFiles, TheWindowStartsWithTheDefaults) {
  MAVREL_SKIP_WITHOUT_DISPLAY();
  const std::vector<std::string> files = {"pc-queue.json", "pc-settings.json", "pc-account.json"};
  const ChildResult plain = window(fresh_home("plain", Odd::None, {}));
  ASSERT_EQ(plain.signal, SIGTERM) << "exit " << plain.exit_code << ": " << plain.err;
  ASSERT_FALSE(plain.killed_at_limit);
  for (const Odd odd : {Odd::Pipe, Odd::Zero}) {
    const char* what = odd == Odd::Pipe ? "pipes" : "links to /dev/zero";
    SCOPED_TRACE(what);
    const ChildResult r = window(fresh_home(what, odd, files));
    EXPECT_FALSE(r.killed_at_limit) << "start-up hung";
    EXPECT_EQ(r.signal, SIGTERM) << "exit " << r.exit_code << ": " << r.err;
#ifndef __SANITIZE_THREAD__  // its shadow memory, four times what the program touches, is no measure
    EXPECT_LE(r.max_rss_kib, plain.max_rss_kib + kMemorySlackKiB);
#endif
  }
}

}  // namespace
