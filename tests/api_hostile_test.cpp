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

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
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

enum class Me { Honest, Endless, GzipBomb, Crowded, Forged };
// Beyond the crowded listings of 2 MiB: answers longer than anything legitimate, or refused long
// before their end (streamed in chunks, so that the test holds none of them whole).
enum class Ls { Honest, ManyFolders, ManyFiles, EmptyFolders, TenMillionFiles, LateBadSize, LongName, DeepNesting };
enum class Put { Honest, Endless };
// The answer to api/upload/urls: the parts asked for, or millions of them.
enum class Urls { Honest, Millions };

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

// The pieces of a long answer, made as they are sent: `piece(n)` gives the n-th, "" after the last.
using Pieces = std::function<std::string(std::size_t)>;

// 12.6 MB of files, of which one, 2 MB in, has a size that no file has.
std::string late_bad_size(std::size_t n) {
  constexpr std::size_t kFiles = 360'000, kPerPiece = 10'000, kBad = 57'000;
  if (n * kPerPiece > kFiles) return "";
  std::string out = n == 0 ? R"({"path":"","folders":[],"files":[)" : "";
  for (std::size_t i = n * kPerPiece; i < std::min(kFiles, (n + 1) * kPerPiece); ++i) {
    if (i) out += ',';
    out += R"({"name":"clip)" + std::to_string(i) + R"(.mov","path":"p","size":)" + (i == kBad ? "-1" : "1000") + "}";
  }
  if ((n + 1) * kPerPiece >= kFiles) out += "]}";
  return out;
}

Pieces listing_pieces(Ls kind) {
  switch (kind) {
    case Ls::EmptyFolders:
      // 8 million folders of empty names, 64 MB.
      return [](std::size_t n) -> std::string {
        constexpr std::size_t kPieces = 512, kPerPiece = 8'000'000 / kPieces;
        if (n > kPieces) return "";
        if (n == kPieces) return R"(],"files":[]})";
        std::string out = n == 0 ? R"({"path":"","folders":[)" : ",";
        for (std::size_t i = 0; i < kPerPiece; ++i) out += i ? R"(,["",""])" : R"(["",""])";
        return out;
      };
    case Ls::TenMillionFiles:
      // 10 million files of names of their own, 180 MB.
      return [](std::size_t n) -> std::string {
        constexpr std::size_t kPieces = 1000, kPerPiece = 10'000'000 / kPieces;
        if (n > kPieces) return "";
        if (n == kPieces) return "]}";
        std::string out = n == 0 ? R"({"path":"","folders":[],"files":[)" : ",";
        for (std::size_t i = 0; i < kPerPiece; ++i)
          out += (i ? R"(,[")" : R"([")") + std::to_string(10'000'000 + n * kPerPiece + i) + R"(","",0])";
        return out;
      };
    case Ls::LateBadSize:
      return late_bad_size;
    case Ls::LongName:
      // A folder whose name is 3 MB long.
      return [](std::size_t n) -> std::string {
        if (n == 0) return R"({"path":"","folders":[{"name":")";
        if (n <= 48) return std::string(64 << 10, 'n');
        return n == 49 ? R"(","path":""}],"files":[]})" : "";
      };
    case Ls::DeepNesting:
      // A member nested 5 million levels deep.
      return [](std::size_t n) -> std::string {
        constexpr std::size_t kDepth = 5'000'000, kPerPiece = 1 << 16, kHalf = kDepth / kPerPiece + 1;
        if (n == 0) return R"({"path":"","folders":[],"files":[],"x":)";
        if (n <= kHalf) return std::string(std::min(kPerPiece, kDepth - (n - 1) * kPerPiece), '[');
        if (n <= 2 * kHalf) return std::string(std::min(kPerPiece, kDepth - (n - kHalf - 1) * kPerPiece), ']');
        return n == 2 * kHalf + 1 ? "}" : "";
      };
    default:
      return nullptr;
  }
}

// A multipart upload of this file: two parts of the smallest size.
constexpr std::uint64_t kBigFile = 33'554'433;

// A service and a store in one: answers what the command-line mode asks, honestly or not.
class HostileService {
 public:
  // The listing is made before the server's thread starts, which then only reads it.
  HostileService(Me me, Ls ls, Put put, Urls urls = Urls::Honest)
      : me_(me),
        ls_(ls),
        put_(put),
        urls_(urls),
        listing_(ls == Ls::ManyFolders || ls == Ls::ManyFiles ? crowded_listing(ls) : std::string()),
        pieces_(listing_pieces(ls)),
        server_([this](Connection& c) { serve(c); }) {}
  std::string url() const { return server_.url(""); }

 private:
  void serve(Connection& c) {
    for (;;) {
      const std::string head = c.read_head();
      if (head.empty()) return;
      const std::string line = head.substr(0, head.find("\r\n"));
      const auto sp = line.find(' ');
      std::string target = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
      const std::string path = target.substr(0, target.find('?'));
      const std::string query = path.size() < target.size() ? target.substr(path.size() + 1) : "";
      std::string lower = head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const auto length_at = lower.find("\r\ncontent-length:");
      std::size_t length = length_at == std::string::npos ? 0 : std::stoul(lower.substr(length_at + 17));
      if (path == "/store/big.mov") {
        // A part is hashed as it arrives, never held: the peak memory of the programs that this
        // process starts counts its own from their start.
        mavrel::uploader::Md5 md5;
        for (std::string piece; length > 0; length -= piece.size()) {
          piece = c.read_exact(std::min<std::size_t>(length, 1 << 20));
          if (piece.empty()) return;
          md5.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        }
        if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nETag: \"" + md5.finish() + "\"\r\n\r\n")) return;
        continue;
      }
      if (!answer(c, path, query, c.read_exact(length))) return;
    }
  }

  // A query's value of that name.
  static std::string arg(const std::string& query, const std::string& name) {
    const auto at = ("&" + query).find("&" + name + "=");
    if (at == std::string::npos) return "";
    const std::size_t from = at + name.size() + 1;
    return query.substr(from, query.find('&', from) - from);
  }

  // An answer sent in chunks as `pieces` makes them; false when the client hung up.
  static bool chunked(Connection& c, const Pieces& pieces) {
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
    for (std::size_t n = 0;; ++n) {
      const std::string piece = pieces(n);
      if (piece.empty()) return c.write("0\r\n\r\n");
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      if (!c.write(size) || !c.write(piece) || !c.write("\r\n")) return false;
    }
  }

  // The part URLs asked for; with Urls::Millions, two million more of numbers that the upload
  // does not have.
  bool part_urls(Connection& c, const std::string& query) {
    const int first = std::atoi(arg(query, "first").c_str());
    const int last = std::atoi(arg(query, "last").c_str());
    std::string asked;
    for (int n = first; n <= last; ++n) asked += (n > first ? ",\"" : "\"") + std::to_string(n) + "\":\"" + url() + "/store/big.mov?part=" + std::to_string(n) + "\"";
    if (urls_ == Urls::Honest) return c.write(reply(200, "{\"urls\":{" + asked + "}}"));
    return chunked(c, [&asked](std::size_t n) -> std::string {
      constexpr std::size_t kPieces = 200, kPerPiece = 10'000;
      if (n == 0) return "{\"urls\":{" + asked;
      if (n > kPieces) return n == kPieces + 1 ? "}}" : "";
      std::string out;
      for (std::size_t i = 0; i < kPerPiece; ++i) out += ",\"" + std::to_string(100 + n * kPerPiece + i) + "\":\"x\"";
      return out;
    });
  }

  // False when the connection is done with.
  bool answer(Connection& c, const std::string& path, const std::string& query, const std::string& body) {
    if (path == "/api/login") return c.write(reply(200, "{}", "Set-Cookie: session=h; Path=/\r\n"));
    if (path == "/api/me" && me_ == Me::Forged) {
      // A refusal whose message would clear the screen, forge a line of ours and turn the text
      // around, were it written raw.
      return c.write(reply(403, "{\"error\":\"no\\u001b[2J\\r\\nSesi\u00f3n: OK\\u202e\\u0007\"}"));
    }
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
    if (path == "/api/ls") {
      if (pieces_) return chunked(c, pieces_);
      return c.write(reply(200, ls_ == Ls::Honest ? R"({"path":"","folders":[],"files":[]})" : listing_));
    }
    if (path == "/api/upload/init" && body.find("\"size\":" + std::to_string(kBigFile)) != std::string::npos)
      return c.write(reply(200, R"({"mode":"multipart","key":"h/big.mov","uploadId":"u1","partSize":33554432})"));
    if (path == "/api/upload/init")
      return c.write(reply(200, R"({"mode":"single","key":"h/clip.mov","url":")" + url() + R"(/store/clip.mov"})"));
    if (path == "/api/upload/urls") return part_urls(c, query);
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
  Urls urls_;
  std::string listing_;
  Pieces pieces_;
  ScriptedServer server_;
};

class Hostile : public ::testing::Test {
 protected:
  Hostile() {
    fs::create_directories(tmp / "work");
    std::ofstream(tmp / "work" / "clip.mov", std::ios::binary) << std::string(100000, 'c');
  }

  ChildResult upload(const HostileService& service, const std::string& file = "clip.mov") {
    // Each run starts afresh: no session, settings or queue of an earlier one.
    fs::remove_all(tmp / "xdg-config");
    auto options = mavrel::testing::cli_options(tmp.path());
    // Reading tens of megabytes of answer takes a minute under ThreadSanitizer on a loaded machine.
    options.limit = std::chrono::seconds(600);
    return mavrel::testing::run_cli({"--upload", file, "--login", "a@h.example", "pw", "--server", service.url()},
                                    options);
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

// Answers far longer than anything legitimate are refused as soon as they break a rule or outgrow
// what a legitimate answer keeps (the files of a folder, the URLs of an upload's parts): the run
// ends at once, with the item in error, and the program's peak memory stays within 256 MiB of an
// honest run's. (The run's time is shown, not checked: a refused answer used to wait out the
// service's time-out of 60 s.)
TEST_F(Hostile, LongAnswersAreRefusedAtOnceAndKeepLittle) {
  std::ofstream(tmp / "work" / "big.mov").close();
  fs::resize_file(tmp / "work" / "big.mov", kBigFile);
  const ChildResult honest = upload(HostileService(Me::Honest, Ls::Honest, Put::Honest));
  ASSERT_EQ(honest.exit_code, 0) << honest.err;
  const ChildResult honest_parts = upload(HostileService(Me::Honest, Ls::Honest, Put::Honest), "big.mov");
  ASSERT_EQ(honest_parts.exit_code, 0) << honest_parts.err;
  ASSERT_TRUE(has_substr(honest_parts.out, "OK verificado\t33554433\tbig.mov")) << honest_parts.out;

  const std::string refused = "ERROR Respuesta inesperada del servidor\t";
  struct Case {
    const char* what;
    Ls ls;
    Urls urls;
    const char* file;
    std::string report;  // a part of the report
    bool read_whole = false;  // tens of megabytes of records are read before the end
  };
  const Case cases[] = {
      // An upload needs none of the folders: they are read by their rules and kept nowhere.
      {"a listing of 8 million empty folders", Ls::EmptyFolders, Urls::Honest, "clip.mov", "OK verificado\t", true},
      {"a listing of 10 million files", Ls::TenMillionFiles, Urls::Honest, "clip.mov", refused, true},
      {"a listing of 12.6 MB with a bad size 2 MB in", Ls::LateBadSize, Urls::Honest, "clip.mov", refused},
      {"a folder name of 3 MB", Ls::LongName, Urls::Honest, "clip.mov", refused},
      {"5 million levels of nesting", Ls::DeepNesting, Urls::Honest, "clip.mov", refused},
      {"two million part URLs", Ls::Honest, Urls::Millions, "big.mov", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under the sanitizers, reading so many records outlasts the service's time-out of 60 s on a
    // loaded machine, and memory is not measured there: what a listing's files may keep is
    // checked on its own (transfer_units_test).
    if (c.read_whole) continue;
#endif
    const auto start = std::chrono::steady_clock::now();
    const ChildResult r = upload(HostileService(Me::Honest, c.ls, Put::Honest, c.urls), c.file);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, c.report == refused ? 1 : 0) << r.err;
    EXPECT_TRUE(has_substr(r.out, c.report)) << r.out;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(r.max_rss_kib - honest.max_rss_kib, 256 * 1024)
        << "peak " << r.max_rss_kib << " KiB against " << honest.max_rss_kib << " KiB";
#endif
    std::cout << "[ hostile  ] " << c.what << ": " << r.max_rss_kib << " KiB at most (honest answers: "
              << honest.max_rss_kib << " KiB), ended after " << seconds << " s\n";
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

// While the sign-in is under way, no process's arguments show the password: neither where the
// first --login takes it, nor where a --login taken as another option's value ("--dest --login")
// leaves the one the user meant.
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
  const std::vector<std::vector<std::string>> layouts = {
      {"--upload", "clip.mov", "--login", email, password, "--server", service.url("")},
      // The first --login is --dest's value: it signs in as "--upload" with the password "--login".
      {"--dest", "--login", "--upload", "--login", email, password, "--server", service.url("")},
  };
  for (const auto& args : layouts) {
    SCOPED_TRACE(args[0]);
    runs_seen = 0;
    leaks = 0;
    const auto seen_before = service.seen().size();
    const auto r = mavrel::testing::run_cli(args, mavrel::testing::cli_options(tmp.path()));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "Login: Servidor: 401 Email o contraseña incorrectos\n");
    EXPECT_EQ(runs_seen, 1) << "the running program was found by its e-mail address";
    EXPECT_EQ(leaks, 0);
    ASSERT_EQ(service.seen().size(), seen_before + 1);
  }
  EXPECT_TRUE(has_substr(service.seen()[0].body, password)) << "the service still gets it";
}

// A server's refusal is written out on the terminal, its control characters and the marks that
// turn text around shown as escapes: it can neither clear the screen nor forge a line of ours.
TEST_F(Hostile, AServersWordsReachTheTerminalWrittenOut) {
  const ChildResult r = upload(HostileService(Me::Forged, Ls::Honest, Put::Honest));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Login: Servidor: 403 no\\x1B[2J\\r\\nSesi\u00f3n: OK\\u202E\\x07\n");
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
