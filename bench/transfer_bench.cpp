// The transfers against plain libcurl, in one run, on loopback against the tests' own object store
// (in sink mode: it hashes and drops what it receives):
//   - one 1 GiB file as a multipart upload, against 8 parallel plain PUTs of the same parts;
//   - 200 files of 8 MiB through the queue, against plain PUTs two at a time;
//   - the peak memory of the 1 GiB upload, against the bound of 8 part buffers.
// The plain PUTs stream straight from the file and hash nothing; the upload engine reads every
// body into memory, hashes it, asks the service for its targets and checks every ETag.
// Each benchmark reports the engine's time and the ratio to the plain reference as counters.
#include "support/upload_env.h"
#include "uploader/transfer.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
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

// Resident-set figures of this process, in bytes: the current size and the peak since the last
// reset_peak().
std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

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

    const std::uint64_t before = status_kib("VmRSS:") * 1024;
    reset_peak();
    const double ours = upload(env, {file});
    const std::uint64_t peak = status_kib("VmHWM:") * 1024;

    state.SetIterationTime(ours);
    state.counters["plain_s"] = reference;
    state.counters["ratio"] = ours / reference;
    const double bound = static_cast<double>(mavrel::uploader::MAX_PART_TASKS * kPart);
    state.counters["peak_MiB"] = static_cast<double>(peak - std::min(peak, before)) / (1 << 20);
    state.counters["bound_MiB"] = bound / (1 << 20);
    state.counters["peak_ratio"] = static_cast<double>(peak - std::min(peak, before)) / bound;
    std::filesystem::remove(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_OneGiBMultipartAgainstEightPlainPuts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_TwoHundredSmallFilesAgainstPlainPutsTwoAtATime(benchmark::State& state) {
  UploadEnv env({.sink = true, .workers = 0});
  int round = 0;
  for (auto _ : state) {
    ++round;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 200; ++i)
      files.push_back(env.make_sparse("r" + std::to_string(round) + "-f" + std::to_string(i) + ".mov", kSmall));

    std::vector<int> fds;
    std::vector<PlainPut> jobs;
    for (int i = 0; i < 200; ++i) {
      fds.push_back(open_or_throw(files[static_cast<std::size_t>(i)]));
      jobs.push_back({env.store.object_url("reference/r" + std::to_string(round) + "/f" + std::to_string(i) + ".mov"),
                      fds.back(), 0, kSmall, 0});
    }
    const double reference = plain_puts(jobs, 2);
    for (int fd : fds) ::close(fd);

    const double ours = upload(env, files);
    state.SetIterationTime(ours);
    state.counters["plain_s"] = reference;
    state.counters["ratio"] = ours / reference;
    for (const auto& f : files) std::filesystem::remove(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 200 * kSmall));
}
BENCHMARK(BM_TwoHundredSmallFilesAgainstPlainPutsTwoAtATime)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
