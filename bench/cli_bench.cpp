// A card of small files through the command-line mode: build/mavrel --upload as a child process
// against the tests' fake service and object store on loopback, for 1,000 and for 10,000 files of
// about 1 KiB, each against a plain client in the same run that makes the same service calls
// (sign-in, user, listing, one upload request per file, the end of the run) and PUTs two files at
// a time over kept-alive connections.
// Counters: the program's seconds, the plain client's, `speed_vs_plain` (plain time over ours:
// 1.0 is as fast) and, in the 10,000-file run, `time_vs_1000` (its time over the 1,000-file run's).
// Then the same card again into the same folder, where every file is already there and skipped:
// `again_s`, and in the 10,000-file run `again_vs_1000`. `cpu_us_per_file` is the program's
// processor time (user and system, start-up included) per file of the first run; `plain_cpu_s`
// the plain client's own.
// The 1,000 files once more with a service and a store that answer every request 2 ms late, as a
// service and store in a nearby region would: the time then goes to waiting, and the program
// should keep up with the plain client (`speed_vs_plain` of at least 0.9).
// Then 64 files of 8 MiB, which the program sends as single PUTs from its lanes, against the same
// plain client (BM_EightMiBFilesThroughTheCommandLine).
#include "support/child_process.h"
#include "support/fake_service.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"
#include "support/service_wiring.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr const char* kEmail = "ana@acme.example";  // the account that wire_service makes
constexpr const char* kPassword = "secreto";

// A folder of `n` files of 1,000 to 1,100 bytes, made once per size.
const fs::path& card(int n) {
  static mavrel::testing::TempDir dir("mavrel-bench-card");
  static std::map<int, fs::path> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const fs::path root = dir / ("card" + std::to_string(n));
  fs::create_directories(root);
  std::string body(1100, 'x');
  for (int i = 0; i < n; ++i) {
    std::ofstream out(root / ("IMG_" + std::to_string(i) + ".JPG"), std::ios::binary);
    out.write(body.data(), 1000 + i % 100);
  }
  return made.emplace(n, root).first->second;
}

// ---- The plain client.

std::size_t collect(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct Exchange {
  CURL* easy = nullptr;
  std::string reply;
  std::string body;
  curl_slist* headers = nullptr;
  ~Exchange() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// One request set up on a reused easy handle, so that its connection is kept.
void prepare(Exchange& x, const std::string& method, const std::string& url, std::string body,
             std::vector<std::string> headers) {
  if (!x.easy) x.easy = curl_easy_init();
  curl_easy_reset(x.easy);
  x.reply.clear();
  x.body = std::move(body);
  curl_slist_free_all(x.headers);
  x.headers = nullptr;
  headers.push_back("Expect:");
  for (const auto& h : headers) x.headers = curl_slist_append(x.headers, h.c_str());
  curl_easy_setopt(x.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(x.easy, CURLOPT_HTTPHEADER, x.headers);
  curl_easy_setopt(x.easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(x.easy, CURLOPT_WRITEDATA, &x.reply);
  curl_easy_setopt(x.easy, CURLOPT_NOSIGNAL, 1L);
  if (method == "POST") {
    curl_easy_setopt(x.easy, CURLOPT_POSTFIELDS, x.body.c_str());
    curl_easy_setopt(x.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(x.body.size()));
  } else if (method == "PUT") {
    curl_easy_setopt(x.easy, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(x.easy, CURLOPT_POSTFIELDS, x.body.c_str());
    curl_easy_setopt(x.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(x.body.size()));
  }
}

long perform(Exchange& x) {
  if (curl_easy_perform(x.easy) != CURLE_OK) throw std::runtime_error("plain request failed");
  long status = 0;
  curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Signs in, reads the user and the listing, then sends every file of the folder as the program
// does (an upload request, then the PUT to the URL it answers), two files at a time, and ends the
// run. The seconds it took.
// The processor time of the calling thread, in seconds.
double thread_cpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double plain_client(const std::string& service, const fs::path& folder, const std::string& dest,
                    double* cpu_seconds = nullptr) {
  const auto start = Clock::now();
  const double cpu0 = thread_cpu();
  Exchange first;
  prepare(first, "POST", service + "/api/login", json{{"email", kEmail}, {"password", kPassword}}.dump(),
          {"Content-Type: application/json"});
  curl_easy_setopt(first.easy, CURLOPT_HEADERFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* out) {
    std::string line(p, s * n);
    if (line.rfind("Set-Cookie: ", 0) == 0 || line.rfind("set-cookie: ", 0) == 0)
      *static_cast<std::string*>(out) = line.substr(12, line.find(';') - 12);
    return s * n;
  });
  std::string cookie;
  curl_easy_setopt(first.easy, CURLOPT_HEADERDATA, &cookie);
  if (perform(first) != 200 || cookie.empty()) throw std::runtime_error("plain sign-in failed");
  const std::string cookie_header = "Cookie: " + cookie;
  prepare(first, "GET", service + "/api/me", "", {cookie_header});
  if (perform(first) != 200) throw std::runtime_error("plain api/me failed");
  prepare(first, "GET", service + "/api/ls?path=" + dest, "", {cookie_header});
  if (perform(first) != 200) throw std::runtime_error("plain api/ls failed");

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());

  // Two lanes, each an upload request followed by its PUT, on one multi handle.
  struct Lane {
    Exchange x;
    std::size_t file = 0;
    bool putting = false;
    bool busy = false;
  };
  CURLM* multi = curl_multi_init();
  Lane lanes[2];
  std::size_t next = 0, finished = 0;
  auto start_init = [&](Lane& l) {
    l.file = next++;
    const auto size = fs::file_size(files[l.file]);
    prepare(l.x, "POST", service + "/api/upload/init",
            json{{"accelerate", false},
                 {"name", files[l.file].filename().string()},
                 {"path", dest},
                 {"size", size},
                 {"type", "application/octet-stream"}}
                .dump(),
            {"Content-Type: application/json", cookie_header});
    l.putting = false;
    l.busy = true;
    curl_multi_add_handle(multi, l.x.easy);
  };
  for (auto& l : lanes)
    if (next < files.size()) start_init(l);
  while (finished < files.size()) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Lane* l = m->easy_handle == lanes[0].x.easy ? &lanes[0] : &lanes[1];
      long status = 0;
      curl_easy_getinfo(l->x.easy, CURLINFO_RESPONSE_CODE, &status);
      curl_multi_remove_handle(multi, l->x.easy);
      if (m->data.result != CURLE_OK || status != 200) throw std::runtime_error("a plain exchange failed");
      if (!l->putting) {
        const json init = json::parse(l->x.reply);
        prepare(l->x, "PUT", init.at("url").get<std::string>(), read_all(files[l->file]),
                {"Content-Type: " + init.value("contentType", std::string("application/octet-stream"))});
        l->putting = true;
        curl_multi_add_handle(multi, l->x.easy);
      } else {
        ++finished;
        l->busy = false;
        if (next < files.size()) start_init(*l);
      }
    }
    if (finished < files.size()) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_cleanup(multi);
  prepare(first, "POST", service + "/api/upload/done", "", {cookie_header});
  if (perform(first) != 200) throw std::runtime_error("plain api/upload/done failed");
  if (cpu_seconds) *cpu_seconds += thread_cpu() - cpu0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The program.

// The processor time of the children that have ended, in seconds.
double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double program(const std::string& service, const fs::path& folder, const std::string& dest) {
  mavrel::testing::TempDir home("mavrel-bench-home");
  mavrel::testing::ChildOptions o;
  o.env = {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin"};
  o.limit = std::chrono::seconds(600);
  const auto start = Clock::now();
  const auto r = mavrel::testing::run_child(
      {MAVREL_BINARY, "--upload", folder.string(), "--login", kEmail, kPassword, "--server", service, "--dest", dest},
      o);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (r.exit_code != 0) throw std::runtime_error("the program ended with " + std::to_string(r.exit_code) + ": " + r.err);
  return seconds;
}

double g_seconds_1000 = 0;
double g_again_1000 = 0;

void BM_SmallFilesThroughTheCommandLine(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path& folder = card(n);
  mavrel::testing::FakeStore store;
  mavrel::testing::FakeService service;
  mavrel::testing::wire_service(service, store);
  service.set_list_missing_folders(true);
  int round = 0;
  double ours = 0, plain = 0, ours_cpu = 0, plain_cpu = 0, again = 0;
  for (auto _ : state) {
    ++round;
    const std::string run = std::to_string(n) + "-" + std::to_string(round);
    // Fresh destinations, so that nothing is skipped as already there.
    plain += plain_client(service.base_url(), folder, "Rodaje/plain-" + run + "/" + folder.filename().string() + "/",
                          &plain_cpu);
    const double cpu0 = children_cpu();
    const double t = program(service.base_url(), folder, "Rodaje/ours-" + run);
    ours_cpu += children_cpu() - cpu0;
    ours += t;
    state.SetIterationTime(t);
    again += program(service.base_url(), folder, "Rodaje/ours-" + run);
    service.clear_requests();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / iterations;
  state.counters["plain_s"] = plain / iterations;
  state.counters["speed_vs_plain"] = plain / ours;
  state.counters["ours_cpu_s"] = ours_cpu / iterations;  // the program's own processor time
  state.counters["cpu_us_per_file"] = ours_cpu / iterations / n * 1e6;
  state.counters["plain_cpu_s"] = plain_cpu / iterations;
  state.counters["again_s"] = again / iterations;
  if (n == 1000) {
    g_seconds_1000 = ours / iterations;
    g_again_1000 = again / iterations;
  }
  if (n == 10000 && g_seconds_1000 > 0) state.counters["time_vs_1000"] = ours / iterations / g_seconds_1000;
  if (n == 10000 && g_again_1000 > 0) state.counters["again_vs_1000"] = again / iterations / g_again_1000;
}
BENCHMARK(BM_SmallFilesThroughTheCommandLine)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A folder of `n` files of 8 MiB whose content differs in every MiB, made once per count.
const fs::path& clips(int n) {
  static mavrel::testing::TempDir dir("mavrel-bench-clips");
  static std::map<int, fs::path> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const fs::path root = dir / ("clips" + std::to_string(n));
  fs::create_directories(root);
  std::vector<char> block(1 << 20);
  for (int i = 0; i < n; ++i) {
    std::ofstream out(root / ("C" + std::to_string(i) + ".MP4"), std::ios::binary);
    for (std::uint64_t b = 0; b < 8; ++b) {
      mavrel::testing::fill_block(block, b, static_cast<std::uint32_t>(i + 1));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  return made.emplace(n, root).first->second;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `n` files of 8 MiB (single PUTs of eight frames each) through the command-line mode, against the
// plain client making the same service calls, in rounds that take turns at going first, to a store
// that hashes and drops what it receives. speed_vs_plain: the median of the rounds' plain time
// over ours (1.0 is as fast), with its extremes; cpu_s, the program's processor time per round.
void BM_EightMiBFilesThroughTheCommandLine(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path& folder = clips(n);
  mavrel::testing::FakeStore store;
  store.set_sink(true);
  mavrel::testing::FakeService service;
  mavrel::testing::wire_service(service, store);
  service.set_list_missing_folders(true);
  int round = 0;
  double ours = 0, plain = 0, ours_cpu = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    ++round;
    const std::string run = "clips-" + std::to_string(n) + "-" + std::to_string(round);
    double p = 0, t = 0;
    auto plain_run = [&] {
      p = plain_client(service.base_url(), folder, "Rodaje/plain-" + run + "/" + folder.filename().string() + "/");
    };
    auto our_run = [&] {
      const double cpu0 = children_cpu();
      t = program(service.base_url(), folder, "Rodaje/ours-" + run);
      ours_cpu += children_cpu() - cpu0;
    };
    if (round % 2 == 1) {
      plain_run();
      our_run();
    } else {
      our_run();
      plain_run();
    }
    state.SetIterationTime(t);
    ours += t;
    plain += p;
    ratios.push_back(p / t);
    service.clear_requests();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / iterations;
  state.counters["plain_s"] = plain / iterations;
  state.counters["speed_vs_plain"] = median(ratios);
  state.counters["speed_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["speed_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["cpu_s"] = ours_cpu / iterations;
}
BENCHMARK(BM_EightMiBFilesThroughTheCommandLine)->Arg(64)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Every answer of the service and of the store comes `late` after the request has arrived.
void answer_late(mavrel::testing::FakeService& service, std::chrono::milliseconds late) {
  service.set_handler([late](const mavrel::testing::RecordedRequest&) -> std::optional<mavrel::testing::Reply> {
    mavrel::testing::Reply reply;  // the service's own answer, held back
    reply.delay = late;
    return reply;
  });
}

// The store's pause after each piece of a body it reads: a body of 1 KiB is one piece, so each of
// the next `puts` PUTs is answered that much later.
void store_answers_late(mavrel::testing::FakeStore& store, std::size_t puts, std::chrono::milliseconds late) {
  store.clear_faults();
  mavrel::testing::PutFault slow;
  slow.kind = mavrel::testing::PutFault::Kind::Slow;
  slow.delay = late;
  store.push_faults(puts, slow);
}

void BM_SmallFilesTwoMsAway(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path& folder = card(n);
  mavrel::testing::FakeStore store;
  mavrel::testing::FakeService service;
  mavrel::testing::wire_service(service, store);
  service.set_list_missing_folders(true);
  const auto late = std::chrono::milliseconds(2);
  answer_late(service, late);
  int round = 0;
  double ours = 0, plain = 0, ours_cpu = 0;
  for (auto _ : state) {
    ++round;
    const std::string run = "late-" + std::to_string(n) + "-" + std::to_string(round);
    store_answers_late(store, static_cast<std::size_t>(n), late);
    plain += plain_client(service.base_url(), folder, "Rodaje/plain-" + run + "/" + folder.filename().string() + "/");
    store_answers_late(store, static_cast<std::size_t>(n), late);
    const double cpu0 = children_cpu();
    const double t = program(service.base_url(), folder, "Rodaje/ours-" + run);
    ours_cpu += children_cpu() - cpu0;
    ours += t;
    state.SetIterationTime(t);
    store.clear_faults();
    service.clear_requests();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / iterations;
  state.counters["plain_s"] = plain / iterations;
  state.counters["speed_vs_plain"] = plain / ours;
  state.counters["cpu_us_per_file"] = ours_cpu / iterations / n * 1e6;
}
BENCHMARK(BM_SmallFilesTwoMsAway)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// An upload of three files (one already there, two new) into a folder that holds `n` files, the
// listing written out as the service writes it (about 120 bytes per file). Counter: the program's
// peak resident memory (`peak_rss_mib`, its memory map's high-water mark), and in the runs into a
// full folder `over_empty_mib`, the difference from the same upload into an empty folder.
std::string crowded_listing(int n) {
  std::string body = R"({"path":"Archivo/","folders":[],"files":[)";
  body.reserve(static_cast<std::size_t>(n) * 124 + 64);
  for (int i = 0; i < n; ++i) {
    const std::string name = "A001C" + std::to_string(1000000 + i) + "_230415_R1AB.mov";
    if (i) body += ',';
    body += R"({"name":")" + name + R"(","path":"Archivo/)" + name + R"(","size":)" + std::to_string(1000 + i % 100) +
            R"(,"modified":)" + std::to_string(1681516800 + i) + "}";
  }
  return body + "]}";
}

double g_rss_empty_mib = 0;

void BM_UploadIntoACrowdedFolder(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  static mavrel::testing::TempDir dir("mavrel-bench-crowded");
  const fs::path folder = dir / "card";
  fs::create_directories(folder);
  const auto write = [&folder](const std::string& name, std::size_t size) {
    std::ofstream(folder / name, std::ios::binary) << std::string(size, 'x');
  };
  write("A001C1000010_230415_R1AB.mov", 1010);  // there when the folder holds it, same size
  write("A002C0001_230416_R1AB.mov", 2000);
  write("A002C0002_230416_R1AB.mov", 3000);
  mavrel::testing::FakeStore store;
  mavrel::testing::FakeService service;
  mavrel::testing::wire_service(service, store);
  service.set_list_missing_folders(true);
  const auto listing = std::make_shared<const std::string>(crowded_listing(n));
  service.set_handler([listing](const mavrel::testing::RecordedRequest& r) -> std::optional<mavrel::testing::Reply> {
    if (r.path != "/api/ls") return std::nullopt;
    mavrel::testing::Reply reply;
    reply.status = 200;
    reply.body = *listing;
    return reply;
  });
  long peak_kib = 0;
  for (auto _ : state) {
    mavrel::testing::TempDir home("mavrel-bench-home");
    mavrel::testing::ChildOptions o;
    o.env = {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin"};
    o.limit = std::chrono::seconds(600);
    // The program's own peak, VmHWM of its memory map: a spawned child's ru_maxrss starts from
    // this process's peak (posix_spawn shares our memory map until the exec), which here holds the
    // listing several times over. The shell keeps the last reading taken before the program ended.
    const fs::path hwm = home / "hwm";
    std::vector<std::string> args{"/bin/sh", "-c",
                                  "\"$@\" & p=$!; while kill -0 $p 2>/dev/null; do "
                                  "h=$(sed -n 's/^VmHWM:[^0-9]*\\([0-9]*\\).*/\\1/p' /proc/$p/status 2>/dev/null); "
                                  "[ -n \"$h\" ] && echo $h > " + hwm.string() + "; sleep 0.01; done; wait $p",
                                  "sh", MAVREL_BINARY, "--upload"};
    for (const auto& e : fs::directory_iterator(folder)) args.push_back(e.path().string());
    for (const char* a : {"--login", kEmail, kPassword, "--server"}) args.emplace_back(a);
    args.push_back(service.base_url());
    args.emplace_back("--dest");
    args.emplace_back("Archivo");
    const auto start = Clock::now();
    const auto r = mavrel::testing::run_child(args, o);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (r.exit_code != 0) {
      state.SkipWithError(("the program ended with " + std::to_string(r.exit_code) + ": " + r.err).c_str());
      return;
    }
    const bool skipped_one = r.out.find(n > 10 ? "1 ya existían" : "0 ya existían") != std::string::npos;
    if (!skipped_one) {
      state.SkipWithError(("unexpected report: " + r.out).c_str());
      return;
    }
    std::ifstream in(hwm);
    long kib = 0;
    if (!(in >> kib)) {
      state.SkipWithError("no reading of the program's memory");
      return;
    }
    peak_kib = std::max(peak_kib, kib);
  }
  const double mib = static_cast<double>(peak_kib) / 1024.0;
  state.counters["peak_rss_mib"] = mib;
  state.counters["listing_mb"] = static_cast<double>(listing->size()) / 1e6;
  if (n == 0) g_rss_empty_mib = mib;
  else if (g_rss_empty_mib > 0) state.counters["over_empty_mib"] = mib - g_rss_empty_mib;
}
BENCHMARK(BM_UploadIntoACrowdedFolder)
    ->Arg(0)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Large queues.
// Restoring a queue file of 100,000 paused items (one per file of a card) and reporting them, next
// to the same run with no queue: `restore_s`, `peak_mib`, `idle_peak_mib` and `kib_per_item`
// (the peak over the idle run's, per item). Then a card of N small files uploaded: the bytes the
// program wrote to storage (`write_mb`, its write_bytes) over the largest size the queue file
// reached (`queue_max_mb`): `writes_vs_queue`, with its `peak_mib`.

fs::path queue_file_of(const mavrel::testing::TempDir& home) { return home / "config" / "Mavrel" / "pc-queue.json"; }

mavrel::testing::ChildOptions options_in(const mavrel::testing::TempDir& home) {
  mavrel::testing::ChildOptions o;
  o.env = {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=/usr/bin:/bin"};
  o.limit = std::chrono::seconds(1200);
  return o;
}

// pc-queue.json holding one paused item per file of the folder, owned by the benchmark's account.
void write_paused_queue(const mavrel::testing::TempDir& home, const fs::path& folder) {
  fs::create_directories(home / "config" / "Mavrel");
  std::ofstream(home / "config" / "Mavrel" / "pc-account.json") << json{{"email", kEmail}}.dump();
  std::string text = "[";
  int i = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    if (i++) text += ',';
    text += json{{"id", id},
                 {"path", e.path().string()},
                 {"name", e.path().filename().string()},
                 {"size", fs::file_size(e.path())},
                 {"mtime", 1700000000.25},
                 {"dest_dir", "Rodaje/restaurado/"},
                 {"status", "paused"},
                 {"loaded", 0},
                 {"error", nullptr},
                 {"verified", false},
                 {"key", nullptr},
                 {"upload_id", nullptr},
                 {"part_size", 0},
                 {"etags", json::object()}}
                .dump();
  }
  text += "]";
  std::ofstream(queue_file_of(home), std::ios::binary) << text;
}

void BM_RestoreLargeQueue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path& folder = card(n);
  mavrel::testing::FakeStore store;
  mavrel::testing::FakeService service;
  mavrel::testing::wire_service(service, store);
  const std::vector<std::string> args = {MAVREL_BINARY, "--upload", "--login", kEmail, kPassword,
                                         "--server", service.base_url()};
  double seconds = 0, peak = 0, idle_peak = 0;
  for (auto _ : state) {
    mavrel::testing::TempDir idle_home("mavrel-bench-home");
    const auto idle = mavrel::testing::run_child(args, options_in(idle_home));
    if (idle.exit_code != 0) throw std::runtime_error("the idle run ended with " + std::to_string(idle.exit_code));
    idle_peak += static_cast<double>(idle.max_rss_kib) / 1024;

    mavrel::testing::TempDir home("mavrel-bench-home");
    write_paused_queue(home, folder);
    const auto start = Clock::now();
    const auto r = mavrel::testing::run_child(args, options_in(home));
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.exit_code != 0) throw std::runtime_error("the restoring run ended with " + std::to_string(r.exit_code));
    if (r.out.find("IMG_") == std::string::npos) throw std::runtime_error("the report lists no restored item");
    state.SetIterationTime(t);
    seconds += t;
    peak += static_cast<double>(r.max_rss_kib) / 1024;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["restore_s"] = seconds / iterations;
  state.counters["peak_mib"] = peak / iterations;
  state.counters["idle_peak_mib"] = idle_peak / iterations;
  state.counters["kib_per_item"] = (peak - idle_peak) * 1024 / iterations / n;
}
BENCHMARK(BM_RestoreLargeQueue)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_QueueFileWrites(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path& folder = card(n);
  mavrel::testing::FakeStore store;
  mavrel::testing::FakeService service;
  mavrel::testing::wire_service(service, store);
  service.set_list_missing_folders(true);
  int round = 0;
  double seconds = 0, written = 0, largest = 0, peak = 0;
  for (auto _ : state) {
    ++round;
    mavrel::testing::TempDir home("mavrel-bench-home");
    auto o = options_in(home);
    const fs::path queue = queue_file_of(home);
    std::uintmax_t most = 0;
    o.end_when = [&] {
      std::error_code ec;
      const auto size = fs::file_size(queue, ec);
      if (!ec && size > most) most = size;
      return false;
    };
    const auto start = Clock::now();
    const auto r = mavrel::testing::run_child({MAVREL_BINARY, "--upload", folder.string(), "--login", kEmail, kPassword,
                                               "--server", service.base_url(), "--dest",
                                               "Rodaje/writes-" + std::to_string(n) + "-" + std::to_string(round)},
                                              o);
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.exit_code != 0) throw std::runtime_error("the program ended with " + std::to_string(r.exit_code) + ": " + r.err);
    state.SetIterationTime(t);
    seconds += t;
    written += static_cast<double>(r.write_bytes);
    largest = std::max(largest, static_cast<double>(most));
    peak += static_cast<double>(r.max_rss_kib) / 1024;
    service.clear_requests();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["upload_s"] = seconds / iterations;
  state.counters["write_mb"] = written / iterations / 1e6;
  state.counters["queue_max_mb"] = largest / 1e6;
  state.counters["writes_vs_queue"] = largest > 0 ? written / iterations / largest : 0;
  state.counters["peak_mib"] = peak / iterations;
}
BENCHMARK(BM_QueueFileWrites)->Arg(20000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Started as "cli_bench --serve N [LATE_MS]": makes the card of N files, starts the fake service and
// store as the benchmark wires them (answering LATE_MS late, for the first 100 runs of the card),
// prints the program's command line against them (but for its --dest: give each run a fresh one,
// since files already sent there are skipped) and serves until its standard input ends. For
// profiling the program alone: perf record -g -- <command> --dest Rodaje/x1
int serve_main(int n, int late_ms) {
  const fs::path& folder = card(n);
  mavrel::testing::FakeStore store;
  mavrel::testing::FakeService service;
  mavrel::testing::wire_service(service, store);
  service.set_list_missing_folders(true);
  if (late_ms > 0) {
    answer_late(service, std::chrono::milliseconds(late_ms));
    store_answers_late(store, static_cast<std::size_t>(n) * 100, std::chrono::milliseconds(late_ms));
  }
  std::printf("%s --upload %s --login %s %s --server %s\n", MAVREL_BINARY, folder.c_str(), kEmail,
              kPassword, service.base_url().c_str());
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--serve")
    return serve_main(std::atoi(argv[2]), argc == 4 ? std::atoi(argv[3]) : 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
