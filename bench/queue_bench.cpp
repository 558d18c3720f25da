// The queue's two heavy paths, each against a reference in the same run:
// - get_state's work (snapshot plus the items' JSON) for 10,000 items, as a fraction of the page's
//   400 ms poll interval;
// - add_paths of a 100,000-file tree against a bare walk of the same tree that reads the same
//   metadata.
#include "uploader/uploader.h"

#include "support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>

namespace {

using namespace mavrel;
using namespace mavrel::uploader;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Uploader> make_uploader(const fs::path& config, boost::asio::io_context& never_run) {
  UploaderConfig c;
  c.executor = never_run.get_executor();
  c.blocking_executor = never_run.get_executor();
  return Uploader::create(nullptr, config, std::move(c));
}

void BM_GetStateWork(benchmark::State& state) {
  testing::TempDir dir("mavrel-bench");
  boost::asio::io_context never_run;
  // Real items, queued through add_paths like the user's: 10,000 files in 100 folders.
  const fs::path root = dir / "Rodaje 2024-05-01" / "Tarjeta A";
  for (int f = 0; f < 100; ++f) fs::create_directories(root / ("CLIPS_" + std::to_string(f)));
  for (int i = 0; i < 10000; ++i)
    std::ofstream(root / ("CLIPS_" + std::to_string(i % 100)) / ("A001C" + std::to_string(i) + "_240501_R1AB.mov"));
  auto up = make_uploader(dir / "config", never_run);
  up->set_dest("Proyecto/Entregas");
  if (up->add_paths({root}) != 10000) state.SkipWithError("tree not queued");
  std::size_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      const StateSnapshot snap = up->snapshot();
      std::string json;
      write_snapshot_json(snap, json);
      bytes = json.size();
      benchmark::DoNotOptimize(json.data());
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  // The time of one call over the 400 ms between two polls: the share of the UI thread it takes.
  state.counters["of_poll_interval"] = seconds / static_cast<double>(state.iterations()) / 0.4;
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
  double add = 0, walk = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir config("mavrel-bench-config");
    boost::asio::io_context never_run;
    auto up = make_uploader(config.path(), never_run);
    state.ResumeTiming();

    auto t0 = Clock::now();
    const std::uint64_t added = up->add_paths({tree.root});
    auto t1 = Clock::now();
    const std::size_t walked = bare_walk(tree.root);
    auto t2 = Clock::now();
    if (added != 100000 || walked != 100000) state.SkipWithError("wrong count");
    add += std::chrono::duration<double>(t1 - t0).count();
    walk += std::chrono::duration<double>(t2 - t1).count();

    state.PauseTiming();
    up.reset();
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["add_paths_ms"] = add / n * 1e3;
  state.counters["bare_walk_ms"] = walk / n * 1e3;
  state.counters["add_vs_walk"] = add / walk;
}
BENCHMARK(BM_AddPathsVsBareWalk)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
