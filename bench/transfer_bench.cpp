// The transfers against plain libcurl, in one run, on loopback against the tests' own object store
// (in sink mode: it hashes and drops what it receives):
//   - one 1 GiB file as a multipart upload, against 8 parallel plain PUTs of the same parts;
//   - large files at the speed of the link (BM_LargeFilesAtLinkSpeed): one 1 GiB file, and two of
//     512 MiB at once, through the window's engine and through `mavrel --upload`, against 8 plain
//     PUTs at once of the same parts, each beside an MD5 of its own part, and against the same
//     PUTs without hashing; with the engine's processor time per GiB and, for the command-line
//     mode, its peak resident set;
//   - files of 8 MiB and of 32 MiB through the queue (single PUTs), against plain PUTs two at a time;
//   - the peak resident set of the whole process while `mavrel --upload` sends the 1 GiB file, as
//     the kernel counts it, against the bound of 8 part buffers and one single-PUT buffer
//     (288 MiB) and against the same command sending one small file.
// The plain PUTs stream straight from the file; the upload engine reads every body in frames,
// hashes it, asks the service for its targets and checks every ETag.
// speed_vs_plain is the plain reference's time over the engine's (1.0: as fast), the median over
// the rounds; speed_min and speed_max are the extremes.
#include "support/child_process.h"
#include "support/upload_env.h"
#include "uploader/transfer.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <thread>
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
// counts it) and its processor time (user and system, in seconds) into FILE; ends with the
// program's exit code. A program spawned straight from the benchmark would be charged the
// benchmark's own peak at its exec.
int peak_rss_main(char** argv) {
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[3], nullptr, nullptr, argv + 3, environ) != 0) return 127;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ofstream(argv[2]) << usage.ru_maxrss << ' ' << cpu;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a run of the program cost, as the kernel counts it.
struct ChildCost {
  std::uint64_t peak_bytes = 0;  // its peak resident set
  double cpu_seconds = 0;        // user and system
};

// `mavrel --upload FILES` as a child process with folders of its own, against the fake service and
// store of this process.
ChildCost command_line_run(mavrel::testing::FakeService& service, const std::vector<std::filesystem::path>& files,
                           const std::filesystem::path& home) {
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  mavrel::testing::ChildOptions o;
  o.env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
           "XDG_DATA_HOME=" + (home / "data").string(), "PATH=/usr/bin:/bin"};
  o.limit = std::chrono::seconds(600);
  const auto cost_file = home / "cost";
  std::vector<std::string> args{std::filesystem::read_symlink("/proc/self/exe").string(), "--peak-rss-of",
                                cost_file.string(), MAVREL_BINARY, "--upload"};
  for (const auto& f : files) args.push_back(f.string());
  for (const char* a : {"--login", "ana@acme.example", "secreto", "--server"}) args.emplace_back(a);
  args.push_back(service.base_url());
  args.emplace_back("--dest");
  args.emplace_back("Rodaje");
  const auto r = mavrel::testing::run_child(args, o);
  if (r.exit_code != 0)
    throw std::runtime_error("mavrel --upload ended with " + std::to_string(r.exit_code) + ": " + r.err + r.out);
  if (r.out.find("OK verificado") == std::string::npos) throw std::runtime_error("not verified: " + r.out);
  std::uint64_t kib = 0;
  ChildCost cost;
  std::ifstream(cost_file) >> kib >> cost.cpu_seconds;
  cost.peak_bytes = kib * 1024;
  return cost;
}

std::uint64_t command_line_peak(mavrel::testing::FakeService& service, const std::filesystem::path& file,
                                const std::filesystem::path& home) {
  return command_line_run(service, {file}, home).peak_bytes;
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

// ---- Large files at the speed of the link.

// One PUT of the reference: a range of a file to a part URL.
struct LanePut {
  std::string url;
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// What one PUT of a lane keeps while libcurl sends it: how far it has read and, when the lane
// hashes, the MD5 of what it has read, and the ETag of the reply.
struct LaneSend {
  const LanePut* put = nullptr;
  std::uint64_t sent = 0;
  EVP_MD_CTX* md5 = nullptr;
  std::string etag;
};

// Reads the next bytes of the range straight into libcurl's buffer, and hashes them there.
std::size_t lane_read(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* s = static_cast<LaneSend*>(p);
  const std::size_t want = std::min<std::uint64_t>(size * n, s->put->size - s->sent);
  if (want == 0) return 0;
  const ssize_t got = ::pread(s->put->fd, buf, want, static_cast<off_t>(s->put->offset + s->sent));
  if (got <= 0) return CURL_READFUNC_ABORT;
  if (s->md5) EVP_DigestUpdate(s->md5, buf, static_cast<std::size_t>(got));
  s->sent += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

std::size_t lane_header(char* p, std::size_t size, std::size_t n, void* out) {
  std::string_view line(p, size * n);
  if (line.size() > 5 && (line.substr(0, 5) == "ETag:" || line.substr(0, 5) == "etag:")) {
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == ' ' || line.front() == '"')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == '"')) line.remove_suffix(1);
    static_cast<LaneSend*>(out)->etag = std::string(line);
  }
  return size * n;
}

// The reference: `lanes` threads, each with a connection of its own, each sending the next PUT of
// the list until none is left. With `hash`, each PUT's bytes are hashed (OpenSSL's MD5) as they
// are read, beside the send, and the digest is compared with the reply's ETag: the least that a
// client which checks every part can do.
// Returns the lanes' processor time, in seconds.
double lanes_of_puts(const std::vector<LanePut>& puts, std::size_t lanes, bool hash) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> failed{0};
  std::vector<double> cpu(lanes);
  std::vector<std::thread> threads;
  for (std::size_t l = 0; l < lanes; ++l) {
    threads.emplace_back([&, l] {
      CURL* e = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Expect:");
      EVP_MD_CTX* md5 = hash ? EVP_MD_CTX_new() : nullptr;
      for (std::size_t i; (i = next++) < puts.size();) {
        LaneSend send{&puts[i], 0, md5, {}};
        if (md5) EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
        curl_easy_reset(e);
        curl_easy_setopt(e, CURLOPT_URL, puts[i].url.c_str());
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(puts[i].size));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &lane_read);
        curl_easy_setopt(e, CURLOPT_READDATA, &send);
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &lane_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &send);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        long status = 0;
        if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        bool ok = status == 200 && send.sent == puts[i].size;
        if (ok && md5) {
          unsigned char d[EVP_MAX_MD_SIZE];
          unsigned int dn = 0;
          EVP_DigestFinal_ex(md5, d, &dn);
          static constexpr char kHex[] = "0123456789abcdef";
          std::string digest;
          for (unsigned int k = 0; k < dn; ++k) digest += {kHex[d[k] >> 4], kHex[d[k] & 15]};
          ok = digest == send.etag;
        }
        if (!ok) ++failed;
      }
      if (md5) EVP_MD_CTX_free(md5);
      curl_slist_free_all(headers);
      curl_easy_cleanup(e);
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      cpu[l] = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    });
  }
  for (auto& t : threads) t.join();
  if (failed) throw std::runtime_error("a reference PUT failed");
  double total = 0;
  for (double c : cpu) total += c;
  return total;
}

// The span of the store's PUTs after the first `skip` requests it saw: from the first one's head to
// the last one's answer, in seconds.
double puts_span(const mavrel::testing::FakeStore& store, std::size_t skip) {
  const auto seen = store.requests();
  std::optional<Clock::time_point> first, last;
  for (std::size_t i = skip; i < seen.size(); ++i) {
    if (seen[i].method != "PUT") continue;
    if (!first || seen[i].arrived < *first) first = seen[i].arrived;
    if (!last || seen[i].ended > *last) last = seen[i].ended;
  }
  if (!first) throw std::runtime_error("no PUT reached the store");
  return std::chrono::duration<double>(*last - *first).count();
}

// The processor time, in seconds, of this process's threads that the engine runs on: the run
// time's workers, lanes and blocking threads and the HTTP clients' network threads, as their names
// say.
double engine_threads_cpu() {
  double total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    if (name.rfind("worker-", 0) != 0 && name.rfind("lane-", 0) != 0 && name.rfind("blocking-", 0) != 0 &&
        name.rfind("net-", 0) != 0)
      continue;
    std::uint64_t ns = 0;
    std::ifstream(task + "/schedstat") >> ns;  // time on a processor, in nanoseconds
    total += static_cast<double>(ns) / 1e9;
  }
  ::closedir(dir);
  return total;
}

// range(0): 0 through the window's engine (the run time and the network thread of the window, in
// this process), 1 through `mavrel --upload` as a child process. range(1): the files sent at once,
// of 1 GiB together (one of 1 GiB, or two of 512 MiB sharing the 8 parts in flight).
// Each round sends the same bytes three times: the reference (the parts as 8 plain PUTs at once,
// each hashed beside its send and checked against its ETag), the same PUTs without hashing, and
// the engine. Each time is the store's, from the first PUT's head to the last PUT's answer.
// Counters: vs_md5 (the hashed reference's time over the engine's; 1.0 is as fast), vs_plain (the
// same against the PUTs without hashing), each the median of the rounds with its extremes;
// cpu_s_per_GiB, the engine's processor time per GiB sent (the median of the rounds: its threads
// for the window's engine, the whole child for the command line, start-up included); and for the
// command line peak_MiB, the child's peak resident set over all rounds; md5_ref_cpu_s_per_GiB, the
// hashed reference's own (its lanes').
void BM_LargeFilesAtLinkSpeed(benchmark::State& state) {
  const bool command_line = state.range(0) == 1;
  const auto count = static_cast<std::uint64_t>(state.range(1));
  const std::uint64_t file_size = kGiB / count;
  // The window's run time: a worker per processor and its ten blocking threads.
  UploadEnv env({.sink = true, .workers = 0, .blocking = 0});
  mavrel::testing::FakeStore& store = env.store;
  // Files of data that differs in every MiB, written once and read from the page cache as a file
  // just copied from a card would be; each round sends them under new names (links to them),
  // since the store keeps what it received and a file of the same name and size would be skipped.
  std::vector<std::filesystem::path> data;
  for (std::uint64_t f = 0; f < count; ++f)
    data.push_back(env.make_file("data" + std::to_string(f) + ".mov", file_size, static_cast<std::uint32_t>(f + 1)));
  int round = 0;
  std::vector<double> vs_md5, vs_plain, cpu, md5_cpu;
  double ours_total = 0, md5_total = 0, plain_total = 0, peak = 0;
  for (auto _ : state) {
    ++round;
    std::vector<std::filesystem::path> files;
    for (std::uint64_t f = 0; f < count; ++f) {
      files.push_back(data[f].parent_path() / ("link" + std::to_string(round) + "-" + std::to_string(f) + ".mov"));
      std::filesystem::create_hard_link(data[f], files.back());
    }

    // The references: every part of every file, to part URLs of uploads of the store's own.
    std::vector<int> fds;
    std::vector<std::pair<std::string, std::string>> uploads;
    std::vector<LanePut> puts;
    for (std::uint64_t f = 0; f < count; ++f) {
      const std::string key = "reference/link" + std::to_string(round) + "-" + std::to_string(f) + ".mov";
      uploads.emplace_back(key, store.create_multipart(key));
      fds.push_back(open_or_throw(files[f]));
      for (std::uint32_t n = 1; (n - 1) * kPart < file_size; ++n)
        puts.push_back({store.part_url(key, uploads.back().second, n), fds.back(), (n - 1) * kPart,
                        std::min(kPart, file_size - (n - 1) * kPart)});
    }
    double md5_s = 0, plain_s = 0, ours = 0, cpu_s = 0;
    auto references = [&] {
      std::size_t mark = store.requests().size();
      md5_cpu.push_back(lanes_of_puts(puts, mavrel::uploader::MAX_PART_TASKS, true));
      md5_s = puts_span(store, mark);
      mark = store.requests().size();
      lanes_of_puts(puts, mavrel::uploader::MAX_PART_TASKS, false);
      plain_s = puts_span(store, mark);
    };
    auto engine = [&] {
      const std::size_t mark = store.requests().size();
      if (command_line) {
        const ChildCost cost = command_line_run(env.service, files, env.dir / "home");
        cpu_s = cost.cpu_seconds;
        peak = std::max(peak, static_cast<double>(cost.peak_bytes));
      } else {
        const double cpu0 = engine_threads_cpu();
        upload(env, files);
        cpu_s = engine_threads_cpu() - cpu0;
        env.up().clear_finished();
      }
      ours = puts_span(store, mark);
    };
    // Which goes first changes from round to round, so that neither always meets the other's
    // leftovers (or a load that grows or falls over the round) first.
    if (round % 2 == 1) {
      references();
      engine();
    } else {
      engine();
      references();
    }
    for (int fd : fds) ::close(fd);
    for (const auto& [key, id] : uploads) store.abort_multipart(key, id);
    state.SetIterationTime(ours);
    ours_total += ours;
    md5_total += md5_s;
    plain_total += plain_s;
    vs_md5.push_back(md5_s / ours);
    vs_plain.push_back(plain_s / ours);
    cpu.push_back(cpu_s);
    for (const auto& f : files) std::filesystem::remove(f);
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours_total / rounds;
  state.counters["md5_ref_s"] = md5_total / rounds;
  state.counters["plain_ref_s"] = plain_total / rounds;
  state.counters["vs_md5"] = median(vs_md5);
  state.counters["vs_md5_min"] = *std::min_element(vs_md5.begin(), vs_md5.end());
  state.counters["vs_md5_max"] = *std::max_element(vs_md5.begin(), vs_md5.end());
  state.counters["vs_plain"] = median(vs_plain);
  state.counters["vs_plain_min"] = *std::min_element(vs_plain.begin(), vs_plain.end());
  state.counters["vs_plain_max"] = *std::max_element(vs_plain.begin(), vs_plain.end());
  state.counters["cpu_s_per_GiB"] = median(cpu);
  state.counters["md5_ref_cpu_s_per_GiB"] = median(md5_cpu);
  if (command_line) state.counters["peak_MiB"] = peak / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_LargeFilesAtLinkSpeed)
    ->ArgNames({"command_line", "files"})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({1, 1})
    ->Args({1, 2})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

// Started as "transfer_bench --serve": the fake service and a store that hashes and drops what it
// receives, alone, for profiling `mavrel --upload` by itself; prints the command's options for
// them (a file's path goes before them) and serves until its standard input ends.
int serve_main() {
  mavrel::testing::FakeStore store;
  store.set_sink(true);
  mavrel::testing::FakeService service;
  mavrel::testing::wire_service(service, store);
  std::printf("%s --upload FILE... --login ana@acme.example secreto --server %s --dest Rodaje\n", MAVREL_BINARY,
              service.base_url().c_str());
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 3 && std::string_view(argv[1]) == "--peak-rss-of") return peak_rss_main(argv);
  if (argc == 2 && std::string_view(argv[1]) == "--serve") return serve_main();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
