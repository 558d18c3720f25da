#pragma once
// The engine's state and the narrow interface through which the worker and the transfers reach it.
//
// `Queue` (queue.h) is what is saved; `RunState` (run_state.h) is what lives only for a run of the
// process; `UploaderConfig` (uploader_config.h) is where and how the engine runs. `EngineState` keeps
// the first two, with the rest of what several tasks touch, in one struct (`Synced`)
// behind its one mutex, apart from what is fixed at construction and from what only one task owns
// (the queue saver's record of the file it last wrote). The Uploader (uploader.h) is the face that
// the commands use, made of holds of the lock; the transfer code includes this header only, and
// reaches the state through EngineState's public steps, each one hold: it cannot take the lock.
#include "rt/cancel.h"
#include "rt/runtime.h"
#include "uploader/account.h"
#include "uploader/group_writer.h"
#include "uploader/item.h"
#include "uploader/queue.h"
#include "uploader/remote_files.h"
#include "uploader/run_state.h"
#include "uploader/uploader_config.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mavrel::api {
class ApiClient;
}
namespace mavrel::net {
class Activity;
class Client;
}
namespace mavrel::rt {
class AsyncMutex;
class Permit;
class Semaphore;
}  // namespace mavrel::rt

namespace mavrel::uploader {

// The worker's look at the queue (see EngineState::next_item).
struct NextItem {
  std::optional<std::string> id;  // the item now running
  bool ended = false;             // nothing queued and no item task left: the run has ended
};

// Everything that more than one task reads or changes, guarded by EngineState's one mutex and
// reached only through EngineState::locked (or a step that is one such hold).
struct Synced {
  Queue queue;
  RunState run;
  std::string dest_dir;
  AccountState account;
  // Why the queue is not on disk as it stands; empty when all is well (StateSnapshot::save_error).
  std::string save_error;
  // Told once no worker task is left (Uploader::workers_ended).
  std::vector<std::function<void()>> worker_end_waiters;
};

// An expired session met by the item's run: the gate closes until someone signs in, the running
// and queued items are remembered as stopped and paused, and every run's PUTs stop.
void pause_for_expired_session(Synced& s, std::string_view id);

// A lane of the run time with an object-storage client driven on it (UploaderConfig::lanes).
struct StoreLane {
  rt::Executor executor;
  std::unique_ptr<net::Client> client;
  std::atomic<std::size_t> sends{0};   // attempts sending from it, now
  std::atomic<std::size_t> hashes{0};  // bodies hashed on it, now
};

// A hold on a lane, counted on the lane (in its sends or its hashes) while it is kept.
class LaneTurn {
 public:
  using Count = std::atomic<std::size_t> StoreLane::*;
  LaneTurn() = default;
  LaneTurn(StoreLane* lane, Count count) : lane_(lane), count_(count) {
    if (lane_) ++(lane_->*count_);
  }
  LaneTurn(LaneTurn&& o) noexcept : lane_(std::exchange(o.lane_, nullptr)), count_(o.count_) {}
  LaneTurn& operator=(LaneTurn&& o) noexcept {
    if (this != &o) {
      release();
      lane_ = std::exchange(o.lane_, nullptr);
      count_ = o.count_;
    }
    return *this;
  }
  ~LaneTurn() { release(); }
  explicit operator bool() const { return lane_ != nullptr; }
  StoreLane* get() const { return lane_; }
  StoreLane* operator->() const { return lane_; }

 private:
  void release() {
    if (lane_) --(lane_->*count_);
  }
  StoreLane* lane_ = nullptr;
  Count count_ = nullptr;
};


class EngineState : public std::enable_shared_from_this<EngineState> {
 public:
  // Throws std::runtime_error (its text holds "put client") when the object-storage client cannot
  // be built.
  EngineState(std::shared_ptr<api::ApiClient> api, const std::filesystem::path& config_dir, UploaderConfig config);
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // ---- Fixed at construction: read without a lock.
  const std::shared_ptr<api::ApiClient>& api() const { return api_; }
  const UploaderConfig& config() const { return config_; }
  const std::filesystem::path& config_dir() const { return config_dir_; }
  net::Client& put_client() const { return *put_client_; }
  // A lane to send a body from: the one with the fewest sends, then the fewest hashes, the first
  // of those; none when the engine has no lanes.
  LaneTurn take_lane() const;
  // A lane to hash the body sent from `sender` on: the one with the fewest hashes, then the fewest
  // sends, the first of those, other than `sender` when there is another. So every lane sends one
  // body and hashes another before any takes a second of either.
  LaneTurn take_hasher(const StoreLane& sender) const;
  // Whether the service and the store still answer (net/activity.h).
  const net::Activity& activity() const { return *activity_; }
  // The process-wide limit of multipart parts in flight.
  rt::Semaphore& part_permits() const { return *part_permits_; }
  // One folder listing is fetched at a time, so that the items of a folder being listed wait for
  // its listing rather than fetch it again (a folder may hold a million files).
  rt::Task<rt::Permit> listing_turn();
  // Tells the user a line (UploaderConfig::tell, else standard error).
  void tell(const std::string& line) const;

  // ---- The queue file (queue_file.cpp).
  // Reads pc-queue.json into the queue; before any other task can reach the state. The name an
  // unreadable file was moved to, beside it (an empty path when it could not be moved), or nothing.
  std::optional<std::filesystem::path> load_queue();
  // Asks for a save and returns at once; the saver writes on the pool for blocking work (a save
  // asked for while another is written is folded into the next one).
  void save_queue();
  // Asks for a save and completes once a save that copied the items after this call has ended:
  // true when it is on disk.
  rt::Task<bool> save_queue_durably();
  // Completes once every save asked for so far has ended: whether the last one is on disk.
  rt::Task<bool> saves_ended();

  // ---- The worker's and the transfers' steps: each is one short hold of the mutex.
  // The destination, and the account that the queue belongs to (for the writers of their files).
  std::string dest_dir() const;
  std::optional<std::string> owner() const;
  // A copy of the first item with the id.
  std::optional<Item> get_item(std::string_view id) const;
  UploadGate gate() const;
  // An item's run lost the connection and paused the queue, and paused items remain.
  bool connection_lost() const;
  // The route: the bucket to probe, whether it has been decided, and the decision.
  std::string bucket() const;
  bool route_decided() const;
  void set_route(bool accelerate, std::optional<std::string> route);
  // The route choice of an upload: false while undecided.
  bool accelerate() const;
  // The first queued item becomes running with a fresh token. With nothing queued and `idle` (no
  // item task left), the run ends in the same hold: running is cleared with the run's state.
  NextItem next_item(bool idle);
  // Copies of the items that next_item would start next, in that order (at most `n`); none while
  // the gate is closed.
  std::vector<Item> upcoming_items(std::size_t n) const;
  // Whether the item is in the queue, waiting for its turn.
  bool is_queued(std::string_view id) const;
  // The worker task's very end (after its last save), whatever way it ends.
  void worker_exited();
  // The token of the item's current run; a token that never fires when it has none.
  rt::CancellationToken item_token(std::string_view id) const;
  // The item is gone or has been cancelled.
  bool cancelled_or_gone(std::string_view id) const;

  // The remote files of a folder as kept for this run, and keeping them.
  std::shared_ptr<const RemoteFiles> kept_listing(const std::string& dest_dir) const;  // null: none kept
  void keep_listing(const std::string& dest_dir, std::shared_ptr<const RemoteFiles> files);

  void set_key(std::string_view id, std::string key);
  void set_verified(std::string_view id, bool verified);
  // A new multipart upload on the item: its key, upload id and part size, no finished part.
  void start_multipart(std::string_view id, std::string key, std::string upload_id, std::uint64_t part_size);
  // Forgets the item's multipart upload (one that cannot be resumed).
  void forget_multipart(std::string_view id);
  // Forgets finished parts whose stored content is no longer the file's: they are sent again.
  void forget_parts(std::string_view id, const std::vector<std::uint32_t>& part_numbers);
  // The item follows its file: its size and modification time as they are now (a multipart upload
  // that no longer fits is forgotten by forget_multipart first).
  void refresh_file(std::string_view id, std::uint64_t size, double mtime);
  // loaded := the finished parts at full size (never above the size) plus the bodies in flight.
  void update_loaded(std::string_view id);
  // A finished part: its ETag recorded, its body no longer in flight.
  void part_finished(std::string_view id, std::uint32_t part_number, std::string etag);
  // A PUT attempt of the part (0 for a single PUT) starts from nothing sent.
  void attempt_started(std::string_view id, std::uint32_t part_number);
  // One frame of a body handed to the HTTP client: progress, byte count, speed and loaded.
  void frame_sent(const SentFrame& frame);

  // The end of the run of the item that holds `token`, in one hold, so that a cancel and a retry
  // cannot come between the look and the write: where the item stands for that run; the outcome
  // written where it stands allows (Current: done or skipped, in error with the failure's text,
  // or paused for a stop without one; Cancelled: a success stands, a failure leaves it
  // cancelled; Elsewhere: nothing); and the run's token and parts in flight dropped, unless a
  // later run of the item owns them by now. A current run's expired session is taken as
  // pause_for_expired_session takes it; a current run's lost connection pauses the item and the
  // queued ones.
  RunStanding finish_item(std::string_view id, const rt::CancellationToken& token, const ItemOutcome& outcome);

 private:
  // The Uploader's commands are made of holds of the mutex (locked); the worker and the transfers
  // reach the state only through the steps above, and cannot take it themselves.
  friend class Uploader;

  // ---- The fields under the mutex. `f` gets them in one hold, which must stay short: nothing is
  // awaited, sent or written to disk in it (`f` is no coroutine). The steps above are each one
  // such hold.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard g(mutex_);
    return std::forward<F>(f)(synced_);
  }
  template <class F>
  decltype(auto) locked(F&& f) const {
    std::lock_guard g(mutex_);
    return std::forward<F>(f)(static_cast<const Synced&>(synced_));
  }

  // One save of the queue file, on the pool for blocking work (never two at once).
  GroupWriter::Written write_queue_file();
  // Keeps the outcome of a save of the queue (errno when it failed) for the snapshot, and tells
  // the user of the first failure after a success.
  void queue_saved(bool ok, int err);

  // Fixed at construction.
  std::shared_ptr<api::ApiClient> api_;
  UploaderConfig config_;
  std::filesystem::path config_dir_;
  std::filesystem::path queue_path_;
  std::shared_ptr<net::Activity> activity_;  // the service client's, or one of the engine's own
  std::unique_ptr<net::Client> put_client_;
  mutable std::once_flag lanes_made_;
  mutable std::vector<std::unique_ptr<StoreLane>> lanes_;  // made once, at the first take_lane or take_hasher
  std::shared_ptr<rt::Semaphore> part_permits_;
  std::unique_ptr<rt::AsyncMutex> listing_fetch_;  // one folder listing fetched at a time

  mutable std::mutex mutex_;
  Synced synced_;  // behind mutex_, and nothing else is

  // The saver's own (only the write of the queue file, one at a time, and load_queue before it):
  // the queue's version whose text pc-queue.json holds, and what the file was then (its device,
  // inode, size and time). A save finds nothing to write while both stand.
  struct SavedFile {
    std::uint64_t version = 0;
    std::optional<std::array<std::int64_t, 5>> identity;
  } saved_;
  GroupWriter saves_;  // pc-queue.json
};

}  // namespace mavrel::uploader
