// New TLS connections through the HTTP client against plain libcurl, in one run, on loopback: a
// TLS server whose certificate an authority of our own signs, and clients that trust the system's
// root authorities plus that one (as many roots as the program builds in). Every request asks the
// server to close its connection, so each one sets up a new TLS connection and verifies the chain.
// The plain reference reads the same roots from a file (libcurl's usual way) with one reused easy
// handle.
// Counters: milliseconds per connection for each, `speed_vs_plain` (plain time over ours: 1.0 is as
// fast) and the processor time of the whole process per connection in each (server included).
#include "net/ca_bundle.h"
#include "net/http.h"
#include "rt/runtime.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_cert.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using namespace mavrel;
using Clock = std::chrono::steady_clock;
using testing::TestCert;

constexpr int kConnections = 100;

double process_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_NewTlsConnectionsAgainstPlainLibcurl(benchmark::State& state) {
  const TestCert authority("Bench Authority", true, nullptr);
  const TestCert server_cert("127.0.0.1", false, &authority);
  const std::string roots = std::string(net::ca_bundle()) + authority.pem();
  testing::TempDir dir("mavrel-bench-tls");
  const auto roots_file = dir / "roots.pem";
  std::ofstream(roots_file, std::ios::binary) << roots;

  testing::HttpServer server(server_cert);
  server.get("/", [](const testing::HttpServer::Request&, testing::HttpServer::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.start();
  const std::string url = server.url("/");

  rt::Runtime rt(2, 2);
  net::ClientOptions options;
  options.root_authorities = roots;
  net::Client client(options);
  CURL* plain = curl_easy_init();

  double ours = 0, reference = 0, ours_cpu = 0, reference_cpu = 0;
  for (auto _ : state) {
    double c0 = process_seconds();
    auto t0 = Clock::now();
    for (int i = 0; i < kConnections; ++i) {
      net::Request r;
      r.url = url;
      r.headers.push_back({"Connection", "close"});
      const auto reply = rt.block_on(client.send(std::move(r)));
      if (reply.status != 200) throw std::runtime_error("a request failed: " + reply.error.value_or("?"));
    }
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    ours += t;
    ours_cpu += process_seconds() - c0;
    state.SetIterationTime(t);

    c0 = process_seconds();
    t0 = Clock::now();
    for (int i = 0; i < kConnections; ++i) {
      curl_easy_reset(plain);
      curl_easy_setopt(plain, CURLOPT_URL, url.c_str());
      curl_easy_setopt(plain, CURLOPT_CAINFO, roots_file.c_str());
      curl_easy_setopt(plain, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, &discard);
      long status = 0;
      if (curl_easy_perform(plain) != CURLE_OK || (curl_easy_getinfo(plain, CURLINFO_RESPONSE_CODE, &status), status != 200))
        throw std::runtime_error("a plain request failed");
    }
    reference += std::chrono::duration<double>(Clock::now() - t0).count();
    reference_cpu += process_seconds() - c0;
  }
  curl_easy_cleanup(plain);
  server.stop();

  const double per = static_cast<double>(state.iterations()) * kConnections / 1e3;
  state.counters["ours_ms"] = ours / per;
  state.counters["plain_ms"] = reference / per;
  state.counters["speed_vs_plain"] = reference / ours;
  state.counters["ours_cpu_ms"] = ours_cpu / per;
  state.counters["plain_cpu_ms"] = reference_cpu / per;
}
BENCHMARK(BM_NewTlsConnectionsAgainstPlainLibcurl)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
