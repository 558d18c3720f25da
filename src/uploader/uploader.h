#pragma once
// The upload engine: the persistent queue, its worker, and the transfer of each item to object
// storage. The mutable state (the queue that is saved and the state of the run) sits behind one
// mutex, held only for short copies and edits: nothing is awaited, sent or written to disk while
// it is held. The transfer code reaches it only through the named steps below.
#include "api/api_client.h"
#include "common/result.h"
#include "net/http.h"
#include "platform/file_lock.h"
#include "rt/cancel.h"
#include "rt/runtime.h"
#include "rt/sync.h"

#include <boost/asio/steady_timer.hpp>
#include "uploader/account.h"
#include "uploader/engine_state.h"
#include "uploader/item.h"
#include "uploader/settings.h"
#include "uploader/upload_error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mavrel::uploader {

struct StateSnapshot {
  std::vector<Item> items;
  bool running = false;
  double speed = 0;
  std::string route;
  std::string dest_dir;
  Summary summary;
  // The queue stands paused because the service or the store could not be reached: an item's
  // run lost the connection and paused the queue, and paused items remain that nobody has asked
  // to go on with since.
  bool connection_lost = false;
  // Why the queue is not on disk as it stands: the last save failed, or the configuration folder
  // cannot be written. Empty when all is well.
  std::string save_error;
};

// Where the engine runs its tasks and blocking work, and the endpoints and waits it uses.
// The defaults are the program's; tests point the endpoints at servers of their own and shorten
// the waits.
struct UploaderConfig {
  rt::Executor executor;           // the mode's run time: worker, item and part tasks
  rt::Executor blocking_executor;  // file reads, folder walks and queue saves
  std::string direct_domain = MAVREL_S3_DIRECT_DOMAIN;  // the bucket's regional endpoint
  std::string accel_domain = MAVREL_S3_ACCEL_DOMAIN;    // its transfer-acceleration endpoint
  std::string probe_scheme = "https";
  std::chrono::milliseconds retry_base{800};  // tests only: shorter waits between PUT attempts
  // A PUT attempt whose transfer rate stays below this many bytes a second for this long fails
  // (and is retried); the total time-out of 600 s still bounds every attempt.
  long put_low_speed_limit = 1024;
  std::chrono::seconds put_low_speed_time{60};
  // Tests only: called as each item task starts (a test makes it throw, as an unexpected failure).
  std::function<void(const std::string& item_id)> on_item_start;
  // Tells the user of a problem with the program's files (a line of text): that the configuration
  // folder cannot be written, or that a save of the queue failed (once, until a save succeeds).
  // Empty: the line goes to standard error.
  std::function<void(const std::string& line)> tell;
};

// Where an item stands for the run that started it, when that run ends (see Uploader::finish_item).
enum class RunStanding {
  Current,    // still this run's: running with the run's token
  Cancelled,  // this run's, cancelled by the user meanwhile
  Elsewhere,  // gone, or no longer this run's (queued again by a retry, or started by a later run)
};

// How an item's run ended (see Uploader::finish_item).
struct ItemOutcome {
  bool ok = false;       // uploaded, or skipped
  bool skipped = false;  // already at the destination
  // A failure's item text; none for a stop (the item's PUTs were stopped by its token).
  std::optional<std::string> text;
  // The failure was the service saying that the session has run out (see session_ran_out).
  bool session_expired = false;
  // The failure was a lost connection to the service or the store: the item and the queued ones
  // wait, paused, instead of failing one by one.
  bool connection_lost = false;
};

// The worker's look at the queue (see Uploader::next_item).
struct NextItem {
  std::optional<std::string> id;  // the item now running
  bool ended = false;             // nothing queued and no item task left: the run has ended
};

class Uploader : public std::enable_shared_from_this<Uploader> {
 public:
  // Throws std::runtime_error (its text holds "put client") when the object-storage client cannot
  // be built.
  static std::shared_ptr<Uploader> create(std::shared_ptr<api::ApiClient> api, const std::filesystem::path& config_dir,
                                          UploaderConfig config);
  // For create() only.
  Uploader(std::shared_ptr<api::ApiClient> api, const std::filesystem::path& config_dir, UploaderConfig config);

  // ---- Settings and items.
  void set_bucket(std::string bucket);
  // Normalises and keeps the destination; pc-settings.json is rewritten on the pool for blocking
  // work (the caller may be the UI thread), with the latest destination.
  void set_dest(std::string_view dest);
  // Completes once the settings file holds the destination as it was at this call.
  rt::Task<bool> settings_written();
  std::string dest_dir() const;
  // A copy of the first item with the id.
  std::optional<Item> get_item(std::string_view id) const;
  // Starts the queue worker on the mode's run time unless one is running. The queue is asked to go
  // on: a pause for a lost connection is no longer what it stands for.
  void ensure_worker();
  // Completes once no worker task is left: each has told the service that its run ended and has
  // had its last save of the queue written. Bounded by the service client's time-out.
  rt::Task<void> workers_ended();

  // ---- The queue file.
  // Asks for a save of the queue file and returns at once; the saver writes it on the pool for
  // blocking work (a save asked for while another is written is folded into the next one).
  void save_queue();
  // Asks for a save and completes once a save that copied the items after this call has ended:
  // true when it is on disk.
  rt::Task<bool> save_queue_durably();
  // What a process does before it ends: the saves of the queue and the writes of the destination
  // and the account asked for so far ended, and a save of the queue that failed tried once more.
  // True when all of them are on disk.
  rt::Task<bool> flush();

  // Set at start-up when pc-queue.json could not be read as a queue (and the queue started empty):
  // the name the file was moved to, beside it, or an empty path when it could not be moved (the
  // next save then replaces it).
  const std::optional<std::filesystem::path>& unreadable_queue() const { return set_aside_; }

  // ---- Queue operations, the snapshot and the report.
  void resume_paused();
  // Every local file of these paths that is in the queue has its latest item done or skipped.
  bool all_uploaded_of(const std::vector<std::filesystem::path>& given) const;
  void retry(std::string_view id);
  void cancel(std::string_view id);
  void clear_finished();
  void cancel_all();
  // Stops the item's current run without touching its status: its PUTs stop at once, and an item
  // that nobody cancelled meanwhile comes back paused, a multipart upload kept for resuming.
  void interrupt(std::string_view id);
  StateSnapshot snapshot() const;
  // The snapshot without the items (no copy of the queue): what the command-line mode's ticks read.
  StateSnapshot status() const;
  // Appends the JSON form of the snapshot (write_snapshot_json) without copying the items; what
  // get_state answers. Fails (nothing appended) when a text is not UTF-8.
  // `stamp`, when given, receives the stamp of what the text was made from.
  struct StateStamp;
  bool write_state_json(std::string& out, StateStamp* stamp = nullptr) const;
  // Makes the items' texts that write_state_json needs on the blocking pool, in short holds, so
  // that the window's first answer over a long restored queue does not make them all at once on
  // the UI thread while the page waits. Returns at once.
  void prepare_state_texts();
  // What write_state_json's text is made of, read in one short hold: texts made from equal stamps
  // are equal (the queue's version is never reused for other items), so a caller that kept the
  // text of a stamp can answer with it again while state_stamp() gives that stamp.
  struct StateStamp {
    std::uint64_t items = 0;  // the queue's version
    bool running = false;
    double speed = 0;
    std::string route, dest;
    bool connection_lost = false;
    std::string save_error;
    bool operator==(const StateStamp&) const = default;
  };
  StateStamp state_stamp() const;
  std::string report_text() const;
  // A copy of what lives only for this run of the process (progress, speed, tokens, listings).
  RunState run_state() const;

  // Adding local files and folders (blocking: runs on the pool for blocking work). With
  // `resume_named`, a paused item that the paths name again (same file, same destination) is
  // queued again and counted with the new ones: a command run again goes on with what it left.
  // Each given path that adds nothing by itself (missing, not a regular file or folder, a name that
  // is never uploaded, a folder that cannot be opened) goes into left_out with the reason, when
  // given.
  struct LeftOut {
    std::filesystem::path path;
    std::string reason;  // short, Spanish
  };
  std::uint64_t add_paths(std::vector<std::filesystem::path> paths, bool resume_named = false,
                          std::vector<LeftOut>* left_out = nullptr);

  // ---- The account that the queue and the destination belong to (account.cpp, account.h).
  UploadGate gate() const;
  // The owner: the recorded account, else (no record yet) the settings' e-mail address.
  std::optional<std::string> owner() const;
  // Stops what is going up before a sign-out or a sign-in: queued and running items become
  // paused (a running item once its task has stopped, its multipart upload kept for resuming) and
  // nothing starts until a sign-in has ended. Completes once no item task or worker is left, with
  // the gate as it was before.
  rt::Task<UploadGate> stop_uploads();
  // A sign-in that stop_uploads preceded failed, and the session is the one there was before: when
  // uploads were open before the stop, they are again and what the stop paused goes on.
  rt::Task<void> sign_in_failed(UploadGate before);
  // An item's run met an expired session: the item and the rest of the queue wait, paused, and
  // nothing starts until someone signs in.
  void session_ran_out(std::string_view id);
  // Someone signed in (or the stored session was found valid). The same account as the owner (or
  // the first account on an installation without an owner) keeps the queue and the destination,
  // what the last stop paused goes on, and uploads may start again. Another account: the previous
  // one's uploads are stopped and its unfinished items and destination kept aside on disk
  // (multipart uploads untouched, for that account to resume), the new account's own kept queue
  // and destination come back (else an empty queue at its root), and the new owner is recorded;
  // all of it before uploads may start again. False, with nothing changed and uploads stopped,
  // when the previous account's queue could not be kept aside.
  rt::Task<bool> account_signed_in(std::string email);

  // ---- Fixed parts, read without a lock.
  const std::shared_ptr<api::ApiClient>& api() const { return api_; }
  const UploaderConfig& config() const { return config_; }
  // pc-settings.json in the configuration folder (see uploader/settings.h).
  const std::filesystem::path& settings_path() const { return settings_path_; }
  net::Client& put_client() const { return *put_client_; }
  // The process-wide limit of multipart parts in flight.
  rt::Semaphore& part_permits() const { return *part_permits_; }

  // ---- The worker's and the transfers' steps: each is one short hold of the lock.
  // The route: the bucket to probe, whether it has been decided, and the decision.
  std::string bucket() const;
  bool route_decided() const;
  void set_route(bool accelerate, std::optional<std::string> route);
  // The route choice of an upload: false while undecided.
  bool accelerate() const;
  // The first queued item becomes running with a fresh token. With nothing queued and `idle` (no
  // item task left), the run ends in the same hold: running is cleared with the run's state.
  NextItem next_item(bool idle);
  // The worker task's very end (after its last save), whatever way it ends.
  void worker_exited();
  // The token of the item's current run; a token that never fires when it has none.
  rt::CancellationToken item_token(std::string_view id) const;
  // The item is gone or has been cancelled.
  bool cancelled_or_gone(std::string_view id) const;

  // The remote files of a folder as kept for this run, and keeping them.
  std::shared_ptr<const RemoteFiles> kept_listing(const std::string& dest_dir) const;  // null: none kept
  void keep_listing(const std::string& dest_dir, std::shared_ptr<const RemoteFiles> files);
  // One folder listing is fetched at a time, so that the items of a folder being listed wait for
  // its listing rather than fetch it again (a folder may hold a million files).
  rt::Task<rt::Permit> listing_turn() { return listing_fetch_.lock(); }

  void set_key(std::string_view id, std::string key);
  void set_verified(std::string_view id, bool verified);
  // A new multipart upload on the item: its key, upload id and part size, no finished part.
  void start_multipart(std::string_view id, std::string key, std::string upload_id, std::uint64_t part_size);
  // Forgets the item's multipart upload (one that cannot be resumed).
  void forget_multipart(std::string_view id);
  // Forgets finished parts whose stored content is no longer the file's: they are sent again.
  void forget_parts(std::string_view id, const std::vector<std::uint32_t>& part_numbers);
  // The item's file is no longer what was queued: its size and modification time as they are now,
  // and its multipart upload forgotten.
  void refresh_file(std::string_view id, std::uint64_t size, double mtime);
  // loaded := the finished parts at full size (never above the size) plus the bodies in flight.
  void update_loaded(std::string_view id);
  // A finished part: its ETag recorded, its body no longer in flight.
  void part_finished(std::string_view id, std::uint32_t part_number, std::string etag);
  // A PUT attempt of the part (0 for a single PUT) starts from nothing sent.
  void attempt_started(std::string_view id, std::uint32_t part_number);
  // One frame of a body handed to the HTTP client: progress, byte count, speed and loaded.
  void frame_sent(const std::string& id, std::uint32_t part_number, std::uint64_t frame, std::uint64_t body_length);

  // The end of the run of the item that holds `token`, in one hold, so that a cancel and a retry
  // cannot come between the look and the write: where the item stands for that run; the outcome
  // written where it stands allows (Current: done or skipped, in error with the failure's text,
  // or paused for a stop without one; Cancelled: a success stands, a failure leaves it
  // cancelled; Elsewhere: nothing); and the run's token and parts in flight dropped, unless a
  // later run of the item owns them by now. A current run's expired session is taken as
  // session_ran_out takes it; a current run's lost connection pauses the item and the queued ones.
  RunStanding finish_item(std::string_view id, const rt::CancellationToken& token, const ItemOutcome& outcome);

 private:
  // Everything of the state but the items, under the mutex.
  StateSnapshot status_locked() const;
  // The state's stamp, under the mutex: no pass over the items (the queue's version stands for
  // them), since every poll of the page reads it.
  StateStamp stamp_locked() const;
  // session_ran_out's changes, under the mutex.
  void session_ran_out_locked(std::string_view id);
  void load_queue();
  void update_loaded_locked(Item& item) const;
  // A writer of one file on the pool for blocking work, with group commit (queue_file.cpp).
  struct Writes {
    std::mutex m;  // never held together with mutex_
    std::uint64_t asked = 0;    // writes asked for, numbered from 1
    std::uint64_t written = 0;  // every write up to this number has ended (done or failed)
    bool writing = false;       // the writer is queued, running or pausing
    std::vector<std::pair<std::uint64_t, rt::Channel<bool>::Sender>> waiters;
    std::chrono::steady_clock::time_point last_start;       // of the last write
    std::chrono::steady_clock::duration gap = std::chrono::milliseconds(200);  // the least pause between writes
    std::shared_ptr<rt::asio::steady_timer> pause;          // while the writer pauses between writes
    bool last_ok = true;  // how the last write ended
  };
  // Numbers a write and starts the writer when it is idle; the waiter hears whether that write
  // (or a later one that covered it) succeeded.
  void ask_write(Writes& w, bool (Uploader::*write)(), std::optional<rt::Channel<bool>::Sender> waiter);
  void run_writes(Writes& w, bool (Uploader::*write)());
  bool write_queue_file();
  // Keeps the outcome of a save of the queue (errno when it failed) for the snapshot, and tells
  // the user of the first failure after a success.
  void queue_saved(bool ok, int err);
  void tell(const std::string& line) const;
  // Completes once every write of `w` asked for before the call has ended: whether the last one
  // succeeded. Asks for no write of its own.
  rt::Task<bool> writes_ended(Writes& w);
  bool write_dest_setting();
  bool write_account_file();
  rt::Task<bool> account_written();
  rt::Task<void> halt();
  // Appends what was kept aside for the account (items not in the queue already) and removes its
  // file once the queue is saved; false when nothing was kept.
  rt::Task<bool> take_back_kept(const std::string& email);

  std::shared_ptr<api::ApiClient> api_;
  mutable std::mutex mutex_;
  // Behind mutex_:
  Queue queue_;
  RunState run_;
  std::string dest_dir_;
  std::vector<rt::Channel<Unit>::Sender> worker_end_waiters_;
  AccountState account_;
  std::string save_error_;  // see StateSnapshot::save_error

  std::shared_ptr<rt::Semaphore> part_permits_;
  std::unique_ptr<net::Client> put_client_;
  std::filesystem::path queue_path_;
  std::filesystem::path settings_path_;
  std::filesystem::path account_path_;
  std::filesystem::path config_dir_;
  UploaderConfig config_;
  rt::AsyncMutex account_changes_;  // one sign-in or sign-out at a time
  rt::AsyncMutex listing_fetch_;    // one folder listing fetched at a time

  std::optional<std::filesystem::path> set_aside_;  // set in construction only
  // The queue's version whose text pc-queue.json holds, and what the file was then (its device,
  // inode, size and time): a save finds nothing to write while both stand. Only the saver (and
  // construction) use them.
  std::uint64_t saved_version_ = 0;
  std::optional<std::array<std::int64_t, 5>> saved_file_;
  Writes saves_;        // pc-queue.json
  Writes dest_writes_;  // the destination in pc-settings.json
  Writes account_writes_;  // pc-account.json
};

// The advisory lock that a process holds while it owns the queue of a configuration folder: on
// pc-queue.lock in the folder, and on a file in the user's run-time folder ($XDG_RUNTIME_DIR/Mavrel)
// named after the folder's path, which keeps two processes apart where the folder cannot hold a
// lock file (read-only, or a file in its place).
struct QueueLock {
  platform::FileLock in_folder;
  platform::FileLock in_runtime;
  // Busy when another process holds either; Held when this one holds at least one; Unavailable
  // when neither can be taken (the owner cannot be told apart: the queue must not be used).
  platform::FileLock::State state() const;
};
QueueLock lock_queue(const std::filesystem::path& config_dir);
// The same with the run-time folder given ($XDG_RUNTIME_DIR's value; null or relative: none).
QueueLock lock_queue(const std::filesystem::path& config_dir, const char* runtime_dir);

// The body of the add_paths command's blocking job: each text becomes a local path unchanged.
std::uint64_t add_paths_job(std::shared_ptr<Uploader> self, std::vector<std::string> paths);

// The JSON form of the snapshot that get_state answers. Fails (nothing appended) when an item
// cannot be written.
bool write_snapshot_json(const StateSnapshot& s, std::string& out);

// The upload report of the items: its title stamped with `now` (UTC), the destination, one line
// per item and the summary line.
std::string write_report(const std::vector<Item>& items, std::string_view dest_dir,
                         std::chrono::system_clock::time_point now);

// "999 bytes", "1.0 KB", ... up to TB, in 1000-based units.
std::string format_size(std::uint64_t bytes);
// A speed as a whole number of bytes: the fraction dropped, negative or not a number 0, and at
// most the largest 64-bit count.
std::uint64_t whole_bytes(double bytes);
// True for names that are left out of a walk: leading dot, desktop.ini, thumbs.db.
bool is_skipped_name(std::string_view name);

}  // namespace mavrel::uploader
