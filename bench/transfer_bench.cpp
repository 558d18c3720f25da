// The transfers against plain libcurl, in one run, on loopback against the tests' own object store
// (in sink mode: it hashes and drops what it receives):
//   - one 1 GiB file as a multipart upload, against 8 parallel plain PUTs of the same parts;
//   - files of 8 MiB and of 32 MiB through the queue (single PUTs), against plain PUTs two at a time;
//   - the peak resident set of the whole process while `mavrel --upload` sends the 1 GiB file, as
//     the kernel counts it, against the bound of 8 part buffers and one single-PUT buffer
//     (288 MiB) and against the same command sending one small file.
// The plain PUTs stream straight from the file and hash nothing; the upload engine reads every
// body into memory, hashes it, asks the service for its targets and checks every ETag.
// speed_vs_plain is the plain reference's time over the engine's (1.0: as fast), the median over
// the rounds; speed_min and speed_max are the extremes.
#include "support/child_process.h"
#include "support/upload_env.h"
#include "uploader/transfer.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mavrel::testing::UploadEnv;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPart = 33'554'432;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kSmall = 8ull << 20;

// One plain PUT: a range of a file to a URL.
struct PlainPut {
  std::string url;
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
};

std::size_t read_range(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* job = static_cast<PlainPut*>(p);
  const std::size_t want = std::min<std::uint64_t>(size * n, job->size - job->sent);
  if (want == 0) return 0;
  const ssize_t got = ::pread(job->fd, buf, want, static_cast<off_t>(job->offset + job->sent));
  if (got <= 0) return CURL_READFUNC_ABORT;
  job->sent += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The reference: the PUTs through one curl multi handle, at most `parallel` at a time.
double plain_puts(std::vector<PlainPut>& jobs, std::size_t parallel) {
  const auto start = Clock::now();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  std::size_t next = 0, running = 0, failed = 0;
  auto launch = [&] {
    while (running < parallel && next < jobs.size()) {
      PlainPut& j = jobs[next++];
      CURL* e = curl_easy_init();
      curl_easy_setopt(e, CURLOPT_URL, j.url.c_str());
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(j.size));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &read_range);
      curl_easy_setopt(e, CURLOPT_READDATA, &j);
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_multi_add_handle(multi, e);
      ++running;
    }
  };
  launch();
  while (running > 0) {
    int still = 0;
    curl_multi_perform(multi, &still);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (m->data.result != CURLE_OK || status != 200) ++failed;
      curl_multi_remove_handle(multi, m->easy_handle);
      curl_easy_cleanup(m->easy_handle);
      --running;
    }
    launch();
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  if (failed) throw std::runtime_error("a plain PUT failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int open_or_throw(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + p.string());
  return fd;
}

// The middle of the per-round ratios (plain time over ours): each round runs the reference and the
// engine back to back, so a round's ratio is taken under the same load, and the median leaves out
// the rounds that another process on the machine disturbed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs the queue until it is empty and every item is done; the seconds it took.
double upload(UploadEnv& env, const std::vector<std::filesystem::path>& files) {
  const auto start = Clock::now();
  const auto ids = env.add(files);
  if (!env.wait_idle(std::chrono::minutes(30))) throw std::runtime_error("the queue did not end");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& id : ids)
    if (env.item(id).status != mavrel::uploader::ItemStatus::Done)
      throw std::runtime_error("an item ended " + env.item(id).error.value_or("without text"));
  return seconds;
}

void BM_OneGiBMultipartAgainstEightPlainPuts(benchmark::State& state) {
  UploadEnv env({.sink = true, .workers = 0});
  int round = 0;
  double plain_total = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    ++round;
    const auto file = env.make_sparse("big" + std::to_string(round) + ".mov", kGiB);

    // The reference: the same parts, 8 at a time, to part URLs of an upload of the store's own.
    const std::string ref_key = "reference/big" + std::to_string(round) + ".mov";
    const std::string ref_id = env.store.create_multipart(ref_key);
    const int fd = open_or_throw(file);
    std::vector<PlainPut> jobs;
    for (std::uint32_t n = 1; (n - 1) * kPart < kGiB; ++n)
      jobs.push_back({env.store.part_url(ref_key, ref_id, n), fd, (n - 1) * kPart,
                      std::min(kPart, kGiB - (n - 1) * kPart), 0});
    const double reference = plain_puts(jobs, 8);
    ::close(fd);
    env.store.abort_multipart(ref_key, ref_id);

    const double ours = upload(env, {file});
    state.SetIterationTime(ours);
    plain_total += reference;
    ratios.push_back(reference / ours);
    std::filesystem::remove(file);
  }
  state.counters["plain_s"] = plain_total / static_cast<double>(state.iterations());
  state.counters["speed_vs_plain"] = median(ratios);
  state.counters["speed_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["speed_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_OneGiBMultipartAgainstEightPlainPuts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// The resume of the 1 GiB multipart upload after a restart, with all 32 of its parts stored (and
// saved) by the earlier run, whose completion failed: what the run that resumes it takes, from
// resume_paused to the completed upload. The stored parts are read again and hashed before the
// upload is completed, so this is the cost of that check for 1 GiB (compare the time of sending
// it, BM_OneGiBMultipartAgainstEightPlainPuts). The file is sparse: the reads come from no disk,
// so the check costs its hashing and copies.
void BM_OneGiBResumeOfStoredParts(benchmark::State& state) {
  using mavrel::uploader::ItemStatus;
  UploadEnv env({.sink = true, .workers = 0});
  int round = 0;
  for (auto _ : state) {
    ++round;
    const auto file = env.make_sparse("resume" + std::to_string(round) + ".mov", kGiB);
    // The earlier run: every part sent and saved, the completion refused.
    env.service.set_handler([](const mavrel::testing::RecordedRequest& r) -> std::optional<mavrel::testing::Reply> {
      if (r.path != "/api/upload/complete") return std::nullopt;
      mavrel::testing::Reply refused;
      refused.status = 500;
      return refused;
    });
    const auto ids = env.add({file});
    if (!env.wait_idle(std::chrono::minutes(30))) throw std::runtime_error("the queue did not end");
    const auto first = env.item(ids[0]);
    if (first.status != ItemStatus::Error || first.etags.size() != 32) throw std::runtime_error("no stored parts");
    env.service.set_handler(nullptr);
    // As a kill before the completion leaves it: the item paused with its parts.
    env.stop();
    const auto queue = env.config_dir / "pc-queue.json";
    std::string text = mavrel::testing::read_file(queue);
    const auto at = text.find("\"status\":\"error\"");
    if (at == std::string::npos) throw std::runtime_error("no item in error");
    text.replace(at, 16, "\"status\":\"paused\"");
    mavrel::testing::write_file(queue, text);
    env.start();

    const auto start = Clock::now();
    env.up().resume_paused();
    if (!env.wait_idle(std::chrono::minutes(30))) throw std::runtime_error("the queue did not end");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    const auto done = env.item(ids[0]);
    if (done.status != ItemStatus::Done || done.upload_id != first.upload_id)
      throw std::runtime_error("the resume ended " + done.error.value_or("without resuming"));
    env.up().clear_finished();
    std::filesystem::remove(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_OneGiBResumeOfStoredParts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Files of range(0) MiB, 1.6 GB in all, as single PUTs through the queue.
void BM_SingleFilesAgainstPlainPutsTwoAtATime(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  const int count = static_cast<int>((1600ull << 20) / size);
  UploadEnv env({.sink = true, .workers = 0});
  int round = 0;
  double plain_total = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    ++round;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < count; ++i)
      files.push_back(env.make_sparse("r" + std::to_string(round) + "-f" + std::to_string(i) + ".mov", size));

    std::vector<int> fds;
    std::vector<PlainPut> jobs;
    for (int i = 0; i < count; ++i) {
      fds.push_back(open_or_throw(files[static_cast<std::size_t>(i)]));
      jobs.push_back({env.store.object_url("reference/r" + std::to_string(round) + "/f" + std::to_string(i) + ".mov"),
                      fds.back(), 0, size, 0});
    }
    const double reference = plain_puts(jobs, 2);
    for (int fd : fds) ::close(fd);

    const double ours = upload(env, files);
    state.SetIterationTime(ours);
    plain_total += reference;
    ratios.push_back(reference / ours);
    for (const auto& f : files) std::filesystem::remove(f);
  }
  state.counters["files"] = count;
  state.counters["plain_s"] = plain_total / static_cast<double>(state.iterations());
  state.counters["speed_vs_plain"] = median(ratios);
  state.counters["speed_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["speed_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
}
BENCHMARK(BM_SingleFilesAgainstPlainPutsTwoAtATime)
    ->Arg(8)
    ->Arg(32)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Started as "transfer_bench --peak-rss-of FILE program args...": runs the program as a child of
// this fresh, small process, waits for it, and writes its peak resident set (KiB, as the kernel
// counts it) into FILE; ends with the program's exit code. A program spawned straight from the
// benchmark would be charged the benchmark's own peak at its exec.
int peak_rss_main(char** argv) {
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[3], nullptr, nullptr, argv + 3, environ) != 0) return 127;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  std::ofstream(argv[2]) << usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// `mavrel --upload` as a child process with folders of its own, against the fake service and
// store of this process. Returns the child's peak resident set in bytes.
std::uint64_t command_line_peak(mavrel::testing::FakeService& service, const std::filesystem::path& file,
                                const std::filesystem::path& home) {
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  mavrel::testing::ChildOptions o;
  o.env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
           "XDG_DATA_HOME=" + (home / "data").string(), "PATH=/usr/bin:/bin"};
  o.limit = std::chrono::seconds(600);
  const auto peak_file = home / "peak_kib";
  const auto r = mavrel::testing::run_child(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--peak-rss-of", peak_file.string(), MAVREL_BINARY,
       "--upload", file.string(), "--login", "ana@acme.example", "secreto", "--server", service.base_url(), "--dest",
       "Rodaje"},
      o);
  if (r.exit_code != 0)
    throw std::runtime_error("mavrel --upload ended with " + std::to_string(r.exit_code) + ": " + r.err + r.out);
  if (r.out.find("OK verificado") == std::string::npos) throw std::runtime_error("not verified: " + r.out);
  std::uint64_t kib = 0;
  std::ifstream(peak_file) >> kib;
  return kib * 1024;
}

void BM_CommandLineOneGiBPeakResidentSet(benchmark::State& state) {
  mavrel::testing::TempDir dir("mavrel-bench");
  mavrel::testing::FakeStore store;
  store.set_sink(true);
  mavrel::testing::FakeService service;
  mavrel::testing::wire_service(service, store);
  // Files of zeros that take no room on disk; a new name each time, since the store keeps what
  // it received and a file of the same name and size would be skipped.
  auto sparse = [&](const std::string& name, std::uint64_t size) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary);
    std::filesystem::resize_file(p, size);
    return p;
  };

  const double idle = static_cast<double>(command_line_peak(service, sparse("small.mov", 1000), dir / "home"));
  double peak = 0;
  int round = 0;
  for (auto _ : state) {
    const auto file = sparse("big" + std::to_string(++round) + ".mov", kGiB);
    const auto start = Clock::now();
    peak = std::max(peak, static_cast<double>(command_line_peak(service, file, dir / "home")));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::filesystem::remove(file);
  }
  const double bound = 288.0 * (1 << 20);
  state.counters["peak_MiB"] = peak / (1 << 20);
  state.counters["small_file_MiB"] = idle / (1 << 20);
  state.counters["bound_MiB"] = bound / (1 << 20);
  state.counters["peak_vs_bound"] = peak / bound;
}
BENCHMARK(BM_CommandLineOneGiBPeakResidentSet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string_view(argv[1]) == "--peak-rss-of") return peak_rss_main(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
