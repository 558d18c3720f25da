#pragma once
// The upload engine: the persistent queue, its worker, and the transfer of each item to object
// storage. All mutable state sits in UploaderState behind one mutex, held only for short copies and
// edits: nothing is awaited, sent or written to disk while it is held.
#include "api/api_client.h"
#include "common/result.h"
#include "net/http.h"
#include "rt/cancel.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "uploader/settings.h"
#include "uploader/item.h"
#include "uploader/upload_error.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mavrel::uploader {

struct Summary {
  std::uint64_t done = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
  std::uint64_t active = 0;
  std::uint64_t paused = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct StateSnapshot {
  std::vector<Item> items;
  bool running = false;
  double speed = 0;
  std::string route;
  std::string dest_dir;
  Summary summary;
};

struct UploaderState {
  std::vector<Item> items;
  std::string route;
  std::string bucket;
  std::string dest_dir;
  std::map<std::string, std::map<std::string, std::uint64_t>> listing_cache;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> speed_samples;
  std::map<std::pair<std::string, std::uint32_t>, std::uint64_t> part_progress;
  std::map<std::string, rt::CancellationToken> cancel_tokens;
  double speed = 0;
  std::uint64_t sent_bytes = 0;
  bool running = false;
  std::optional<bool> accelerate;
};

// Where the engine runs its tasks and blocking work, and the endpoints and waits it uses.
// The defaults are the program's; tests point the endpoints at servers of their own and shorten
// the waits.
struct UploaderConfig {
  rt::Executor executor;           // the mode's run time: worker, item and part tasks
  rt::Executor blocking_executor;  // file reads and folder walks
  std::string direct_domain = MAVREL_S3_DIRECT_DOMAIN;  // the bucket's regional endpoint
  std::string accel_domain = MAVREL_S3_ACCEL_DOMAIN;    // its transfer-acceleration endpoint
  std::string probe_scheme = "https";
  std::chrono::milliseconds retry_base{800};  // tests only: shorter waits between PUT attempts
};

class Uploader : public std::enable_shared_from_this<Uploader> {
 public:
  // Throws std::runtime_error (its text holds "put client") when the object-storage client cannot
  // be built.
  static std::shared_ptr<Uploader> create(std::shared_ptr<api::ApiClient> api, const std::filesystem::path& config_dir,
                                          UploaderConfig config);

  // Accessors.
  void set_bucket(std::string bucket);
  void set_dest(std::string_view dest);
  std::string dest_dir() const;
  std::optional<Item> get_item(std::string_view id) const;
  void set_progress(std::string_view id, std::uint64_t part_size);
  void ensure_worker();

  // The queue file.
  void save_queue();
  void load_queue();

  // Queue operations, the snapshot and the report.
  void resume_paused();
  void retry(std::string_view id);
  void cancel(std::string_view id);
  void clear_finished();
  void cancel_all();
  StateSnapshot snapshot() const;
  std::string report_text() const;

  // Adding local files and folders (blocking: runs on the pool for blocking work).
  std::uint64_t add_paths(std::vector<std::filesystem::path> paths);

  // Transfers.
  static rt::Task<void> run_worker(std::shared_ptr<Uploader> self);
  rt::Task<void> probe_route();
  static rt::Task<void> item_task(std::shared_ptr<Uploader> self, std::string id);
  rt::Task<void> upload_item(std::string id);
  rt::Task<Result<std::map<std::string, std::uint64_t>, api::ApiError>> remote_files(std::string dest_dir);
  rt::Task<Result<Unit, UploadError>> upload_single(Item item, rt::CancellationToken token);
  rt::Task<Result<std::string, UploadError>> put_with_retry(std::string url,
                                                            std::shared_ptr<const std::vector<std::uint8_t>> body,
                                                            std::string content_type, std::string item_id,
                                                            rt::CancellationToken token, std::uint32_t part_number);
  rt::Task<Result<Unit, UploadError>> upload_multipart(std::string id, rt::CancellationToken token);

  const std::shared_ptr<api::ApiClient>& api() const { return api_; }
  const UploaderConfig& config() const { return config_; }
  // pc-settings.json in the configuration folder (see uploader/settings.h).
  const std::filesystem::path& settings_path() const { return settings_path_; }

  // Members are public to the engine's own files only by convention; the constructor is for create().
  Uploader(std::shared_ptr<api::ApiClient> api, const std::filesystem::path& config_dir, UploaderConfig config);

 private:
  friend class UploaderTestAccess;

  std::shared_ptr<api::ApiClient> api_;
  mutable std::mutex mutex_;
  UploaderState state_;
  std::shared_ptr<rt::Semaphore> part_permits_;
  std::unique_ptr<net::Client> put_client_;
  std::filesystem::path queue_path_;
  std::filesystem::path settings_path_;
  UploaderConfig config_;
  std::mutex save_mutex_;  // separates concurrent saves of the queue file; never taken under mutex_
};

// The body of the add_paths command's blocking job: each text becomes a local path unchanged.
std::uint64_t add_paths_job(std::shared_ptr<Uploader> self, std::vector<std::string> paths);

// The JSON form of the snapshot that get_state answers. Fails (nothing appended) when an item
// cannot be written.
bool write_snapshot_json(const StateSnapshot& s, std::string& out);

// "999 bytes", "1.0 KB", ... up to TB, in 1000-based units.
std::string format_size(std::uint64_t bytes);
// A speed as a whole number of bytes: the fraction dropped, negative or not a number 0, and at
// most the largest 64-bit count.
std::uint64_t whole_bytes(double bytes);
// True for names that are left out of a walk: leading dot, desktop.ini, thumbs.db.
bool is_skipped_name(std::string_view name);

}  // namespace mavrel::uploader
