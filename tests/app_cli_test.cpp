// The command-line upload mode, run as the real executable in a child process, against the fake
// service and the fake object store on loopback, with its own home and configuration folders.
#include "support/cli_child.h"
#include "support/fake_service.h"
#include "support/fake_store.h"
#include "support/http_server.h"
#include "support/json.h"
#include "support/relay.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/service_wiring.h"
#include "support/text_checks.h"
#include "uploader/item.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using mavrel::testing::ChildOptions;
using mavrel::testing::ChildResult;
using mavrel::testing::FakeService;
using mavrel::testing::FakeStore;
using mavrel::testing::TempDir;
using mavrel::testing::ends_with;
using mavrel::testing::has_substr;
using mavrel::testing::lacks_substr;
using mavrel::testing::lines_of;
using mavrel::testing::read_file;
using mavrel::testing::starts_with;
using mavrel::testing::write_file;
using json = mavrel::testing::Json;
namespace fs = std::filesystem;

// Standard error without the progress line, which a run that lasts over half a second (a loaded
// machine) draws between the queue's line and the report: each drawing from its carriage return up
// to the line feed that ends them.
std::string without_progress(const std::string& err) {
  std::string kept;
  for (std::size_t at = 0; at < err.size();) {
    if (err[at] == '\r') {
      at = std::min(err.find('\n', at), err.size());
    } else {
      kept += err[at++];
    }
  }
  return kept;
}

constexpr const char* kEmail = "ana@acme.example";  // the account that wire_service makes
constexpr const char* kPassword = "secreto";

class Cli : public ::testing::Test {
 protected:
  Cli() {
    // A company user (acme, no bucket) with the remote folder Rodaje/, and the store behind it.
    mavrel::testing::wire_service(service, store);
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "work");
  }

  fs::path config() const { return tmp / "xdg-config" / "Mavrel"; }

  ChildOptions options() const { return mavrel::testing::cli_options(tmp.path()); }

  ChildResult run(std::vector<std::string> args, const ChildOptions& o) {
    return mavrel::testing::run_cli(std::move(args), o);
  }
  ChildResult run(std::vector<std::string> args) { return run(std::move(args), options()); }

  // Options of a run that uploads a.mov (100,000 bytes, written now) to a store that stops reading
  // it after 1,000 bytes, leaving the connection open, until `release` holds of standard error as
  // it stands.
  ChildOptions holding_upload(std::function<bool(const std::string& err)> release) {
    write_file(tmp / "work" / "a.mov", std::string(100000, 'a'));
    mavrel::testing::PutFault hold;
    hold.kind = mavrel::testing::PutFault::Kind::Hold;
    hold.after_bytes = 1000;
    store.push_fault(hold);
    auto o = options();
    o.on_stderr = [this, release = std::move(release)](const std::string& err) {
      if (release(err)) store.release_holds(true);
    };
    return o;
  }

  // Arguments that sign in against the fake service.
  std::vector<std::string> signed_in(std::vector<std::string> args) {
    for (const auto& a : {"--login", kEmail, kPassword, "--server"}) args.emplace_back(a);
    args.push_back(service.base_url());
    return args;
  }

  TempDir tmp{"mavrel-cli"};
  FakeStore store;
  FakeService service;
};

TEST_F(Cli, ArgumentThatIsNotUtf8EndsStartUp) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--upload", "clip\xff.mov"},
                                               std::vector<std::string>{"\xfe"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_TRUE(has_substr(r.err, "not valid UTF-8"));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(Cli, SignInFailuresEndWithCode2BeforeAnythingIsQueued) {
  write_file(tmp / "work" / "a.mov", "abc");
  mavrel::testing::RawSocket refused(false);
  const std::string url = service.base_url();
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error, or its beginning when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {{"--upload", "a.mov", "--dest", "x", "--server", url, "--login"}, "--login email pass\n"},
      {{"--upload", "a.mov", "--dest", "x", "--server", url, "--login", kEmail}, "--login email pass\n"},
      {{"--upload", "a.mov", "--dest", "x", "--server", url, "--login", kEmail, "SECRETO"},
       "Login: Servidor: 401 Email o contraseña incorrectos\n"},
      // The address is used exactly as given: with a blank it is another account.
      {{"--upload", "a.mov", "--dest", "x", "--server", url, "--login", " ana@acme.example", kPassword},
       "Login: Servidor: 401 Email o contraseña incorrectos\n"},
      // No stored session and no --login: the service refuses the session check.
      {{"--upload", "a.mov", "--dest", "x", "--server", url}, "Sesión: Sesión caducada. Vuelve a entrar.\n"},
      {{"--upload", "a.mov", "--dest", "x", "--server", refused.url("")}, "Sesión: Sin conexión con el servidor (",
       true},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 2) << shown;
    if (c.prefix) {
      EXPECT_TRUE(starts_with(r.err, c.err)) << shown;
      EXPECT_TRUE(ends_with(r.err, ")\n")) << shown;
    } else {
      EXPECT_EQ(r.err, c.err) << shown;
    }
    EXPECT_EQ(r.out, "") << shown;
    // --dest was not applied and nothing was queued.
    EXPECT_FALSE(fs::exists(config() / "pc-settings.json")) << shown;
    EXPECT_FALSE(fs::exists(config() / "pc-queue.json")) << shown;
  }
  EXPECT_TRUE(service.requests_to("/api/upload/init").empty());
  EXPECT_TRUE(store.puts().empty());
}

TEST_F(Cli, UploadsAFolderTreeAndReportsOnStandardOutputOnly) {
  write_file(tmp / "card" / "Tarjeta" / "A001.mov", "1");
  write_file(tmp / "card" / "Tarjeta" / "sub" / "B002.mov", "22");
  write_file(tmp / "card" / "Tarjeta" / ".hidden" / "C.mov", "333");
  const std::string tree = (tmp / "card" / "Tarjeta").string();
  service.add_folder("acme/Rodaje 1/Tarjeta/sub/");

  auto r = run(signed_in({"--upload", tree, "--dest", "/Rodaje 1//"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(starts_with(r.err, "2 archivos en cola → Rodaje 1/\n"));
  EXPECT_TRUE(ends_with(r.err, "\n"));

  auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  // The title and the time in UTC, every digit of it shown as 0.
  std::string title = out[0];
  for (char& ch : title)
    if (ch >= '0' && ch <= '9') ch = '0';
  EXPECT_EQ(title, "Mavrel — informe de subida 0000-00-00T00:00:00Z") << out[0];
  EXPECT_EQ(out[1], "Destino: Rodaje 1/");
  EXPECT_EQ(out[2], "");
  std::vector<std::string> items(out.begin() + 3, out.begin() + 5);
  std::sort(items.begin(), items.end());  // the walk lists entries in the file system's order
  EXPECT_EQ(items, (std::vector<std::string>{"OK verificado\t1\tRodaje 1/Tarjeta/A001.mov",
                                             "OK verificado\t2\tRodaje 1/Tarjeta/sub/B002.mov"}));
  EXPECT_EQ(out[5], "");
  EXPECT_EQ(out[6], "2 subidos, 0 ya existían, 0 errores, 3 bytes");
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\r'), std::string::npos);

  ASSERT_TRUE(store.object("acme/Rodaje 1/Tarjeta/A001.mov").has_value());
  EXPECT_EQ(store.object("acme/Rodaje 1/Tarjeta/A001.mov")->md5, mavrel::testing::md5_of("1"));
  ASSERT_TRUE(store.object("acme/Rodaje 1/Tarjeta/sub/B002.mov").has_value());
  EXPECT_EQ(store.object("acme/Rodaje 1/Tarjeta/sub/B002.mov")->md5, mavrel::testing::md5_of("22"));
  EXPECT_EQ(store.objects().size(), 2u);

  // The destination was saved; the sign-in of this mode does not store the address.
  EXPECT_EQ(read_file(config() / "pc-settings.json"),
            "{\n  \"server\": null,\n  \"email\": null,\n  \"dest_dir\": \"Rodaje 1/\"\n}");

  // A second run reuses the stored session and destination, and finds both files there.
  r = run({"--server", service.base_url(), "--upload", tree});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(starts_with(r.err, "2 archivos en cola → Rodaje 1/\n"));
  out = lines_of(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_TRUE(starts_with(out[3], "ya existía\t"));
  EXPECT_TRUE(starts_with(out[4], "ya existía\t"));
  EXPECT_EQ(out[6], "0 subidos, 2 ya existían, 0 errores, 0 bytes");
  EXPECT_EQ(store.puts().size(), 2u);
}

// A service reached through an address that redirects it elsewhere (an old host, another port):
// the run signs in and uploads through it, the next run through the same address goes on with the
// stored session, and the front that redirects never sees the session.
TEST_F(Cli, AServiceBehindARedirectWorksAndKeepsItsSessionForTheSameAddress) {
  mavrel::testing::HttpServer front;
  front.any("/.*", [&](const mavrel::testing::HttpServer::Request& req, mavrel::testing::HttpServer::Response& res) {
    res.set_redirect(service.base_url() + req.target, 307);
  });
  front.start();
  write_file(tmp / "work" / "a.mov", "abc");
  write_file(tmp / "work" / "b.mov", "defg");
  auto r = run({"--upload", "a.mov", "--dest", "Rodaje", "--login", kEmail, kPassword, "--server", front.url("")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_substr(r.out, "OK verificado\t3\tRodaje/a.mov")) << r.out;
  r = run({"--upload", "b.mov", "--server", front.url("")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_substr(r.out, "OK verificado\t4\tRodaje/b.mov")) << r.out;
  EXPECT_TRUE(store.object("acme/Rodaje/b.mov").has_value());
  ASSERT_FALSE(front.seen().empty());
  for (const auto& seen : front.seen()) EXPECT_FALSE(seen.has("Cookie")) << seen.path;
}

// The window is a module beside the executable, which the command-line mode never loads: the
// executable alone uploads, and neither the module nor a desktop library is among what the dynamic
// linker loaded for it. Without the module, the window cannot start (101).
TEST_F(Cli, TheCommandLineModeLoadsNoPartOfTheWindow) {
  const fs::path lone = tmp / "lone";
  fs::create_directories(lone);
  std::error_code linked;
  fs::create_hard_link(MAVREL_BINARY, lone / "mavrel", linked);
  if (linked) fs::copy_file(MAVREL_BINARY, lone / "mavrel");
  ASSERT_FALSE(fs::exists(lone / "mavrel-window.so"));
  write_file(tmp / "card" / "A001.mov", "1");

  ChildOptions o = options();
  o.env.push_back("LD_DEBUG=files");
  o.env.push_back("LD_DEBUG_OUTPUT=" + (tmp / "loaded").string());  // one file per process
  auto r = mavrel::testing::run_child(
      {(lone / "mavrel").string(), "--upload", (tmp / "card" / "A001.mov").string(), "--dest", "Rodaje",
       "--login", kEmail, kPassword, "--server", service.base_url()},
      o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).back(), "1 subidos, 0 ya existían, 0 errores, 1 bytes");
  std::string loaded;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().starts_with("loaded.")) loaded += read_file(e.path());
  EXPECT_TRUE(has_substr(loaded, "libcurl.so"));  // what the linker said is there at all
  for (const char* window_part : {"mavrel-window", "libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libglib-2.0"})
    EXPECT_TRUE(lacks_substr(loaded, window_part));

  r = mavrel::testing::run_child({(lone / "mavrel").string()}, options());
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_TRUE(starts_with(r.err, "error al arrancar Mavrel: " + (lone / "mavrel-window.so").string() + ": "));
  EXPECT_EQ(r.out, "");
}

// A destination of 100,000 files (a listing of about 10 MB): what is there by name and size is
// skipped, the rest goes up.
TEST_F(Cli, UploadsIntoAFolderOfAHundredThousandFiles) {
  const auto name = [](int i) { return "A001C" + std::to_string(1000000 + i) + "_230415_R1AB.mov"; };
  for (int i = 0; i < 100000; ++i) service.add_file("acme/Archivo/" + name(i), 1000 + i % 100, 1681516800 + i);
  write_file(tmp / "card" / name(10), std::string(1010, 'a'));     // there, same size
  write_file(tmp / "card" / name(99999), std::string(5, 'b'));     // there, another size
  write_file(tmp / "card" / "A002C0001_230416_R1AB.mov", "nuevo");  // not there

  auto r = run(signed_in({"--upload", (tmp / "card" / name(10)).string(), (tmp / "card" / name(99999)).string(),
                          (tmp / "card" / "A002C0001_230416_R1AB.mov").string(), "--dest", "Archivo"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 8u) << r.out;
  std::vector<std::string> items(out.begin() + 3, out.begin() + 6);
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"OK verificado\t5\tArchivo/A001C1099999_230415_R1AB.mov",
                                             "OK verificado\t5\tArchivo/A002C0001_230416_R1AB.mov",
                                             "ya existía\t1010\tArchivo/A001C1000010_230415_R1AB.mov"}))
      << r.out;
  EXPECT_EQ(out[7], "2 subidos, 1 ya existían, 0 errores, 10 bytes");
  EXPECT_EQ(service.requests_to("/api/ls").size(), 1u) << "the second item waits for the first one's listing";
  EXPECT_EQ(store.puts().size(), 2u);
}

// A store that stops reading in the middle of a file, leaving its connection open: within 20 s the
// progress line says for how long the server has not answered (after the program's own 15 s).
TEST_F(Cli, TheProgressLineSaysForHowLongTheServerHasNotAnswered) {
  std::string said;
  const auto o = holding_upload([&](const std::string& err) {
    const auto at = err.find(" · sin respuesta del servidor desde hace ");
    if (at == std::string::npos || !said.empty()) return false;
    said = err.substr(err.rfind('\r', at), err.find("        ", at) - err.rfind('\r', at));
    return true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run(signed_in({"--upload", "a.mov"}), o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(said.empty()) << r.err;
  // "\r1 en curso · 0 bytes/s · sin respuesta del servidor desde hace N s ·", the route empty.
  const std::string lead = "\r1 en curso · 0 bytes/s · sin respuesta del servidor desde hace ";
  ASSERT_TRUE(starts_with(said, lead)) << said;
  ASSERT_TRUE(ends_with(said, " s ·")) << said;
  const int seconds = std::stoi(said.substr(lead.size()));
  EXPECT_GE(seconds, 15) << said;
  EXPECT_LE(seconds, 20) << said;
  std::cout << "[ silence  ] said after " << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
            << " s\n";
}

TEST_F(Cli, ProgressLineIsRewrittenOnStandardErrorWhileWorkRemains) {
  // Let the upload finish once the child has shown one progress line.
  const auto o = holding_upload([](const std::string& err) { return err.find(" en curso · ") != std::string::npos; });
  auto r = run(signed_in({"--upload", "a.mov"}), o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string head = "1 archivos en cola → \n";
  ASSERT_TRUE(starts_with(r.err, head));
  ASSERT_TRUE(ends_with(r.err, "\n"));
  const std::string progress = r.err.substr(head.size(), r.err.size() - head.size() - 1);
  // One or more lines, each begun by a carriage return and ended by eight blanks, no line feed.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0], '\r');
  EXPECT_EQ(progress.find('\n'), std::string::npos);
  std::size_t shown = 0;
  for (std::size_t at = 0; at < progress.size(); ++shown) {
    const auto next = std::min(progress.find('\r', at + 1), progress.size());
    const std::string line = progress.substr(at + 1, next - at - 1);
    EXPECT_TRUE(starts_with(line, "1 en curso · "));
    EXPECT_TRUE(has_substr(line, "/s · "));
    EXPECT_TRUE(ends_with(line, "        "));
    at = next;
  }
  EXPECT_GE(shown, 1u);
  EXPECT_EQ(lines_of(r.out).back(), "1 subidos, 0 ya existían, 0 errores, 100.0 KB");
}

// The modification time of a file as the queue keeps it.
double mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

TEST_F(Cli, StoredItemsInErrorGiveCode1AndPausedOnesGoOnOnlyWhenNamedAgain) {
  service.add_folder("acme/Viejo/");
  write_file(tmp / "work" / "err.mov", "abcd");
  write_file(tmp / "work" / "paused.mov", "xy");
  write_file(tmp / "work" / "other.mov", "z");
  auto item = [&](const char* id, const char* name, std::uint64_t size, const char* status) {
    return json{{"id", id},         {"path", (tmp / "work" / name).string()},
                {"name", name},     {"size", size},
                {"mtime", mtime_of(tmp / "work" / name)}, {"dest_dir", "Viejo/"},
                {"status", status}, {"loaded", 0},
                {"error", nullptr}, {"verified", false},
                {"key", nullptr},   {"upload_id", nullptr},
                {"part_size", 0},   {"etags", json::object()}};
  };
  write_file(config() / "pc-queue.json",
             json::array({item("e1", "err.mov", 4, "error"), item("p1", "paused.mov", 2, "paused"),
                          item("p2", "other.mov", 1, "paused")})
                 .dump());

  // The paused file given again for the same destination is not queued a second time but goes
  // on, counted with the queued ones; the paused one not named stays as it is.
  auto r = run(signed_in({"--dest", "Viejo", "--upload", (tmp / "work" / "paused.mov").string()}));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(without_progress(r.err), "1 archivos en cola → Viejo/\n\n");
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 8u) << r.out;
  EXPECT_EQ(out[3], "ERROR Pendiente de reintento\t4\tViejo/err.mov");
  EXPECT_EQ(out[4], "OK verificado\t2\tViejo/paused.mov");
  EXPECT_EQ(out[5], "paused\t1\tViejo/other.mov");
  EXPECT_EQ(out[7], "1 subidos, 0 ya existían, 1 errores, 2 bytes");
  ASSERT_EQ(store.puts().size(), 1u);
  EXPECT_EQ(store.puts()[0].key, "acme/Viejo/paused.mov");
}

// A stored item of a file in `work`, to Rodaje/, as the queue file writes it.
json stored_item(const fs::path& work, const char* id, const char* name, const char* status) {
  const auto path = work / name;
  return json{{"id", id},         {"path", path.string()},
              {"name", name},     {"size", fs::file_size(path)},
              {"mtime", mtime_of(path)}, {"dest_dir", "Rodaje/"},
              {"status", status}, {"loaded", 0},
              {"error", nullptr}, {"verified", false},
              {"key", nullptr},   {"upload_id", nullptr},
              {"part_size", 0},   {"etags", json::object()}};
}

TEST_F(Cli, AFileThatFailedBeforeAndIsUpNowNoLongerCountsAsFailed) {
  // An earlier run left the file in error; this run names it again and it goes up, or is found
  // there already: the run ends as one that has every file up.
  struct Case {
    const char* what;
    bool already_there;
    const char* line;
  };
  const Case cases[] = {
      {"uploaded now", false, "OK verificado\t4\tRodaje/a.mov"},
      {"already at the destination", true, "ya existía\t4\tRodaje/a.mov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config());
    write_file(tmp / "work" / "a.mov", "abcd");
    if (c.already_there) service.add_file("acme/Rodaje/a.mov", 4);
    write_file(config() / "pc-queue.json", json::array({stored_item(tmp / "work", "e1", "a.mov", "error")}).dump());
    auto r = run(signed_in({"--dest", "Rodaje", "--upload", (tmp / "work" / "a.mov").string()}));
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    const auto out = lines_of(r.out);
    ASSERT_EQ(out.size(), 6u) << r.out;
    EXPECT_EQ(out[3], c.line);
    EXPECT_TRUE(ends_with(out[5], ", 0 errores, " + std::string(c.already_there ? "0 bytes" : "4 bytes"))) << out[5];
    EXPECT_EQ(read_file(config() / "pc-queue.json"), "[]");
  }
}

TEST_F(Cli, RepeatedIdsInTheQueueFileNeitherHangTheRunNorLoseAnItem) {
  // A hand-edited (or damaged) queue file gives two items one id.
  for (const char* name : {"a.mov", "b.mov"}) write_file(tmp / "work" / name, std::string(1000, name[0]));
  write_file(config() / "pc-queue.json", json::array({stored_item(tmp / "work", "same", "a.mov", "paused"),
                                                      stored_item(tmp / "work", "same", "b.mov", "paused")})
                                             .dump());
  ChildOptions o = options();
  o.limit = std::chrono::seconds(60);
  auto r = run(signed_in({"--dest", "Rodaje", "--upload", (tmp / "work" / "a.mov").string(),
                          (tmp / "work" / "b.mov").string()}),
               o);
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("OK verificado\t1000\tRodaje/a.mov"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OK verificado\t1000\tRodaje/b.mov"), std::string::npos) << r.out;
  EXPECT_EQ(store.size_of("acme/Rodaje/a.mov"), std::optional<std::uint64_t>(1000));
  EXPECT_EQ(store.size_of("acme/Rodaje/b.mov"), std::optional<std::uint64_t>(1000));
  EXPECT_EQ(read_file(config() / "pc-queue.json"), "[]");
}

TEST_F(Cli, AKillWhileTheCompletionIsAnsweredLeavesTheFileDoneForLaterRuns) {
  // The service completes the multipart upload; the process is killed before the answer arrives.
  // The next run finds the folder's listing behind (the object not there yet), resumes the upload
  // and completes it again, which the service refuses: the object is there all the same.
  write_file(tmp / "work" / "big.mov", std::string(40'000'000, 'b'));
  std::atomic<bool> hold_answer{true};
  std::atomic<bool> stale_listing{false};
  service.set_handler([&](const mavrel::testing::RecordedRequest& q) -> std::optional<mavrel::testing::Reply> {
    mavrel::testing::Reply r;
    if (q.path == "/api/upload/complete" && hold_answer) {
      r.delay = std::chrono::seconds(60);  // done, then answered late
      return r;
    }
    if (q.path == "/api/ls" && stale_listing.exchange(false)) {
      r.status = 200;
      r.body = json{{"path", "Rodaje/"}, {"folders", json::array()}, {"files", json::array()}}.dump();
      return r;
    }
    return std::nullopt;
  });
  const auto args = signed_in({"--upload", "big.mov", "--dest", "Rodaje"});
  ChildOptions o = options();
  o.end_signal = SIGKILL;
  o.end_when = [&] { return service.completed_uploads().size() == 1; };
  std::vector<std::string> killed_args = args;
  killed_args.insert(killed_args.begin(), MAVREL_BINARY);
  const auto killed = mavrel::testing::run_child(killed_args, o);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
  ASSERT_TRUE(store.object("acme/Rodaje/big.mov"));
  hold_answer = false;
  stale_listing = true;

  auto second = run(args);
  EXPECT_EQ(second.exit_code, 0) << second.err << second.out;
  EXPECT_NE(second.out.find("OK\t40000000\tRodaje/big.mov"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("ERROR"), std::string::npos) << second.out;
  EXPECT_GE(service.requests_to("/api/upload/complete").size(), 2u) << "completed again";
  EXPECT_EQ(read_file(config() / "pc-queue.json"), "[]");

  auto third = run(args);
  EXPECT_EQ(third.exit_code, 0) << third.err << third.out;
  EXPECT_NE(third.out.find("ya existía\t40000000\tRodaje/big.mov"), std::string::npos) << third.out;
  EXPECT_EQ(store.object("acme/Rodaje/big.mov")->md5,
            mavrel::testing::md5_of_file((tmp / "work" / "big.mov").string()));
}

TEST_F(Cli, ALostConnectionLeavesTheItemsPausedWithCode1AndTheSameCommandGoesOn) {
  // The service behind a relay, which goes down as the first file is announced.
  mavrel::testing::Relay relay;
  relay.set_target(service.port());
  std::once_flag cut;
  service.set_handler([&](const mavrel::testing::RecordedRequest& q) -> std::optional<mavrel::testing::Reply> {
    if (q.path != "/api/upload/init") return std::nullopt;
    std::call_once(cut, [&] { relay.stop(); });  // an announcement at the same time waits for it
    mavrel::testing::Reply lost;  // never leaves; the service did nothing
    lost.status = 500;
    return lost;
  });
  std::vector<std::string> args = {"--upload"};
  for (const char* name : {"a.mov", "b.mov", "c.mov"}) {
    write_file(tmp / "work" / name, std::string(5000, name[0]));
    args.push_back(name);
  }
  for (const char* a : {"--dest", "Rodaje", "--login", kEmail, kPassword, "--server"}) args.push_back(a);
  args.push_back(relay.url());

  auto first = run(args);
  EXPECT_EQ(first.exit_code, 1) << first.err;
  EXPECT_TRUE(starts_with(first.err, "3 archivos en cola → Rodaje/\n"));
  EXPECT_TRUE(has_substr(first.err, "\nSin conexión con el servidor. "));
  const auto report = lines_of(first.out);
  ASSERT_EQ(report.size(), 8u) << first.out;
  for (std::size_t i = 3; i < 6; ++i) EXPECT_TRUE(starts_with(report[i], "paused\t5000\tRodaje/")) << first.out;
  EXPECT_TRUE(store.puts().empty());
  const auto saved = json::parse(read_file(config() / "pc-queue.json"));
  ASSERT_EQ(saved.size(), 3u);
  for (const auto& it : saved) EXPECT_EQ(it["status"], "paused");

  // Back again: the same command goes on with them.
  service.set_handler(nullptr);
  relay.start();
  auto second = run(args);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(starts_with(second.err, "3 archivos en cola → Rodaje/\n"));
  const auto done = lines_of(second.out);
  ASSERT_EQ(done.size(), 8u) << second.out;
  for (std::size_t i = 3; i < 6; ++i) EXPECT_TRUE(starts_with(done[i], "OK verificado\t5000\tRodaje/")) << second.out;
  EXPECT_EQ(store.puts().size(), 3u);
  for (const char* name : {"a.mov", "b.mov", "c.mov"})
    EXPECT_EQ(store.size_of(std::string("acme/Rodaje/") + name), 5000u) << name;
  EXPECT_EQ(read_file(config() / "pc-queue.json"), "[]");
}

TEST_F(Cli, RunAgainAfterAKillItUploadsTheInterruptedFilesAndSaysWhetherAllArrived) {
  // Killed while both files are on their way; the same command again must upload them, and end
  // with 0 only once both are there.
  write_file(tmp / "work" / "card" / "a.mov", std::string(30'000'000, 'a'));
  write_file(tmp / "work" / "b.mov", std::string(20'000'000, 'b'));
  service.add_folder("acme/Rodaje/card/");
  for (int i = 0; i < 2; ++i) {
    mavrel::testing::PutFault hold;
    hold.kind = mavrel::testing::PutFault::Kind::Hold;
    hold.after_bytes = 1000;
    store.push_fault(hold);
  }
  const std::vector<std::string> args = signed_in({"--upload", "card", "b.mov", "--dest", "Rodaje"});
  ChildOptions o = options();
  o.end_signal = SIGKILL;
  o.limit = std::chrono::seconds(90);
  o.end_when = [&] {
    const auto saved = mavrel::uploader::read_items_json(
        fs::exists(config() / "pc-queue.json") ? read_file(config() / "pc-queue.json") : "");
    return store.held() == 2 && saved && saved->size() == 2;
  };
  std::vector<std::string> killed_args = args;
  killed_args.insert(killed_args.begin(), MAVREL_BINARY);
  const auto killed = mavrel::testing::run_child(killed_args, o);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
  store.release_holds();  // the kill dropped their connections
  ASSERT_TRUE(store.objects().empty());

  auto again = run(args);
  EXPECT_EQ(again.exit_code, 0) << again.err << again.out;
  // (A body that had wholly reached the store before the kill may be there already.)
  EXPECT_TRUE(ends_with(lines_of(again.out).back(), ", 0 errores, 50.0 MB"));
  EXPECT_EQ(again.out.find("paused"), std::string::npos) << again.out;
  for (const auto& [key, file] : {std::pair{"acme/Rodaje/card/a.mov", "card/a.mov"}, std::pair{"acme/Rodaje/b.mov", "b.mov"}}) {
    const auto obj = store.object(key);
    ASSERT_TRUE(obj) << key;
    EXPECT_EQ(obj->md5, mavrel::testing::md5_of_file((tmp / "work" / file).string())) << key;
  }

  // Killed again, and this time the file given has changed when the run comes back.
  write_file(tmp / "work" / "c.mov", std::string(5'000'000, 'c'));
  mavrel::testing::PutFault hold;
  hold.kind = mavrel::testing::PutFault::Kind::Hold;
  hold.after_bytes = 1000;
  store.push_fault(hold);
  const std::vector<std::string> c_args = signed_in({"--upload", "c.mov", "--dest", "Rodaje"});
  std::vector<std::string> c_killed = c_args;
  c_killed.insert(c_killed.begin(), MAVREL_BINARY);
  o.end_when = [&] {
    const auto saved = mavrel::uploader::read_items_json(read_file(config() / "pc-queue.json"));
    return store.held() == 1 && saved && saved->size() == 1;
  };
  const auto c_run = mavrel::testing::run_child(c_killed, o);
  ASSERT_EQ(c_run.signal, SIGKILL) << c_run.exit_code << c_run.err << c_run.out;
  store.release_holds(true);
  write_file(tmp / "work" / "c.mov", "cut");
  auto changed = run(c_args);
  // It goes as it is now, and the run says so.
  EXPECT_EQ(changed.exit_code, 0) << changed.err << changed.out;
  EXPECT_NE(changed.out.find("OK verificado\t3\tRodaje/c.mov"), std::string::npos) << changed.out;
  ASSERT_TRUE(store.object("acme/Rodaje/c.mov"));
  EXPECT_EQ(store.object("acme/Rodaje/c.mov")->size, 3u);
}

TEST_F(Cli, UnreadableQueueFileIsKeptAsideAndTold) {
  // Cut short in the middle of its second item.
  const std::string text = R"([{"id":"e1","path":"/x.mov","name":"x.mov","size":4,"mtime":0.0,"dest_dir":"Viejo/",)"
                           R"("status":"paused","loaded":0,"error":null,"verified":false,"key":null,"upload_id":null,)"
                           R"("part_size":0,"etags":{}},{"id":"e2","pa)";
  write_file(config() / "pc-queue.json", text);
  auto r = run(signed_in({"--upload"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(config()))
    if (e.path().filename().native().starts_with("pc-queue.json.bad-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u) << r.err;
  EXPECT_EQ(read_file(aside[0]), text);
  EXPECT_TRUE(has_substr(r.err, "No se pudo leer la cola guardada: se conserva aparte en " + aside[0].string() +
                                    " y la cola empieza vacía\n"));
  EXPECT_EQ(read_file(config() / "pc-queue.json"), "[]") << "the queue as it stands, saved beside it";
}

TEST_F(Cli, OptionsTakeTheirFirstOccurrenceAndPathsEndAtTheFirstOption) {
  for (const char* name : {"-", "a.mov", "c.mov"}) write_file(tmp / "work" / name, name);
  service.add_folder("acme/--Día--/");
  auto r = run({"--dest", "--Día--", "--upload", "-", "a.mov", "--", "c.mov", "--login", kEmail, kPassword,
                "--server", service.base_url(), "--server", "http://127.0.0.1:9", "--dest", "otro", "--upload",
                "c.mov"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(starts_with(r.err, "2 archivos en cola → --Día--/\n"));
  EXPECT_EQ(store.objects().size(), 2u);
  EXPECT_TRUE(store.object("acme/--Día--/-").has_value());
  EXPECT_TRUE(store.object("acme/--Día--/a.mov").has_value());
}

TEST_F(Cli, DestinationIsNormalisedOrKept) {
  write_file(config() / "pc-settings.json", R"({"dest_dir":"Guardado/"})");
  struct Case {
    std::vector<std::string> dest_args;
    const char* shown;
  };
  const Case cases[] = {
      {{"--dest"}, "Guardado/"},  // nothing after it: the stored destination stays
      {{"--dest", "/a/b"}, "a/b/"},
      {{"--dest", "///"}, ""},     // slashes alone: the root
      {{"--dest", " x\\ "}, " x\\ /"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = signed_in({"--upload"});
    args.insert(args.end(), c.dest_args.begin(), c.dest_args.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "0 archivos en cola → " + std::string(c.shown) + "\n\n");
    EXPECT_TRUE(has_substr(r.out, "\nDestino: " + std::string(*c.shown ? c.shown : "/") + "\n"));
  }
  EXPECT_TRUE(has_substr(read_file(config() / "pc-settings.json"), "\"dest_dir\": \" x\\\\ /\""));
}

TEST_F(Cli, WithoutStandardOutputTheReportIsDropped) {
  auto o = options();
  o.close_stdout = true;
  auto r = run(signed_in({"--upload"}), o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "0 archivos en cola → \n\n");
}

TEST_F(Cli, AStreamThatCannotBeWrittenEndsTheProcess) {
  auto o = options();
  o.stdout_path = "/dev/full";  // every write fails: no space left
  auto r = run(signed_in({"--upload"}), o);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_TRUE(starts_with(r.err, "0 archivos en cola → \n\n"));
  EXPECT_TRUE(has_substr(r.err, "failed writing to stdout"));
}

TEST_F(Cli, EndsOnlyOnceTheServiceHeardTheEndAndTheQueueIsSaved) {
  write_file(tmp / "work" / "a.mov", "abc");
  mavrel::testing::Reply slow;
  slow.delay = std::chrono::milliseconds(700);  // the service is slow to answer the end of the run
  service.push_reply("/api/upload/done", slow);
  auto r = run(signed_in({"--upload", "a.mov", "--dest", "Rodaje"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(service.done_count(), 1);
  EXPECT_EQ(read_file(config() / "pc-queue.json"), "[]") << "the worker's last save is on disk";
}

TEST_F(Cli, ASecondProcessOnTheSameQueueEndsAtOnceAndChangesNothing) {
  // Two real processes over one configuration folder: while the first uploads, a second
  // command-line run and a window both end before touching any file, each with its message.
  write_file(tmp / "work" / "a.mov", std::string(100000, 'a'));
  write_file(tmp / "work" / "b.mov", "b");
  mavrel::testing::PutFault hold;
  hold.kind = mavrel::testing::PutFault::Kind::Hold;
  hold.after_bytes = 1000;
  store.push_fault(hold);
  mavrel::testing::ChildResult first;
  std::thread first_run([&] { first = run(signed_in({"--upload", "a.mov", "--dest", "Rodaje"})); });
  // Once the first one's PUT is held and its save of the queue is on disk, nothing of it changes
  // the folder until the PUT goes on.
  ASSERT_TRUE(store.wait_until(
      [&] {
        const auto saved = mavrel::uploader::read_items_json(
            fs::exists(config() / "pc-queue.json") ? read_file(config() / "pc-queue.json") : "");
        return store.held() == 1 && saved && saved->size() == 1 &&
               mavrel::testing::temporary_files(config()).empty();
      },
      std::chrono::seconds(60)));
  const std::string queue = read_file(config() / "pc-queue.json");
  const std::string settings = read_file(config() / "pc-settings.json");
  const auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(config())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto names = files();
  const auto requests = service.requests().size();

  auto second = run(signed_in({"--upload", "b.mov", "--dest", "Otro"}));
  EXPECT_EQ(second.exit_code, 3);
  EXPECT_EQ(second.err, "Otro proceso de Mavrel está usando la cola de subida de " + config().string() +
                            ": ciérralo e inténtalo de nuevo\n");
  EXPECT_EQ(second.out, "");

  auto window = run({"--server", service.base_url()});  // no display is needed to refuse
  EXPECT_EQ(window.exit_code, 101);
  EXPECT_TRUE(starts_with(window.err, "error al arrancar Mavrel: Otro proceso de Mavrel está usando la cola"));

  EXPECT_EQ(read_file(config() / "pc-queue.json"), queue);
  EXPECT_EQ(read_file(config() / "pc-settings.json"), settings);
  EXPECT_EQ(files(), names);
  EXPECT_EQ(service.requests().size(), requests) << "the second process sent nothing";

  store.release_holds(true);
  first_run.join();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(lines_of(first.out).back(), "1 subidos, 0 ya existían, 0 errores, 100.0 KB");

  // Once the first has ended the queue is free again.
  auto third = run(signed_in({"--upload", "b.mov", "--dest", "Rodaje"}));
  EXPECT_EQ(third.exit_code, 0) << third.err;
}

// Holds the PUT of the file whose name holds `name` once 1000 bytes of it arrived.
void hold_put_of(FakeStore& store, const std::string& name) {
  mavrel::testing::PutFault hold;
  hold.kind = mavrel::testing::PutFault::Kind::Hold;
  hold.after_bytes = 1000;
  hold.match = [name](const mavrel::testing::StoreRequest& r) { return r.key.find(name) != std::string::npos; };
  store.push_fault(hold);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(Cli, ADiskThatFillsUpIsToldOnceAndTheRunDoesNotEndWith0) {
  mavrel::testing::SmallDisk disk(tmp / "xdg-config");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here (root only)";
  write_file(tmp / "work" / "a.mov", std::string(100000, 'a'));
  hold_put_of(store, "a.mov");
  ChildResult r;
  std::thread running([&] { r = run(signed_in({"--upload", "a.mov", "--dest", "Rodaje"})); });
  ASSERT_TRUE(store.wait_until([&] { return store.held() == 1; }, std::chrono::seconds(60)));
  disk.fill();  // the item's end cannot be saved
  store.release_holds(true);
  running.join();

  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_EQ(count_of(r.err, "No se pudo guardar la cola de subida: no queda espacio en el disco"), 1u) << r.err;
  EXPECT_EQ(lines_of(r.out).back(), "1 subidos, 0 ya existían, 0 errores, 100.0 KB");

  // With room again the next run saves its queue and ends with 0.
  disk.free_space();
  auto again = run(signed_in({"--upload"}));
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err.find("No se pudo guardar"), std::string::npos) << again.err;
}

TEST_F(Cli, AConfigurationFolderThatCannotBeWrittenIsSaidAndTheQueueIsStillLocked) {
  enum class Kind { FileInItsPlace, ReadOnly, ReadOnlyWithItsLockFile };
  struct Case {
    const char* name;
    Kind kind;
  };
  for (const Case c : {Case{"file", Kind::FileInItsPlace}, Case{"ro", Kind::ReadOnly},
                       Case{"ro-locked", Kind::ReadOnlyWithItsLockFile}}) {
    SCOPED_TRACE(c.name);
    TempDir root{"mavrel-cli-ro"};
    fs::create_directories(root / "home");
    fs::create_directories(root / "work");
    fs::create_directories(root / "run");
    const fs::path folder = root / "xdg-config" / "Mavrel";
    std::optional<mavrel::testing::SmallDisk> disk;
    if (c.kind == Kind::FileInItsPlace) {
      write_file(folder, "");
    } else {
      disk.emplace(folder);
      if (!disk->mounted) GTEST_SKIP() << "no tmpfs can be mounted here (root only)";
      // A folder used before it became read-only keeps its lock file, which still takes a lock.
      if (c.kind == Kind::ReadOnlyWithItsLockFile) write_file(folder / "pc-queue.lock", "");
      ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
    // A name of its own: the store keeps what the case before uploaded.
    const std::string a = std::string(c.name) + ".mov";
    write_file(root / "work" / a, std::string(100000, 'a'));
    write_file(root / "work" / "b.mov", "b");
    const ChildOptions without_runtime = mavrel::testing::cli_options(root.path());
    ChildOptions with_runtime = without_runtime;
    with_runtime.env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    hold_put_of(store, a);

    ChildResult first;
    const ChildOptions& first_env = c.kind == Kind::ReadOnlyWithItsLockFile ? without_runtime : with_runtime;
    std::thread running([&] { first = run(signed_in({"--upload", a, "--dest", "Rodaje"}), first_env); });
    const bool held = store.wait_until([&] { return store.held() == 1; }, std::chrono::seconds(60));
    if (!held) {
      store.release_holds();
      running.join();
      FAIL() << "the upload was never held: " << first.err;
    }

    // A second process is refused, through the lock in the run-time folder (or the folder's own).
    const std::string in_use = "Otro proceso de Mavrel está usando la cola de subida de " + folder.string() +
                               ": ciérralo e inténtalo de nuevo\n";
    auto second = run(signed_in({"--upload", "b.mov"}), with_runtime);
    EXPECT_EQ(second.exit_code, 3);
    EXPECT_EQ(second.err, in_use);
    // Without a run-time folder no lock can be taken at all, unless the folder's lock file is
    // there: both modes refuse to start.
    const std::string refused = c.kind == Kind::ReadOnlyWithItsLockFile
                                    ? in_use
                                    : "No se puede bloquear la cola de subida de " + folder.string() +
                                          ": no se puede escribir allí y no hay carpeta de ejecución "
                                          "(XDG_RUNTIME_DIR) donde bloquearla, así que otro proceso de Mavrel "
                                          "podría usarla a la vez\n";
    auto unlocked = run(signed_in({"--upload", "b.mov"}), without_runtime);
    EXPECT_EQ(unlocked.exit_code, 3);
    EXPECT_EQ(unlocked.err, refused);
    auto window = run({"--server", service.base_url()}, without_runtime);
    EXPECT_EQ(window.exit_code, 101);
    EXPECT_EQ(window.err, "error al arrancar Mavrel: " + refused);

    store.release_holds();
    running.join();
    // The run is said at start to keep nothing, uploads all the same, and does not end with 0.
    EXPECT_TRUE(starts_with(first.err, "Mavrel: no se puede escribir en la carpeta de configuración " +
                                           folder.string() + " ("));
    EXPECT_TRUE(has_substr(first.err, "): la sesión, el destino y la cola de subida no se guardarán\n1 archivos en cola"));
    EXPECT_EQ(lines_of(first.out).back(), "1 subidos, 0 ya existían, 0 errores, 100.0 KB");
    EXPECT_EQ(first.exit_code, 4) << first.err;
  }
}

TEST_F(Cli, ASignalEndsTheRunOnceTheQueueAsItStandsIsSaved) {
  // a ends while b is held; the signal comes the moment the progress line shows one left.
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string a = "a" + std::to_string(sig) + ".mov", b = "b" + std::to_string(sig) + ".mov";
    write_file(tmp / "work" / a, "abc");
    write_file(tmp / "work" / b, std::string(100000, 'b'));
    hold_put_of(store, b);
    ChildOptions o = options();
    bool one_left = false;
    o.on_stderr = [&](const std::string& err) { one_left = err.find("\r1 en curso") != std::string::npos; };
    o.end_when = [&] { return one_left; };
    o.end_signal = sig;
    auto args = signed_in({"--upload", a, b, "--dest", "Rodaje"});
    args.insert(args.begin(), MAVREL_BINARY);
    const auto r = mavrel::testing::run_child(args, o);
    EXPECT_EQ(r.signal, sig) << r.exit_code << ": " << r.err;
    const auto saved = mavrel::uploader::read_items_json(read_file(config() / "pc-queue.json"));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u) << "a's end is on disk";
    EXPECT_EQ((*saved)[0].name, b);
    store.release_holds();
    fs::remove(config() / "pc-queue.json");
  }
}

}  // namespace

// Each path given by name that adds nothing is named on standard error with the reason, one line
// each, before the count.
TEST_F(Cli, PathsLeftOutAreNamedWithTheReason) {
  write_file(tmp / "work" / "a.mov", "abc");
  write_file(tmp / "work" / ".oculto.mov", "x");
  ASSERT_EQ(::mkfifo((tmp / "work" / "tubo").c_str(), 0600), 0);
  fs::create_symlink(tmp / "work" / "nada", tmp / "work" / "roto");
  auto r = run(signed_in({"--upload", "a.mov", "tubo", "/dev/zero", "roto", ".oculto.mov", "falta\n.mov", "--dest",
                          "Rodaje"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto err = lines_of(r.err);
  ASSERT_GE(err.size(), 6u) << r.err;
  EXPECT_EQ(std::vector<std::string>(err.begin(), err.begin() + 6),
            (std::vector<std::string>{"Se omite tubo: es una tubería, no un archivo",
                                      "Se omite /dev/zero: es un dispositivo, no un archivo",
                                      "Se omite roto: enlace roto",
                                      "Se omite .oculto.mov: nombre oculto o de sistema, que no se sube",
                                      "Se omite falta\\n.mov: no existe",
                                      "1 archivos en cola → Rodaje/"}));
  EXPECT_EQ(store.puts().size(), 1u);
}
