// The queue's two heavy paths, each against a reference in the same run:
// - get_state's work (the state's JSON, as the command answers it) for 10,000 items while two of
//   them are uploading, as a fraction of the page's 400 ms poll interval, by the clock and by the
//   calling thread's own processor time (the clock also counts the time a loaded machine gives to
//   others); and the work of a poll that finds nothing changed (the state's stamp alone);
// - add_paths of a 100,000-file tree against a bare walk of the same tree that reads the same
//   metadata; also the time until its save of the queue file is on disk;
// - the restore of a saved queue of those 100,000 files at start (the engine's construction, with
//   and without the items' texts), and the file's reading alone on 1, 2 or every processor against
//   the reading on one thread through the streamed parser (restore_queue_serially).
#include "uploader/queue_restore.h"
#include "uploader/uploader.h"

#include "support/queue_engine.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace mavrel;
using namespace mavrel::uploader;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_GetStateWork(benchmark::State& state) {
  testing::QueueEngine engine("mavrel-bench", "config");
  const testing::TempDir& dir = engine.dir;
  // Real items, queued through add_paths like the user's: 10,000 files in 100 folders.
  const fs::path root = dir / "Rodaje 2024-05-01" / "Tarjeta A";
  for (int f = 0; f < 100; ++f) fs::create_directories(root / ("CLIPS_" + std::to_string(f)));
  for (int i = 0; i < 10000; ++i)
    std::ofstream(root / ("CLIPS_" + std::to_string(i % 100)) / ("A001C" + std::to_string(i) + "_240501_R1AB.mov"));
  auto& up = engine.up;
  up->set_dest("Proyecto/Entregas");
  if (up->add_paths({root}) != 10000) state.SkipWithError("tree not queued");
  const auto items = up->snapshot().items;
  const std::string a = items[17].id, b = items[4711].id;  // the two "uploading"
  std::size_t bytes = 0;
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    // Between two polls the uploads move on.
    up->engine().frame_sent({a, 0, 1000, 1'000'000});
    up->engine().frame_sent({b, 0, 1000, 1'000'000});
    const auto t0 = Clock::now();
    const double c0 = thread_seconds();
    {
      std::string json;
      up->write_state_json(json);
      bytes = json.size();
      benchmark::DoNotOptimize(json.data());
    }
    cpu += thread_seconds() - c0;
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["json_bytes"] = static_cast<double>(bytes);
  // The time of one call over the 400 ms between two polls: the share of the UI thread it takes.
  state.counters["of_poll_interval"] = seconds / n / 0.4;
  state.counters["cpu_of_poll_interval"] = cpu / n / 0.4;

  // A poll that finds nothing changed only reads the state's stamp.
  const auto s0 = Clock::now();
  constexpr int kStamps = 2000;
  for (int i = 0; i < kStamps; ++i) benchmark::DoNotOptimize(up->state_stamp());
  state.counters["unchanged_of_poll_interval"] =
      std::chrono::duration<double>(Clock::now() - s0).count() / kStamps / 0.4;

  // The reference in the same run: a copy of the items as the snapshot makes it.
  const auto t0 = Clock::now();
  for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(up->snapshot().items.data());
  state.counters["vs_snapshot_copy"] = seconds / n / (std::chrono::duration<double>(Clock::now() - t0).count() / 20);
  up.reset();
}
BENCHMARK(BM_GetStateWork)->Unit(benchmark::kMillisecond);

// What any walker must do for this tree: list every folder and read each file's size and time.
std::size_t bare_walk(const fs::path& root) {
  std::size_t files = 0;
  std::uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    total += it->file_size();
    benchmark::DoNotOptimize(it->last_write_time());
    ++files;
  }
  benchmark::DoNotOptimize(total);
  return files;
}

struct Tree {
  testing::TempDir dir{"mavrel-bench-tree"};
  fs::path root = dir / "Card";
  Tree() {
    // 10 x 10 folders of 1,000 files each.
    for (int a = 0; a < 10; ++a)
      for (int b = 0; b < 10; ++b) {
        const fs::path d = root / ("DCIM" + std::to_string(a)) / ("1" + std::to_string(b) + "0CANON");
        fs::create_directories(d);
        for (int f = 0; f < 1000; ++f) std::ofstream(d / ("IMG_" + std::to_string(f) + ".CR3")) << f;
      }
    bare_walk(root);  // both timed walks then start from the same warm caches
  }
};

void BM_AddPathsVsBareWalk(benchmark::State& state) {
  static Tree tree;  // built once
  double add = 0, saved = 0, walk = 0, best_add = 1e9, best_walk = 1e9;
  for (auto _ : state) {
    state.PauseTiming();
    testing::QueueEngine engine("mavrel-bench-config");
    auto& up = engine.up;
    auto& pool = engine.pool;
    state.ResumeTiming();

    auto t0 = Clock::now();
    const std::uint64_t added = up->add_paths({tree.root});
    auto t1 = Clock::now();
    pool.block_on(up->save_queue_durably());
    auto t2 = Clock::now();
    const std::size_t walked = bare_walk(tree.root);
    auto t3 = Clock::now();
    if (added != 100000 || walked != 100000) state.SkipWithError("wrong count");
    add += std::chrono::duration<double>(t1 - t0).count();
    saved += std::chrono::duration<double>(t2 - t0).count();
    walk += std::chrono::duration<double>(t3 - t2).count();
    best_add = std::min(best_add, std::chrono::duration<double>(t1 - t0).count());
    best_walk = std::min(best_walk, std::chrono::duration<double>(t3 - t2).count());

    state.PauseTiming();
    up.reset();
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["add_paths_ms"] = add / n * 1e3;
  state.counters["bare_walk_ms"] = walk / n * 1e3;
  state.counters["add_vs_walk"] = add / walk;
  // The best of each: what the machine gives when others leave it alone.
  state.counters["best_add_vs_walk"] = best_add / best_walk;
  state.counters["until_saved_ms"] = saved / n * 1e3;
}
BENCHMARK(BM_AddPathsVsBareWalk)->Iterations(5)->Unit(benchmark::kMillisecond);

// The queue file of the 100,000 files of the tree, as the engine saves it (some 30 MB).
struct SavedQueue {
  Tree tree;
  testing::QueueEngine engine{"mavrel-bench-restore", "config"};
  SavedQueue() {
    if (engine.up->add_paths({tree.root}) != 100000) throw std::runtime_error("tree not queued");
    if (!engine.flush()) throw std::runtime_error("queue not saved");
    engine.up.reset();
  }
};

SavedQueue& saved_queue() {
  static SavedQueue q;
  return q;
}

// The engine's construction, which restores the queue: its items' texts made too (the window's
// engine) or not (the command-line mode's).
void BM_LoadQueue(benchmark::State& state) {
  SavedQueue& q = saved_queue();
  q.engine.texts_at_restore = state.range(0) != 0;
  for (auto _ : state) {
    auto up = q.engine.make();
    state.PauseTiming();
    if (up->snapshot().items.size() != 100000) state.SkipWithError("not all restored");
    up.reset();
    state.ResumeTiming();
  }
  state.counters["file_mb"] = static_cast<double>(fs::file_size(q.engine.queue_file())) / 1e6;
}
BENCHMARK(BM_LoadQueue)->ArgName("texts")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The file's reading with the texts: on `threads` threads (0: every processor), or, for -1, on one
// thread as before (the streamed parser, the texts made afterwards on every processor).
void BM_RestoreQueue(benchmark::State& state) {
  SavedQueue& q = saved_queue();
  const auto threads = state.range(0);
  const auto path = q.engine.queue_file();
  const auto size = fs::file_size(path);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    RestoreOptions how;
    how.texts = true;
    how.threads = static_cast<unsigned>(std::max<std::int64_t>(threads, 0));
    auto restored = threads < 0 ? restore_queue_serially(fd, size, true) : restore_queue(fd, size, how);
    state.PauseTiming();
    ::close(fd);
    if (!restored || restored->items.size() != 100000) state.SkipWithError("not all restored");
    restored.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RestoreQueue)->ArgName("threads")->Arg(-1)->Arg(1)->Arg(2)->Arg(0)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
