#pragma once
// The transfer side of the upload engine: the worker's limits and the route probe, the PUT with its
// progress body, and the pieces of a multipart upload (part reads, part URLs, part tasks). It
// reaches the engine through EngineState's public steps alone (engine_state.h), each one short
// hold of its lock, which it cannot take itself; never through the Uploader.
#include "api/api_error.h"
#include "common/ascii.h"
#include "net/http.h"
#include "rt/sync.h"
#include "uploader/engine_state.h"
#include "uploader/file_body.h"
#include "uploader/part_number.h"
#include "uploader/upload_error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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
// Sends of a file in one run of its item while it changes under them (written to, replaced,
// cut or grown while it is sent): each goes as the file is then. Only one that changes under
// all of them ends in the changed-file error.
inline constexpr int FILE_SENDS = 3;
// Files opened ahead at once while both item slots are busy (open_early).
inline constexpr std::size_t EARLY_OPENS = 16;

// The PUT. The wait before attempt k+1 is the retry base (UploaderConfig::retry_base, 800 ms in
// the program) times 2^k. Bodies go out in frames of FRAME_SIZE (file_body.h).
inline constexpr int PUT_ATTEMPTS = 5;
inline constexpr std::chrono::milliseconds RETRY_BASE_MS{800};

// Multipart uploads. Parts are never held whole in memory (a part is streamed from its file), so
// the part size bounds no allocation; it must only be one the store accepts: at most 5 GiB, and
// at most 10,000 parts in one upload.
inline constexpr std::uint64_t MIN_PART_SIZE = 33'554'432;
inline constexpr std::uint64_t MAX_PART_SIZE = 5'368'709'120;
inline constexpr std::uint32_t MAX_PARTS = 10'000;
inline constexpr std::size_t MAX_PART_TASKS = 8;
inline constexpr std::uint32_t URL_BATCH = 100;

inline constexpr const char* OCTET_STREAM = "application/octet-stream";

// The parts of a file of `size` bytes: its size divided by the part size, rounded up, and at
// least 1 (an empty file is one empty part). Nothing when the part size is below MIN_PART_SIZE or
// above MAX_PART_SIZE, or when the store would refuse that many parts.
std::optional<std::uint32_t> part_count(std::uint64_t size, std::uint64_t part_size);

// ---- The worker and the item task ----

// A file opened for an item (open_on_pool).
struct OpenedFile {
  std::shared_ptr<const platform::OpenFile> file;
  std::optional<ReadAhead> ahead;
};

// The open (and read, as open_on_pool's) of the file of an item that the worker starts soon,
// begun while both item slots are busy, so that the item finds its file read when its turn comes
// rather than wait for the pool then. The job sends its result; an item that never comes to take
// it (cancelled, removed, or not among the next after all) drops it, and the file is closed.
struct EarlyOpen {
  std::string id;
  std::filesystem::path path;
  rt::Channel<Result<OpenedFile, UploadError>>::Receiver opened;
};

// The body of the queue worker; only Uploader::ensure_worker starts it (having counted it).
rt::Task<void> run_worker(std::shared_ptr<EngineState> state);
// The route decision, made by the first worker of the process.
rt::Task<void> probe_route(EngineState& state);
// One item from running to its outcome, recorded in the queue, which is then saved. `early`: its
// file's open begun before it started (open_early), if any.
rt::Task<void> item_task(std::shared_ptr<EngineState> state, std::string id, std::optional<EarlyOpen> early = {});
rt::Task<void> upload_item(EngineState& state, std::string id, rt::CancellationToken token,
                           std::optional<EarlyOpen> early = {});
// Aborts a multipart upload at the service in a task of its own, which nobody waits for.
void abort_in_background(EngineState& state, std::string key, std::string upload_id);
// The remote files of a destination folder (name to size), listed once per worker run.
rt::Task<Result<std::shared_ptr<const RemoteFiles>, api::ApiError>> remote_files(EngineState& state,
                                                                                 std::string dest_dir);

// ---- Route probe ----

struct RouteChoice {
  bool accelerate = false;
  std::string route;  // "Ruta acelerada (N ms)" or "Ruta directa (N ms)"
};
// The storage's rules for a bucket name: 3 to 63 lower-case letters, digits, dots and hyphens,
// beginning and ending with a letter or digit, no two dots in a row, not an IPv4 address. Only
// such a name is put into the probe's host names.
bool valid_bucket_name(std::string_view name);

// Acceleration only when the direct endpoint is slower than 60 ms and the accelerated one needs
// less than 0.8 of its time (both strict).
RouteChoice choose_route(double direct_ms, double accel_ms);

// The best time in milliseconds of PROBE_TRIES HEAD requests, one after another, to
// "{scheme}://{host}/". A failed request counts with the time it took to fail.
rt::Task<double> probe_latency(net::Client& client, std::string host, std::string scheme = "https");

// ---- PUT ----

// What a PUT that the store accepted leaves: the reply's ETag as received and the MD5 of exactly
// the bytes that its attempt sent.
struct PutReply {
  std::string etag;
  std::string digest;
};

// One PUT of a file range to a presigned URL, on behalf of an item's run.
struct PutRequest {
  std::string url;
  FileRange body;
  std::optional<ReadAhead> first_read;  // the range read ahead, for the first attempt only
  std::string content_type;             // empty: no Content-Type header
  std::string item_id;
  std::uint32_t part_number = 0;  // 0 for a single PUT
  rt::CancellationToken token;    // the item run's: stops the PUT at once
};

// The PUT with its retries; each attempt reads and hashes the range afresh while sending it, but
// for the first one's range when it was read ahead. A read failure (the file cut or unreadable)
// ends it at once as UploadError::Read, without a retry.
rt::Task<Result<PutReply, UploadError>> put_with_retry(EngineState& state, PutRequest put);

// The reply's ETag: the value of its first "etag" header without blanks at either end, when every
// byte is visible ASCII or a tab; else "".
std::string reply_etag(const net::Response& r);
// The ETag with every leading and trailing '"' removed equals the digest, letters compared without
// regard to case (a store may write its hexadecimal digits in upper case).
bool etag_matches(std::string_view etag, std::string_view digest);
// No byte below 0x20 but the tab, and no 0x7F.
using ascii::valid_header_value;

// ---- Single and multipart uploads ----

// How one send of an item's file ended.
struct Sent {
  std::optional<UploadError> error;  // none: the store holds the file as it is
  // The store took an object of this send that is not the file as it is now (the file changed
  // after it was read): an object that the skip by name and size could take for the file.
  bool wrong_object = false;
};

// The item's file as its turn finds it, open (opened), described by the item (its size and time,
// which the item follows) and of at most SINGLE_PUT_LIMIT bytes: announced at its size and sent
// (read and hashed on the way) with one PUT.
rt::Task<Sent> upload_single(EngineState& state, Item item, OpenedFile opened, rt::CancellationToken token);

// The multipart upload that one run of an item works on, once it is known: what a cancelled run
// aborts, even when a retry has cleared the item meanwhile.
struct MultipartRun {
  std::optional<std::string> key;
  std::optional<std::string> upload_id;
};
// A larger file, open and described by the item, in three steps: a new multipart upload planned
// or a stored one resumed, its missing parts sent, then the upload completed (multipart.cpp).
rt::Task<Sent> upload_multipart(EngineState& state, std::string id, std::shared_ptr<const platform::OpenFile> file,
                                rt::CancellationToken token, MultipartRun& run);

// ---- Reads ----

// The item's file, opened for reading without blocking on it: a regular file only. Blocking: for
// the pool for blocking work.
Result<std::shared_ptr<const platform::OpenFile>, UploadError> open_item_file(const std::filesystem::path& path);
// The item's file, opened by a job on the pool for blocking work; with `read_small`, a file of one
// frame or less is read whole and hashed by the same job. A job that cannot run is a read failure
// too.
rt::Task<Result<OpenedFile, UploadError>> open_on_pool(EngineState& state, std::filesystem::path path,
                                                       bool read_small);
// Opens in one job on the pool the files of the next items in a row that are single PUTs that
// their folders' kept listings do not skip: at most EARLY_OPENS, and no more than one frame of
// reads ahead between them (the first is always taken). Empty when the next item is none of
// those (it then opens its file itself).
std::deque<EarlyOpen> open_early(EngineState& state);
// The modification time of an open file as an item keeps it (seconds since 1970, 0 before).
double item_mtime(const platform::OpenFile& file);
// The open file is still the file at its path as it was when opened: the path names that same
// regular file (no link, folder, pipe or other file put in its place since) and its size and
// modification time are those it had then. Two look-ups of metadata, no read: made in the item's
// task (a job on the pool would cost more than the look-ups, once per file).
bool still_the_file(const std::filesystem::path& path, const platform::OpenFile& file);
// The error of a file that changed while it was sent.
UploadError file_changed_error();

// ---- Multipart ----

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

// Everything one part task owns (built with designated initialisers: its fields are many).
struct PartJob {
  std::shared_ptr<EngineState> state;
  std::string item_id;
  std::shared_ptr<const platform::OpenFile> file;
  std::uint64_t size = 0;  // the file's size that the parts were planned for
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

// Finds the URL of one part (fetching a batch when needed), sends the part (read and hashed on the
// way) and checks its ETag: the part number and the ETag exactly as received.
rt::Task<Result<std::pair<std::uint32_t, std::string>, UploadError>> upload_part(PartJob job);

}  // namespace mavrel::uploader
