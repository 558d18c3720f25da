// md5_hex against OpenSSL's MD5 on the same buffers. Each run times both and reports
// ours_vs_openssl: our throughput over OpenSSL's (1.0 = as fast, above 1 = faster).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "uploader/md5.h"

#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include <chrono>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void BM_Md5VsOpenSsl(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buf(size);
  std::mt19937_64 rng(1);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  // Enough passes per iteration that the clock reads do not weigh on small buffers.
  const std::size_t passes = std::max<std::size_t>(1, (1u << 20) / size);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < passes; ++i) benchmark::DoNotOptimize(mavrel::uploader::md5_hex(buf));
    auto t1 = Clock::now();
    for (std::size_t i = 0; i < passes; ++i) {
      unsigned char digest[MD5_DIGEST_LENGTH];
      MD5(buf.data(), buf.size(), digest);
      benchmark::DoNotOptimize(digest);
    }
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double bytes = static_cast<double>(size) * static_cast<double>(passes) * static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = bytes / ours / 1e6;
  state.counters["openssl_MBps"] = bytes / theirs / 1e6;
  state.counters["ours_vs_openssl"] = theirs / ours;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Md5VsOpenSsl)->Arg(1 << 10)->Arg(1 << 20)->Arg(32 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
