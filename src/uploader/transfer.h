#pragma once
// The transfer side of the upload engine: the worker's limits and the route probe, the PUT with its
// progress body, and the pieces of a multipart upload (part reads, part URLs, part tasks).
#include "common/ascii.h"
#include "uploader/uploader.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavrel::uploader {

// The queue worker and the route probe.
inline constexpr std::size_t MAX_ITEM_TASKS = 2;
inline constexpr int PROBE_TRIES = 3;
inline constexpr std::chrono::seconds PROBE_TIMEOUT{5};
inline constexpr double ACCEL_MIN_DIRECT_MS = 60.0;
inline constexpr double ACCEL_RATIO = 0.8;

// The item upload: files up to this size go up with one PUT.
inline constexpr std::uint64_t SINGLE_PUT_LIMIT = 33'554'432;

// The PUT. The wait before attempt k+1 is the retry base (UploaderConfig::retry_base, 800 ms in
// the program) times 2^k.
inline constexpr int PUT_ATTEMPTS = 5;
inline constexpr std::chrono::milliseconds RETRY_BASE_MS{800};
inline constexpr std::size_t FRAME_SIZE = 1'048'576;
inline constexpr std::chrono::seconds SPEED_WINDOW{4};
inline constexpr std::chrono::milliseconds SPEED_MIN_SPAN{500};

// Multipart uploads.
inline constexpr std::uint64_t MIN_PART_SIZE = 33'554'432;
inline constexpr std::size_t MAX_PART_TASKS = 8;
inline constexpr std::uint32_t URL_BATCH = 100;

inline constexpr const char* OCTET_STREAM = "application/octet-stream";

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// ---- Route probe ----

struct RouteChoice {
  bool accelerate = false;
  std::string route;  // "Ruta acelerada (N ms)" or "Ruta directa (N ms)"
};
// Acceleration only when the direct endpoint is slower than 60 ms and the accelerated one needs
// less than 0.8 of its time (both strict).
RouteChoice choose_route(double direct_ms, double accel_ms);

// The best time in milliseconds of PROBE_TRIES HEAD requests, one after another, to
// "{scheme}://{host}/". A failed request counts with the time it took to fail.
rt::Task<double> probe_latency(net::Client& client, std::string host, std::string scheme = "https");

// ---- PUT ----

// The request body of one PUT attempt: 1 MiB slices of the shared buffer, no copies. Each frame's
// length goes out on the attempt's progress channel as the HTTP client takes the frame; the body
// touches no lock of the engine.
class ProgressBody final : public net::BodyStream {
 public:
  ProgressBody(SharedBytes body, rt::Channel<std::uint64_t>::Sender progress);
  std::span<const std::uint8_t> pull() override;

 private:
  rt::Channel<std::uint64_t>::Sender progress_;
  SharedBytes body_;
  std::size_t next_ = 0;
  std::size_t frames_left_;
};

// The bookkeeping of one frame handed to the HTTP client: the part's progress (capped at the
// body's length), the process-wide byte count, the speed samples of the last SPEED_WINDOW and the
// speed, recomputed once the samples span more than SPEED_MIN_SPAN. Called under the Uploader's lock.
void record_progress(UploaderState& st, const std::string& item_id, std::uint32_t part_number, std::uint64_t frame,
                     std::uint64_t body_length, std::chrono::steady_clock::time_point now);

// The reply's ETag: its first "etag" header when every byte is visible ASCII or a tab, else "".
std::string reply_etag(const net::Response& r);
// The ETag with every leading and trailing '"' removed equals the digest, byte for byte.
bool etag_matches(std::string_view etag, std::string_view digest);
// No byte below 0x20 but the tab, and no 0x7F.
using ascii::valid_header_value;

// ---- Reads ----

// The whole file, as far as it goes now. Blocking: for the pool for blocking work.
Result<Bytes, UploadError> read_whole_file(const std::filesystem::path& path);
// Part n (from 1) of the file: part_size bytes from (n-1) x part_size, fewer at the end of the
// file, possibly none. The buffer has room for a whole part. Blocking.
Result<Bytes, UploadError> read_part(const std::filesystem::path& path, std::uint32_t n, std::uint64_t part_size);

// ---- Multipart ----

// A key of the service's part-URL map as a part number: an optional "+" and decimal digits up to
// 4,294,967,295 (leading zeros allowed); anything else is no part number.
std::optional<std::uint32_t> parse_part_number(std::string_view key);

// The presigned part URLs of one multipart call, shared by its part tasks. `fetch_lock` lets one
// task at a time look again and ask the service for a batch; it is always taken before the map's
// mutex, which is held only inside lookup and merge.
class PartUrlCache {
 public:
  std::optional<std::string> lookup(std::uint32_t n) const;
  std::optional<std::string> merge(const std::vector<std::pair<std::uint32_t, std::string>>& entries, std::uint32_t n);

  rt::AsyncMutex fetch_lock;

 private:
  mutable std::mutex m_;
  std::map<std::uint32_t, std::string> part_urls_;
};

// Everything one part task owns.
struct PartJob {
  std::shared_ptr<Uploader> uploader;
  std::string item_id;
  std::filesystem::path path;
  std::string key;
  std::string upload_id;
  std::uint32_t part_number = 0;
  std::uint32_t part_count = 0;
  std::uint64_t part_size = 0;
  bool accelerate = false;
  rt::CancellationToken token;
  std::shared_ptr<PartUrlCache> cache;
  rt::Permit permit;  // one of the process's part permits, given back when the task ends
};

// Reads, hashes, finds the URL of (fetching a batch when needed), sends and checks one part:
// the part number and the ETag exactly as received.
rt::Task<Result<std::pair<std::uint32_t, std::string>, UploadError>> upload_part(PartJob job);

}  // namespace mavrel::uploader
