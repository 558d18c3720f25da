// Hostile answers, met by the real executable in command-line mode: a service whose answers never
// end, inflate without end or fill every byte the client reads with records, and a store whose
// answer to a PUT never ends. Each fails (or succeeds) the way its kind of answer does, and the
// program's peak memory stays within 64 MiB of what the same upload takes against honest answers.
#include "support/cli_child.h"
#include "support/fake_service.h"
#include "support/fake_store.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/service_wiring.h"
#include "support/text_checks.h"
#include "uploader/md5.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using mavrel::testing::ChildResult;
using mavrel::testing::Connection;
using mavrel::testing::HttpServer;
using mavrel::testing::ScriptedServer;
using mavrel::testing::TempDir;
using mavrel::testing::has_substr;

constexpr std::size_t kReplyLimit = std::size_t{2} << 20;  // the length of the crowded answers
constexpr long kMemoryMarginKib = 64 * 1024;

enum class Me { Honest, Endless, GzipBomb, Crowded };
enum class Ls { Honest, ManyFolders, ManyFiles };
enum class Put { Honest, Endless };

std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The largest listing that still fits the limit, made of the smallest records: folders written as
// ["",""], or files with names of their own (the engine keeps those in a map too).
std::string crowded_listing(Ls kind) {
  std::string body = kind == Ls::ManyFolders ? R"({"path":"","folders":[)" : R"({"path":"","folders":[],"files":[)";
  const std::string tail = kind == Ls::ManyFolders ? R"(],"files":[]})" : "]}";
  for (std::size_t n = 0;; ++n) {
    const std::string entry = kind == Ls::ManyFolders ? R"(["",""])" : R"([")" + std::to_string(n) + R"(","",0])";
    if (body.size() + 1 + entry.size() + tail.size() > kReplyLimit) break;
    if (n) body += ',';
    body += entry;
  }
  return body + tail;
}

// A service and a store in one: answers what the command-line mode asks, honestly or not.
class HostileService {
 public:
  // The listing is made before the server's thread starts, which then only reads it.
  HostileService(Me me, Ls ls, Put put)
      : me_(me),
        ls_(ls),
        put_(put),
        listing_(ls == Ls::Honest ? std::string() : crowded_listing(ls)),
        server_([this](Connection& c) { serve(c); }) {}
  std::string url() const { return server_.url(""); }

 private:
  void serve(Connection& c) {
    for (;;) {
      const std::string request = c.read_request();
      if (request.empty()) return;
      const std::string line = request.substr(0, request.find("\r\n"));
      const auto sp = line.find(' ');
      std::string target = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
      const std::string path = target.substr(0, target.find('?'));
      if (!answer(c, path, request.substr(request.find("\r\n\r\n") + 4))) return;
    }
  }

  // False when the connection is done with.
  bool answer(Connection& c, const std::string& path, const std::string& body) {
    if (path == "/api/login") return c.write(reply(200, "{}", "Set-Cookie: session=h; Path=/\r\n"));
    if (path == "/api/me") {
      if (me_ == Me::Endless) return endless(c, "HTTP/1.1 200 OK\r\n\r\n", "", std::string(65536, ' '));
      if (me_ == Me::GzipBomb) {
        const auto gz = mavrel::testing::endless_gzip(1 << 20);
        return endless(c, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", gz.head, gz.chunk);
      }
      const std::string user = R"("email":"a@h.example","name":"A","company":{"slug":"h","name":"H"},"bucket":"")";
      if (me_ == Me::Crowded) {
        // A valid user whose one unknown member is an array of as many values as fit.
        std::string body = R"({"x":[0)";
        while (body.size() + 2 + user.size() + 3 <= kReplyLimit) body += ",0";
        return c.write(reply(200, body + "]," + user + "}"));
      }
      return c.write(reply(200, "{" + user + "}"));
    }
    if (path == "/api/ls") return c.write(reply(200, ls_ == Ls::Honest ? R"({"path":"","folders":[],"files":[]})" : listing_));
    if (path == "/api/upload/init")
      return c.write(reply(200, R"({"mode":"single","key":"h/clip.mov","url":")" + url() + R"(/store/clip.mov"})"));
    if (path == "/store/clip.mov") {
      const std::string etag = "ETag: \"" + mavrel::uploader::md5_hex(std::string_view(body)) + "\"\r\n";
      if (put_ == Put::Endless) return endless(c, "HTTP/1.1 200 OK\r\n" + etag + "\r\n", "", std::string(65536, 'x'));
      return c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + etag + "\r\n");
    }
    return c.write(reply(200, "{}"));
  }

  // A reply that goes on until the client hangs up.
  static bool endless(Connection& c, const std::string& head, const std::string& once, const std::string& chunk) {
    if (!c.write(head) || !c.write(once)) return false;
    while (c.write(chunk)) {
    }
    return false;
  }

  Me me_;
  Ls ls_;
  Put put_;
  std::string listing_;
  ScriptedServer server_;
};

class Hostile : public ::testing::Test {
 protected:
  Hostile() {
    fs::create_directories(tmp / "work");
    std::ofstream(tmp / "work" / "clip.mov", std::ios::binary) << std::string(100000, 'c');
  }

  ChildResult upload(const HostileService& service) {
    // Each run starts afresh: no session, settings or queue of an earlier one.
    fs::remove_all(tmp / "xdg-config");
    return mavrel::testing::run_cli(
        {"--upload", "clip.mov", "--login", "a@h.example", "pw", "--server", service.url()},
        mavrel::testing::cli_options(tmp.path()));
  }

  TempDir tmp{"mavrel-hostile"};
};

}  // namespace

TEST_F(Hostile, MemoryStaysBoundedWhateverTheAnswers) {
  const ChildResult honest = upload(HostileService(Me::Honest, Ls::Honest, Put::Honest));
  ASSERT_EQ(honest.exit_code, 0) << honest.err;
  ASSERT_TRUE(has_substr(honest.out, "OK verificado"));

  const std::string too_long = "Sin conexión con el servidor (respuesta de más de 2 MiB)";
  const std::string unreadable = "Respuesta inesperada del servidor";
  struct Case {
    const char* what;
    Me me;
    Ls ls;
    Put put;
    int exit_code;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      // Both are read as they arrive, and refused at the first token that outgrows the reader.
      {"an answer to api/me that never ends", Me::Endless, Ls::Honest, Put::Honest, 2, "Login: " + unreadable},
      {"gzip that inflates without end", Me::GzipBomb, Ls::Honest, Put::Honest, 2, "Login: " + unreadable},
      {"a user with a member of a million values", Me::Crowded, Ls::Honest, Put::Honest, 0, ""},
      {"a listing crowded with folders", Me::Honest, Ls::ManyFolders, Put::Honest, 0, ""},
      {"a listing crowded with files", Me::Honest, Ls::ManyFiles, Put::Honest, 0, ""},
      {"a store answer that never ends", Me::Honest, Ls::Honest, Put::Endless, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildResult r = upload(HostileService(c.me, c.ls, c.put));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(has_substr(r.err, c.err));
    if (c.exit_code == 0) {
      EXPECT_TRUE(has_substr(r.out, "OK verificado"));
    }
// The sanitizers' shadow memory says nothing of the program's own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(r.max_rss_kib - honest.max_rss_kib, kMemoryMarginKib)
        << "peak " << r.max_rss_kib << " KiB against " << honest.max_rss_kib << " KiB";
#endif
    std::cout << "[ memory   ] " << c.what << ": " << r.max_rss_kib << " KiB (honest answers: " << honest.max_rss_kib
              << " KiB)\n";
  }
}

// Signed in to one service, a run that names another server sends it no cookie, and the session
// stays for the service that set it.
TEST_F(Hostile, TheStoredSessionGoesToNoOtherServer) {
  mavrel::testing::FakeStore store;
  mavrel::testing::FakeService service;
  mavrel::testing::wire_service(service, store);
  HttpServer other;
  other.any("/.*", [](const HttpServer::Request&, HttpServer::Response& res) {
    res.status = 401;
    res.set_content("{}", "application/json");
  });
  other.start();
  const auto options = mavrel::testing::cli_options(tmp.path());

  auto r = mavrel::testing::run_cli({"--upload", "--login", "ana@acme.example", "secreto", "--server", service.base_url()},
                                    options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = mavrel::testing::run_cli({"--upload", "clip.mov", "--server", other.url("")}, options);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Sesión: Sesión caducada. Vuelve a entrar.\n");
  ASSERT_FALSE(other.seen().empty());
  for (const auto& seen : other.seen()) EXPECT_FALSE(seen.has("Cookie")) << seen.path;

  // Back at the service, the stored session still signs the run in.
  r = mavrel::testing::run_cli({"--upload", "clip.mov", "--server", service.base_url()}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has_substr(r.out, "OK verificado\t100000\tclip.mov"));
}

// While the sign-in is under way, no process's arguments show the password.
TEST_F(Hostile, ThePasswordLeavesTheProcessArguments) {
  const std::string email = "cmdline-" + std::to_string(::getpid()) + "@h.example";
  const std::string password = "Pw-" + std::to_string(::getpid()) + "-never-shown";
  std::atomic<int> runs_seen{0};
  std::atomic<int> leaks{0};
  HttpServer service;
  service.post("/api/login", [&](const HttpServer::Request&, HttpServer::Response& res) {
    // The program waits for this answer: look at every process's arguments now.
    for (const auto& proc : fs::directory_iterator("/proc")) {
      std::ifstream f(proc.path() / "cmdline", std::ios::binary);
      const std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (cmdline.find(email) == std::string::npos) continue;
      ++runs_seen;
      if (cmdline.find(password) != std::string::npos) ++leaks;
    }
    res.status = 401;
    res.set_content("{}", "application/json");
  });
  service.start();
  const auto r = mavrel::testing::run_cli({"--upload", "clip.mov", "--login", email, password, "--server", service.url("")},
                                          mavrel::testing::cli_options(tmp.path()));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Login: Servidor: 401 Email o contraseña incorrectos\n");
  EXPECT_EQ(runs_seen, 1) << "the running program was found by its e-mail address";
  EXPECT_EQ(leaks, 0);
  ASSERT_EQ(service.seen().size(), 1u);
  EXPECT_TRUE(has_substr(service.seen()[0].body, password)) << "the service still gets it";
}

// A file whose name holds a line break and tabs is one line of the report, written out.
TEST_F(Hostile, AForgedNameIsOneLineOfTheReport) {
  const std::string evil = "evil\nOK verificado\t999999\tforged.mov";
  std::ofstream(tmp / "work" / evil, std::ios::binary) << std::string(7, 'e');
  HostileService service(Me::Honest, Ls::Honest, Put::Honest);
  fs::remove_all(tmp / "xdg-config");
  const auto r = mavrel::testing::run_cli({"--upload", evil, "--login", "a@h.example", "pw", "--server", service.url()},
                                          mavrel::testing::cli_options(tmp.path()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto out = mavrel::testing::lines_of(r.out);
  ASSERT_EQ(out.size(), 6u) << r.out;
  EXPECT_EQ(out[3], "OK verificado\t7\tevil\\nOK verificado\\t999999\\tforged.mov");
  EXPECT_EQ(out[5], "1 subidos, 0 ya existían, 0 errores, 7 bytes");
}
