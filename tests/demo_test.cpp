// The demo service (build/mavrel-demo-service, behind scripts/demo) and the disk mode of the fake
// object store that keeps its uploads.
#include "support/child_process.h"
#include "support/fake_store.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so that the demo service inherits the test's environment.
extern char** environ;

namespace mavrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every file below `root`, as paths relative to it.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) out.push_back(e.path().lexically_relative(root).generic_string());
  // Sorted so that comparisons do not depend on the order in which the directory is walked.
  std::sort(out.begin(), out.end());
  return out;
}

// A client that sends targets exactly as written, "..", "%2E" and all.
HttpClient raw_client(const FakeStore& store) { return HttpClient(store.base_url()); }

std::string target_of(const std::string& url) { return url.substr(url.find('/', std::string("http://").size())); }

// --- The store in disk mode -----------------------------------------------------------------------

TEST(DemoStore, KeepsObjectsAsFilesAndFindsThemAgainAfterARestart) {
  TempDir dir;
  const auto folder = dir / "store";
  // Keys with spaces and sub-folders; they are stored as files at those same relative paths under
  // objects/.
  const std::string single_key = "acme/Rodaje 1/clip A.mov";
  const std::string joined_key = "acme/Rodaje 1/sub/large.bin";
  // Two parts of different sizes; the joined object must equal part1 + part2 in order.
  const std::string part1(70000, 'x'), part2 = "the tail";
  // Declared outside the block so it can be checked after the store is reopened.
  std::string open_upload;
  {
    // The first store lives only inside this block; its destructor runs before the same folder is
    // opened again.
    FakeStore store(folder);
    auto client = raw_client(store);

    auto put = client.put(target_of(store.object_url(single_key)), "hello", "application/octet-stream");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200);
    // The ETag is the body's md5 in double quotes.
    EXPECT_EQ(put->header("ETag"), "\"" + md5_of("hello") + "\"");
    EXPECT_EQ(read_file(folder / "objects" / single_key), "hello");

    const std::string id = store.create_multipart(joined_key);
    std::vector<CompletePart> parts;
    // Uploads parts 1 and 2 and keeps the ETag each one returned, which the completion needs.
    for (const auto& [n, body] : {std::pair{1u, part1}, std::pair{2u, part2}}) {
      auto r = client.put(target_of(store.part_url(joined_key, id, n)), body, "application/octet-stream");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
      EXPECT_EQ(r->header("ETag"), "\"" + md5_of(body) + "\"");
      parts.push_back({n, r->header("ETag")});
    }
    EXPECT_FALSE(fs::exists(folder / "objects" / joined_key)) << "a part is no object yet";
    // std::nullopt here means the completion reported no error.
    ASSERT_EQ(store.complete_multipart(joined_key, id, parts), std::nullopt);
    EXPECT_EQ(read_file(folder / "objects" / joined_key), part1 + part2);
    EXPECT_EQ(store.object(joined_key)->md5, md5_of(part1 + part2));
    EXPECT_EQ(store.object(joined_key, true)->data, part1 + part2);

    // Aborted: its parts go; left open: they stay until the store ends.
    const std::string aborted = store.create_multipart("acme/aborted.bin");
    ASSERT_EQ(client.put(target_of(store.part_url("acme/aborted.bin", aborted, 1)), "p", "text/plain")->status, 200);
    store.abort_multipart("acme/aborted.bin", aborted);
    open_upload = store.create_multipart("acme/open.bin");
    ASSERT_EQ(client.put(target_of(store.part_url("acme/open.bin", open_upload, 1)), "p", "text/plain")->status, 200);
    // Only the open upload's single part remains, at uploads/<id>/1; the aborted upload's part is
    // already gone.
    EXPECT_EQ(files_under(folder / "uploads"), std::vector<std::string>{open_upload + "/1"});
  }

  // A new store over the same folder must find both objects from their files alone.
  FakeStore again(folder);
  EXPECT_EQ(again.size_of(single_key), 5u);
  EXPECT_EQ(again.object(single_key)->etag, "\"" + md5_of("hello") + "\"");
  EXPECT_EQ(again.object(joined_key)->md5, md5_of(part1 + part2));
  EXPECT_EQ(again.objects().size(), 2u);
  EXPECT_FALSE(again.upload_exists(open_upload));
  EXPECT_TRUE(files_under(folder / "uploads").empty()) << "parts nobody can complete are dropped";
  // After a restart the store does not hand out the old upload's id again.
  EXPECT_NE(again.create_multipart("acme/open.bin"), open_upload);
}

TEST(DemoStore, RefusesKeysThatNameNoFileBelowItsFolder) {
  TempDir dir;
  const auto folder = dir / "store";
  FakeStore store(folder);
  auto client = raw_client(store);
  // Each target either tries to climb out of the folder, through plain, encoded or slash-encoded
  // dots, or names something that is not a plain file: an empty segment, ".", a trailing slash or
  // an encoded NUL.
  for (const std::string target : {"/acme/../../escape", "/acme/%2E%2E/%2E%2E/escape", "/acme%2F..%2F..%2Fescape",
                                   "/../escape", "/acme//escape", "/acme/./escape", "/acme/escape/", "/a%00b"}) {
    SCOPED_TRACE(target);
    // The query parameter makes each request look like a presigned one, so the refusal has to come
    // from the key itself.
    auto r = client.put(target + "?X-Amz-Signature=x", "bytes", "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  EXPECT_TRUE(store.objects().empty());
  // files_under lists files only, so this checks that no file was written anywhere under the
  // temporary folder.
  EXPECT_EQ(files_under(dir.path()), std::vector<std::string>{}) << "nothing written, inside or out";
  EXPECT_FALSE(store.put_object("acme/../escape", "x"));
  EXPECT_EQ(store.object_file("acme/../escape"), std::nullopt);
  // A space inside a segment is allowed and maps directly onto the path below objects/.
  EXPECT_EQ(store.object_file("acme/a b/c"), folder / "objects" / "acme" / "a b" / "c");
}

TEST(DemoStore, ABodyThatFailsLeavesNoFile) {
  TempDir dir;
  const auto folder = dir / "store";
  FakeStore store(folder);
  const std::string key = "acme/x.bin";
  // The version that a failed overwrite must leave in place.
  store.put_object(key, "the first version");
  const std::string body(256 * 1024, 'b');

  // One fault cuts the connection after 1000 bytes; the other refuses the PUT with 503.
  PutFault drop;
  drop.kind = PutFault::Kind::Drop;
  drop.after_bytes = 1000;
  PutFault refused;
  refused.status = 503;
  for (const PutFault& fault : {drop, refused}) {
    store.push_fault(fault);
    auto client = raw_client(store);
    auto r = client.put(target_of(store.object_url(key)), body, "application/octet-stream");
    // A cut connection may produce no reply at all, so the status is checked only when one
    // arrived.
    if (r) {
      EXPECT_EQ(r->status, 503);
    }
  }
  auto client = raw_client(store);
  // A part for an upload id the store never created is refused with 404.
  auto r = client.put(target_of(store.part_url(key, "upl9-unknown", 1)), body, "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  // Waits until no PUT is still being handled, so the file checks below do not race a late write.
  ASSERT_TRUE(store.wait_until([&] { return store.running_puts() == 0; }));
  EXPECT_EQ(read_file(folder / "objects" / key), "the first version");
  // The only file left is the first version: nothing from the failed bodies or the refused part
  // remains, not even a temporary file.
  EXPECT_EQ(files_under(folder), std::vector<std::string>{"objects/" + key});
}

// --- The demo service as a process ------------------------------------------------------------------

// mavrel-demo-service running as a child, as scripts/demo starts it: what it printed until it was
// ready, and the facts picked out of that.
class DemoProcess {
 public:
  // Starts the service with its stdout going into a pipe, then reads the output until the line
  // with its address is complete, and picks the accounts, the store and the URL out of it.
  explicit DemoProcess(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args{MAVREL_DEMO_SERVICE};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    int out[2];
    // O_CLOEXEC keeps the pipe's ends out of the child; the dup2 below gives the child its own
    // copy of the write end as stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + args[0]);
    }
    out_fd_ = out[0];
    // Read until the address line, bounded: a service that never gets ready fails the test.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Stops once the output holds a line beginning with MAVREL_SERVER= and ends with a newline, so
    // that line is whole. When the output is empty, find fails first, so back() is never called on
    // an empty string.
    while (output.find("\nMAVREL_SERVER=") == std::string::npos || output.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_fd_, POLLIN, 0};
      // Gives up when the 60 s run out, or when poll times out or fails; the fields that were not
      // found stay empty.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string first;
      words >> first;
      if (first == "user:") words >> user_email >> user_password;
      if (first == "admin:") words >> admin_email >> admin_password;
      if (first == "store:") store = fs::path(line.substr(line.find(':') + 2));
      // 14 is the length of "MAVREL_SERVER=".
      if (line.starts_with("MAVREL_SERVER=")) url = line.substr(14);
    }
  }
  ~DemoProcess() {
    // A process that is still running is stopped with SIGTERM when the object goes away.
    if (pid_ > 0) stop();
  }

  // Sends the signal, then the exit code (-1 for a death by signal, or when it had to be killed).
  int stop(int signal = SIGTERM) {
    ::kill(pid_, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Checks every 10 ms for up to 30 s, then kills the child and reaps it.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Marks the child as gone so that the destructor does not signal it a second time.
    pid_ = -1;
    ::close(out_fd_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string output;
  std::string url, user_email, user_password, admin_email, admin_password;
  fs::path store;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

// Posts the login body as JSON built from the two strings and returns the reply, or nothing when
// no reply came.
std::optional<HttpClient::Reply> sign_in(const HttpClient& c, const std::string& email, const std::string& password) {
  return c.post("/api/login", R"({"email":")" + email + R"(","password":")" + password + R"("})",
                "application/json");
}

TEST(DemoService, PrintsItsAccountsAndStopsCleanlyRemovingItsTemporaryStore) {
  fs::path store;
  {
    DemoProcess demo;
    ASSERT_TRUE(demo.url.starts_with("http://127.0.0.1:")) << demo.output;
    ASSERT_FALSE(demo.user_password.empty()) << demo.output;
    ASSERT_FALSE(demo.admin_password.empty()) << demo.output;
    EXPECT_NE(demo.user_password, demo.admin_password);
    // Kept past the process's lifetime to check afterwards that its temporary folder was removed.
    store = demo.store;
    EXPECT_TRUE(fs::is_directory(store)) << demo.output;

    HttpClient c(demo.url);
    auto wrong = sign_in(c, demo.user_email, demo.user_password + "x");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    // The user sees its company's folders; the administrator the companies.
    for (const auto& [email, password, expected] :
         {std::tuple{demo.user_email, demo.user_password, "\"path\":\"Rodaje 1/\""},
          std::tuple{demo.admin_email, demo.admin_password, "\"label\":\"Acme Producciones\""}}) {
      auto in = sign_in(c, email, password);
      ASSERT_TRUE(in);
      ASSERT_EQ(in->status, 200) << email;
      const std::string cookie = in->header("Set-Cookie");
      // Sends back only the cookie's name=value, the part before the first ';'.
      auto ls = c.get("/api/ls?path=", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
      ASSERT_TRUE(ls);
      EXPECT_EQ(ls->status, 200);
      EXPECT_NE(ls->body.find(expected), std::string::npos) << ls->body;
    }
    // SIGINT is expected to end the service with exit code 0.
    EXPECT_EQ(demo.stop(SIGINT), 0);  // Ctrl-C
  }
  // Once the service has stopped, its temporary store's parent folder no longer exists.
  EXPECT_FALSE(fs::exists(store.parent_path())) << store;
}

// A card to upload: files of a few sizes, one in a sub-folder, an empty one, and one just over the
// 32 MiB a single PUT takes, which goes up in two parts.
std::vector<fs::path> make_card(const fs::path& card) {
  // 33 MiB + 5 bytes, which is 34603013 bytes, just over the 32 MiB a single PUT takes. The bytes
  // follow a pattern that changes along the file, so parts joined in the wrong order give a
  // different md5.
  std::string big(33 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 10);
  // Covers a non-ASCII name, an empty file and a sub-folder.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"C0001.MP4", std::string(150000, 'v')},
      {"notas del día.txt", "toma 3 buena"},
      {"CLIP/vacío.xml", ""},
      {"CLIP/C0002.MXF", std::move(big)},
  };
  std::vector<fs::path> out;
  for (const auto& [name, bytes] : files) {
    write_file(card / name, bytes);
    out.push_back(card / name);
  }
  return out;
}

TEST(DemoService, TheCommandLineModeUploadsOnceAndThenFindsTheFilesThere) {
  TempDir dir;
  const fs::path card = dir / "Tarjeta A";
  const auto files = make_card(card);
  const fs::path store = dir / "store";

  // The program's own folders point into the test's, as scripts/demo does for the window.
  ChildOptions options;
  // Home, configuration and data folders all point inside the test's temporary folder, so the
  // program keeps nothing outside it between runs.
  options.env = {"HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                 "XDG_DATA_HOME=" + (dir / "data").string(), "PATH=/usr/bin:/bin"};
  options.limit = 240s;
  const auto upload = [&](const DemoProcess& demo) {
    return run_child({MAVREL_BINARY, "--upload", card.string(), "--server", demo.url, "--login", demo.user_email,
                      demo.user_password, "--dest", "Rodaje 1/"},
                     options);
  };
  // Counts occurrences, stepping one character past each match before searching again.
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  {
    DemoProcess demo({"--store", store.string()});
    ASSERT_FALSE(demo.url.empty()) << demo.output;
    const auto first = upload(demo);
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    // One verified line per file, 4 in all.
    EXPECT_EQ(count(first.out, "\nOK verificado\t"), files.size()) << first.out;
    EXPECT_NE(first.out.find("\n4 subidos, 0 ya existían, 0 errores"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Rodaje 1/Tarjeta A/CLIP/C0002.MXF"), std::string::npos) << first.out;
    for (const auto& f : files) {
      // The card's folder name is kept under the destination, for example objects/acme/Rodaje
      // 1/Tarjeta A/CLIP/C0002.MXF.
      const fs::path stored = store / "objects" / "acme" / "Rodaje 1" / f.lexically_relative(dir.path());
      ASSERT_TRUE(fs::exists(stored)) << stored;
      EXPECT_EQ(md5_of_file(stored.string()), md5_of_file(f.string())) << stored;
    }

    // A second run over the same card finds each of the 4 files already there and uploads none.
    const auto second = upload(demo);
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(count(second.out, "\nya existía\t"), files.size()) << second.out;
    EXPECT_NE(second.out.find("\n0 subidos, 4 ya existían, 0 errores"), std::string::npos) << second.out;
    EXPECT_EQ(demo.stop(), 0);
  }

  // A new service over the same store lists what the first one kept.
  DemoProcess again({"--store", store.string()});
  // The new service is given only the store folder, so the 4 files it reports as already there
  // come from what the first service left on disk.
  const auto third = upload(again);
  EXPECT_EQ(third.exit_code, 0) << third.out << third.err;
  EXPECT_NE(third.out.find("\n0 subidos, 4 ya existían, 0 errores"), std::string::npos) << third.out;
}

}  // namespace
}  // namespace mavrel::testing
