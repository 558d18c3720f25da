// What the window costs with a long queue, measured in the real window (run it under Xvfb by hand:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/page_ui_bench
// ). Each case opens the window on the real dispatcher and engine against the tests' fake service
// and store on loopback, waits until the page has drawn, then lets the window run its own main loop
// for 10 s and reads the processor time that this process and its child processes (WebKit's web and
// network processes) used meanwhile, from /proc.
// - IdleWindow: a restored queue, every item paused, nothing changing, over the 10 s from when the
//   page has drawn it (the frame that shows the rows has been made), over the same 10 s counted
//   from when the first rows were in the document (from_rows_total_pct), and over the 10 s after;
//   the reference is the same window with an empty queue.
// - UploadingWindow: every item uploading to a store that reads bodies slowly, so that each poll
//   brings new progress; the reference is the same with 100 items, so the ratio shows whether the
//   page's work follows the rows on screen or the length of the queue.
// MAVREL_BENCH_MARKS=1 prints when each measured window starts and ends (CLOCK_MONOTONIC, the clock
// of `perf record -k CLOCK_MONOTONIC`) on standard error, to cut a profile to it.
// Counters: *_pct are percentages of one core over the window; get_state_ms is the host side of
// one get_state call (snapshot, JSON, and the shell's reply); longest_task_ms is the longest time
// the page's script thread was busy at once (changes reach the screen within a poll while it stays
// well under 400 ms).
#include "page_ui_backend.h"
#include "shell/shell.h"
#include "support/fake_service.h"
#include "support/fake_store.h"
#include "support/service_wiring.h"
#include "support/temp_dir.h"
#include "support/window_build.h"
#include "support/window_driver.h"
#include "uploader/item.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace mavrel;
using namespace mavrel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Processor time (user + system) of one process, in seconds; 0 when it is gone.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {  // field 3 is the state; 14 and 15 the times
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

// Every process below this one (WebKit starts its processes directly or through its sandbox).
std::vector<pid_t> descendants() {
  std::map<pid_t, pid_t> parents;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid > 0) parents[pid] = parent_of(pid);
    }
    closedir(d);
  }
  std::vector<pid_t> out;
  for (auto [pid, ppid] : parents) {
    for (pid_t p = ppid; p > 1; p = parents.count(p) ? parents[p] : 0)
      if (p == getpid()) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

struct CpuSample {
  double self = 0;
  std::map<pid_t, double> children;
};

CpuSample sample_cpu() {
  CpuSample s;
  s.self = cpu_seconds(getpid());
  for (pid_t p : descendants()) s.children[p] = cpu_seconds(p);
  return s;
}

double children_used(const CpuSample& a, const CpuSample& b) {
  double used = 0;
  for (auto [pid, t] : b.children) used += t - (a.children.count(pid) ? a.children.at(pid) : 0.0);
  return used;
}

// Runs the window's own main loop for a while, as the program does.
void run_main_loop(std::chrono::seconds d) { testing::run_main_loop(static_cast<int>(d.count())); }

// The window over a queue of `count` items restored paused from pc-queue.json, signed in as the
// fake service's company user.
class Window {
 public:
  explicit Window(int count, const std::string& dest = "Rodaje/") {
    apply_test_environment();
    store.set_sink(true);
    const std::string cookie = wire_service(service, store);
    std::vector<uploader::Item> items;
    for (int i = 0; i < count; ++i) {
      const fs::path file = dir / "card" / ("CLIP_" + std::to_string(i / 100)) / ("A001C" + std::to_string(i) + "_R1AB.mov");
      if (i % 100 == 0) fs::create_directories(file.parent_path());
      std::ofstream(file).close();
      fs::resize_file(file, kFileSize);  // sparse: takes no room
      // With the file's own time, as add_paths queues it: an item whose file has another time is
      // not sent.
      auto item = uploader::Item::make(file, std::chrono::file_clock::to_sys(fs::last_write_time(file)), kFileSize,
                                       dest);
      item.status = uploader::ItemStatus::Paused;
      items.push_back(std::move(item));
    }
    fs::create_directories(config_dir);
    {
      std::string queue;
      uploader::write_items_json(items, queue);
      write_file(config_dir / "pc-queue.json", queue);
    }
    items = {};
    start = Clock::now();

    // As the program starts: the queue is restored while the window is built and its page loads.
    backend_ = std::make_unique<bench::PageUiBackend>(service.base_url(), config_dir, cookie);

    auto handler = [this, commands = backend_->page_commands()](const std::string& name, const std::string& args,
                                                               shell::Responder respond) {
      if (name != "get_state") return commands(name, args, std::move(respond));
      // The host side of the poll: the command and the shell's reply, in processor
      // time of the UI thread (a loaded machine stretches the wall-clock time).
      const double t0 = thread_cpu_seconds();
      commands(name, args, std::move(respond));
      get_state_seconds += thread_cpu_seconds() - t0;
      ++get_state_calls;
      return true;
    };
    auto app = build_window(handler);
    if (!app) {
      backend_->wait_restored();
      throw std::runtime_error(app.error());
    }
    app_ = std::move(app).value();
    const bool loaded = wait_loaded(app_->web_view(), "mavrel://app/index.html");
    backend_->wait_restored();
    if (!loaded) throw std::runtime_error("page not loaded");
  }

  ~Window() {
    backend_->cancel_all();
    store.clear_faults();
    app_.reset();
    store.release_holds(true);
    store.wait_until([&] { return !backend_->running(); }, 120s);
    backend_->let_go();
    store.wait_until([&] { return backend_->gone(); }, 120s);
    backend_.reset();
  }

  bool wait_js(const std::string& expr) {
    return pump_until([&] {
      auto r = call_js_text(app_->web_view(), "return !!(" + expr + ");");
      return r && *r == "true";
    });
  }
  // What the body returns, as JSON text ("null" when it fails).
  std::string js(const std::string& body) {
    auto r = call_js_text(app_->web_view(), body);
    return r ? *r : "null";
  }
  // A click of the real pointer (the X server's test extension) at the centre of the element that
  // the selector names, in the view.
  bool click(const std::string& selector) {
    const std::string at = js("const e = document.querySelector('" + selector + "'); if (!e) return null;"
                              " const b = e.getBoundingClientRect();"
                              " return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];");
    int x = 0, y = 0;
    if (std::sscanf(at.c_str(), "[%d,%d]", &x, &y) != 2) return false;
    const auto [ox, oy] = view_origin(app_->web_view());
    move_pointer(ox + x, oy + y);
    pump_pending();
    click_button(1);
    return true;
  }

  static constexpr std::uint64_t kFileSize = 256 * 1024;
  Clock::time_point start;  // the queue file written: what follows is the program's start
  TempDir dir{"mavrel-bench-page"};
  fs::path config_dir = dir / "config";
  FakeStore store;
  FakeService service;
  double get_state_seconds = 0;
  std::uint64_t get_state_calls = 0;
  std::unique_ptr<bench::PageUiBackend> backend_;
  std::unique_ptr<shell::Application> app_;
};

// Watches the page's script thread: the longest time it was busy at once, from the delay of a
// 50 ms timer.
constexpr const char* kLagMonitor = R"(
  window.__lag = { longest: 0 };
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    window.__lag.longest = Math.max(window.__lag.longest, now - last - 50);
    last = now;
  }, 50);
  return null;)";

struct Measured {
  double program_pct = 0, children_pct = 0, get_state_ms = 0, longest_task_ms = 0;
};

// With MAVREL_BENCH_MARKS set: the moment, on the clock that perf can stamp its samples with.
void mark(const char* what) {
  static const bool wanted = std::getenv("MAVREL_BENCH_MARKS") != nullptr;
  if (!wanted) return;
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  std::fprintf(stderr, "mark %s %lld.%09ld\n", what, static_cast<long long>(t.tv_sec), t.tv_nsec);
}

// `watch_lag`: also watch the page's script thread (its 50 ms timer costs a little of the web
// process's time, so the idle case goes without).
Measured measure(Window& w, std::chrono::seconds window, bool watch_lag) {
  if (watch_lag) w.js(kLagMonitor);
  mark("start");
  const double gs0 = w.get_state_seconds;
  const auto calls0 = w.get_state_calls;
  const auto a = sample_cpu();
  const auto t0 = Clock::now();
  run_main_loop(window);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto b = sample_cpu();
  mark("end");
  Measured m;
  m.program_pct = (b.self - a.self) / wall * 100;
  m.children_pct = children_used(a, b) / wall * 100;
  const auto calls = w.get_state_calls - calls0;
  m.get_state_ms = calls ? (w.get_state_seconds - gs0) / static_cast<double>(calls) * 1e3 : 0;
  if (watch_lag) m.longest_task_ms = std::stod(w.js("return window.__lag.longest;"));
  return m;
}

void report(benchmark::State& state, const Measured& m) {
  state.counters["program_pct"] = m.program_pct;
  state.counters["web_pct"] = m.children_pct;
  state.counters["total_pct"] = m.program_pct + m.children_pct;
  state.counters["get_state_ms"] = m.get_state_ms;
  if (m.longest_task_ms > 0) state.counters["longest_task_ms"] = m.longest_task_ms;
}

const char* drawn_condition(int count) {
  // Rows exist only once an answer has been drawn; an empty queue's drawing has written the
  // destination line.
  return count > 0 ? "document.querySelector('#queue .item')"
                   : "document.getElementById('dest').textContent !== '—' && "
                     "document.getElementById('queue').classList.contains('hidden')";
}

void BM_IdleWindow(benchmark::State& state) {
  static double reference_total = 0;
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Window w(count);
    if (!w.wait_js(drawn_condition(count))) {
      state.SkipWithError("the page never drew the queue");
      return;
    }
    mark("rows");
    const auto at_rows = sample_cpu();
    const auto rows_time = Clock::now();
    // Drawn means on the screen: the frame that shows the rows has been made.
    w.js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    const Measured m = measure(w, 10s, false);
    state.SetIterationTime(10);
    report(state, m);
    // The same from the moment the first rows were in the document, before their frame was made.
    const auto at_end = sample_cpu();
    const double since_rows = std::chrono::duration<double>(Clock::now() - rows_time).count();
    state.counters["from_rows_total_pct"] =
        ((at_end.self - at_rows.self) + children_used(at_rows, at_end)) / since_rows * 100;
    if (count == 0) reference_total = m.program_pct + m.children_pct;
    else if (reference_total > 0) state.counters["total_vs_empty"] = (m.program_pct + m.children_pct) / reference_total;
    // The 10 s after those: once what drawing the queue left behind (the first answer's memory)
    // has been collected.
    const Measured later = measure(w, 10s, false);
    state.counters["next_10s_total_pct"] = later.program_pct + later.children_pct;
  }
}
BENCHMARK(BM_IdleWindow)->Arg(0)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM"); 0 when there is none.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  return 0;
}

// The window's start over a restored queue: from the queue file written (the queue read, the
// window built, the page loaded, its first answer) to its first rows on the screen
// (`first_rows_s`); the memory of this process then (`program_rss_mib`: the engine, the shell and
// the answers it keeps) and the largest peak of WebKit's processes (`web_peak_mib`).
void BM_WindowFirstRows(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Window w(count);
    if (!w.wait_js(drawn_condition(count))) {
      state.SkipWithError("the page never drew the queue");
      return;
    }
    w.js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    const double seconds = std::chrono::duration<double>(Clock::now() - w.start).count();
    state.SetIterationTime(seconds);
    state.counters["first_rows_s"] = seconds;
    state.counters["program_rss_mib"] = status_mib(getpid(), "VmRSS");
    double web = 0;
    for (pid_t p : descendants()) web = std::max(web, status_mib(p, "VmHWM"));
    state.counters["web_peak_mib"] = web;
  }
}
BENCHMARK(BM_WindowFirstRows)->Arg(100)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_UploadingWindow(benchmark::State& state) {
  static double reference_web = 0;
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Window w(count);
    // Every body is read slowly, so each of the two running uploads moves on every poll.
    PutFault slow;
    slow.kind = PutFault::Kind::Slow;
    slow.delay = 20ms;
    w.store.push_faults(static_cast<std::size_t>(count), slow);
    if (!w.wait_js(drawn_condition(count))) {
      state.SkipWithError("the page never drew the queue");
      return;
    }
    w.backend_->resume_paused();
    if (!w.wait_js("document.querySelectorAll('#queue .item.running').length === 2")) {
      state.SkipWithError("the page never showed the uploads running");
      return;
    }
    const Measured m = measure(w, 10s, true);
    state.SetIterationTime(10);
    report(state, m);
    state.counters["items_done"] = static_cast<double>(w.backend_->items_done());
    if (count == 100) reference_web = m.children_pct;
    else if (reference_web > 0) state.counters["web_vs_100_items"] = m.children_pct / reference_web;
  }
}
BENCHMARK(BM_UploadingWindow)->Arg(100)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);


// The report of a long queue, at the window's smallest size, pressed and copied with the real
// pointer: from the press on "Informe" to the report open with its first lines on the screen
// (`open_s`), from the press to the first thing that shows the press was taken, the report or a
// busy sign (`feedback_s`), from the press on "Copiar" to the whole text on the clipboard
// (`copy_s`), and the longest time the page's script thread was busy at once meanwhile
// (`longest_task_ms`). The items lie deep under a destination of non-ASCII names, as a card's
// clips do.
void BM_ReportOfLongQueue(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Window w(count, "Rodajes 2024/Cliente/\u02bc gr\u00faa/Tarjeta 001 del segundo d\u00eda/CLIP_0001/");
    resize_window(w.app_->window(), 640, 520);
    if (!w.wait_js("innerWidth === 640 && innerHeight === 520 && document.querySelector('#actions [data-act=report]')")) {
      state.SkipWithError("the page never offered the report");
      return;
    }
    w.js(kLagMonitor);
    // The first line on the screen: the element at the report's top-left corner holds it.
    const char* readable = R"((() => {
      if (document.getElementById('report-modal').classList.contains('hidden')) return false;
      const pre = document.getElementById('report-text');
      const b = pre.getBoundingClientRect();
      const hit = document.elementFromPoint(b.left + 20, b.top + 20);
      return !!hit && pre.contains(hit) && pre.textContent.includes('Mavrel') && !document.querySelector('#report-modal .busy');
    })())";
    // Shown, and on the screen: the frame after has been made.
    const char* feedback = "if (document.getElementById('report-modal').classList.contains('hidden') &&"
                           " !document.querySelector('.busy')) return false;"
                           " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                           " return true;";
    const auto t0 = Clock::now();
    if (!w.click("#actions [data-act=report]")) {
      state.SkipWithError("no report button");
      return;
    }
    double feedback_s = 0;
    const bool opened = pump_until([&] {
      if (feedback_s == 0 && w.js(feedback) == "true")
        feedback_s = std::chrono::duration<double>(Clock::now() - t0).count();
      return w.js(std::string("return ") + readable + ";") == "true";
    });
    if (!opened) {
      state.SkipWithError("the report never opened");
      return;
    }
    w.js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    const double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (feedback_s == 0) feedback_s = open_s;

    const std::size_t length = std::stoul(w.js("return new TextEncoder().encode(await hostBridge.invoke('report')).length;"));
    set_clipboard("");
    const auto t1 = Clock::now();
    w.click("#report-copy");
    // The report's title holds the time it was made, in a text of fixed length: compared by length.
    if (!pump_until([&] { return clipboard_text().size() >= length; })) {
      state.SkipWithError("the report never reached the clipboard");
      return;
    }
    const double copy_s = std::chrono::duration<double>(Clock::now() - t1).count();
    state.SetIterationTime(open_s);
    state.counters["open_s"] = open_s;
    state.counters["feedback_s"] = feedback_s;
    state.counters["copy_s"] = copy_s;
    state.counters["longest_task_ms"] = std::stod(w.js("return window.__lag.longest;"));
  }
}
BENCHMARK(BM_ReportOfLongQueue)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  mavrel::testing::init_gtk(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
