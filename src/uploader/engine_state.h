#pragma once
// The engine's state and the narrow interface through which the worker and the transfers reach it.
//
// `Queue` is what is saved: the items in queue order, with an index of the first item of each id
// so that lookups stop scanning. `RunState` is what lives only for a run of the process: the route,
// the progress, the speed, the cancellation tokens and the kept folder listings. Neither locks.
// `EngineState` keeps them, with the rest of what several tasks touch, in one struct (`Synced`)
// behind its one mutex, apart from what is fixed at construction and from what only one task owns
// (the queue saver's record of the file it last wrote). The Uploader (uploader.h) is the face that
// the commands use; the transfer code includes this header only.
#include "rt/cancel.h"
#include "rt/runtime.h"
#include "uploader/account.h"
#include "uploader/group_writer.h"
#include "uploader/item.h"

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

struct Summary {
  std::uint64_t done = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
  std::uint64_t active = 0;
  std::uint64_t paused = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};

// The error of an item whose remote object another local file of the queue already has.
inline constexpr std::string_view SAME_REMOTE_TEXT =
    "Otro archivo de la cola ya se sube con este nombre a esta carpeta; este no se ha enviado";

// Queued, running, in error or paused: what the queue file keeps.
bool is_unfinished(ItemStatus s);

class Queue {
 public:
  // An item's JSON text (write_item_json), shared by the snapshot and the saves that use it.
  using Text = std::shared_ptr<const std::string>;

  Queue() = default;
  explicit Queue(std::vector<Item> items) { assign(std::move(items)); }

  const std::vector<Item>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }

  // The first item with the id, compared as exact bytes.
  const Item* find(std::string_view id) const;
  // Applies `change` to the first item with the id; false when there is none. Every change to an
  // item goes through here or through the operations below, which keep the index, the cursor of
  // the first queued item and the items' texts right. `change` must not queue the item.
  template <class F>
  bool edit(std::string_view id, F&& change) {
    const auto it = first_.find(id);
    if (it == first_.end()) return false;
    std::forward<F>(change)(items_[it->second]);
    texts_[it->second].reset();
    changed();
    return true;
  }

  // A number that changes with every change to the items (and only then, though a change may
  // leave them as they were): numbers are never reused in the process, by this queue or another.
  std::uint64_t version() const { return version_; }

  // Appends one item; `text` is its JSON text when the caller has it already.
  void push_back(Item item, Text text = nullptr);
  // Appends the new items except those whose local path and destination equal those of a
  // queued, running or paused item (new items are not compared with one another); the number
  // appended. `texts`, when given, are the items' JSON texts. An appended item bound for the same
  // remote object (destination and name) as an earlier item that is not cancelled, from another
  // local path, is appended in error with SAME_REMOTE_TEXT: it never sends a byte.
  std::uint64_t add_new(std::vector<Item> found, std::vector<Text> texts = {});
  // `texts`, when given, are the items' JSON texts.
  void assign(std::vector<Item> items, std::vector<Text> texts = {});
  // Removes every item for which `remove` holds; the others keep their order.
  void erase_if(const std::function<bool(const Item&)>& remove);

  // The first queued item, in queue order, becomes running; null when none is queued.
  const Item* start_first_queued();
  // The items that start_first_queued would start next, in that order, left as they are: at most
  // `n`.
  std::vector<const Item*> first_queued(std::size_t n) const;

  // Copies of the unfinished items, in queue order.
  std::vector<Item> unfinished() const;
  // The JSON texts of all items, made now for the items changed since they were last made.
  std::vector<Text> texts() const;
  // The same for what the queue file holds: the unfinished items.
  std::vector<Text> saved_texts() const;
  // Makes the missing texts of at most `count` items from index `from` on, so that texts() has
  // less to make; the index to go on from (size() once every text is made).
  std::size_t make_texts(std::size_t from, std::size_t count) const;
  Summary summary() const;

  // The queue operations (each needs no more than the items).
  void resume_paused();
  // The paused items for which `which` holds become queued.
  void resume_paused_if(const std::function<bool(const Item&)>& which);
  // The first item with the id becomes queued and forgets its upload, unless it is running; when
  // another local file that is neither cancelled nor in error is bound for the same remote object,
  // it is in error with SAME_REMOTE_TEXT instead.
  void retry(std::string_view id);
  enum class CancelResult { NoItem, Cancelled, Removed, Kept };
  // What a press on an item's button meant, as the button showed it: the item cancelled (it was
  // queued or running) or removed (it was not); Either takes the item as it is now.
  enum class CancelAs { Either, Cancel, Remove };
  // A queued or running first item with the id becomes cancelled; any other status removes every
  // item with the id. Asked `as` the one, an item whose status calls for the other (it has ended,
  // or started again, since the press) is kept as it is.
  CancelResult cancel(std::string_view id, CancelAs as = CancelAs::Either);
  void clear_finished();
  // Every queued or running item becomes cancelled.
  void cancel_all();
  // Every queued item becomes paused; the number that did.
  std::size_t pause_queued();
  // Every paused item whose local path and destination equal those of one of `found` becomes
  // queued; the number that did.
  std::uint64_t resume_named(const std::vector<Item>& found);
  // Removes each item in error after which an item of the same local file to the same destination
  // is done or skipped: that later run says where the file stands. The number removed.
  std::size_t drop_superseded();

 private:
  void reindex();
  // The id index, the text marks and the queued cursor for the items appended from `from` on.
  void index_appended(std::size_t from);
  void note_queued(std::size_t index);
  void changed() { version_ = next_version(); }
  static std::uint64_t next_version();

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Item> items_;
  mutable std::vector<Text> texts_;  // beside items_; null: to be made again
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> first_;  // id -> index of its first item
  std::size_t queued_from_ = 0;  // no item before this index is queued
  std::uint64_t version_ = next_version();
};

// The JSON text of one item as write_items_json writes it.
Queue::Text item_text(const Item& item);
// Gives every item whose id an earlier one of `items` has a fresh id (and drops its text in
// `texts`, beside the items, when given): items read back from a file (a hand-edited or damaged
// one) are started and finished by their ids, and one that shares its id could be neither. The
// number of items that got one.
std::size_t make_ids_distinct(std::vector<Item>& items, std::vector<Queue::Text>* texts = nullptr);
// "[" + the texts joined by "," + "]" appended to `out`.
void join_item_texts(const std::vector<Queue::Text>& texts, std::string& out);

// The speed is taken over the samples of the last SPEED_WINDOW once they span more than SPEED_MIN_SPAN.
inline constexpr std::chrono::seconds SPEED_WINDOW{4};
inline constexpr std::chrono::milliseconds SPEED_MIN_SPAN{500};

// The files of a remote folder: name to size, for the skip of files already there. A folder may
// hold a million files, and a listing may name any number with names of any length, so each name
// is kept as its MD5 digest, with the size, in an index sorted by digest: 24 bytes a file however
// long its name, and at most kMaxFiles files. (Two names of one digest would take each other's
// size; no two names of a folder meet so.)
class RemoteFiles {
 public:
  // A file of the listing, in the listing's order: a name met again takes the later size.
  // Throws std::length_error beyond kMaxFiles files: the listing is refused.
  void add(std::string_view name, std::uint64_t size);
  // Sorts the index once all files are in; find() needs it.
  void seal();
  std::optional<std::uint64_t> find(std::string_view name) const;
  std::size_t size() const { return index_.size(); }

  // Four times the largest folder we meet (a million files): 96 MB at most.
  static constexpr std::size_t kMaxFiles = 4'000'000;

 private:
  struct Entry {
    std::uint64_t high, low;  // the name's digest
    std::uint64_t size;
  };
  static Entry entry_of(std::string_view name, std::uint64_t size);
  // The index's order: by digest.
  static bool before(const Entry& a, const Entry& b);
  std::vector<Entry> index_;
};

struct RunState {
  std::string route;
  std::string bucket;
  std::optional<bool> accelerate;
  bool running = false;
  std::size_t workers = 0;  // worker tasks started and not yet at their very end
  // Shared, never changed once kept: an item looks at its folder's listing without copying it.
  std::map<std::string, std::shared_ptr<const RemoteFiles>> listing_cache;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> speed_samples;
  std::map<std::pair<std::string, std::uint32_t>, std::uint64_t> part_progress;
  std::map<std::string, rt::CancellationToken> cancel_tokens;
  double speed = 0;
  std::uint64_t sent_bytes = 0;
  std::chrono::steady_clock::time_point worker_started{};  // of the worker running now
  // An item's run lost the connection and paused the queue; cleared when the queue is asked to go
  // on (the worker is asked for) or paused for another reason.
  bool connection_lost = false;

  // The bytes of the item's bodies in flight, over all its parts.
  std::uint64_t in_flight(std::string_view item_id) const;
  // Forgets the item's parts in flight.
  void drop_progress(std::string_view item_id);
  // The worker's end: what a run keeps is dropped; sent_bytes, the samples and the tokens stay.
  void end_run();
};

// The bookkeeping of one frame handed to the HTTP client: the part's progress (capped at the
// body's length), the process-wide byte count, the speed samples of the last SPEED_WINDOW and the
// speed, recomputed once the samples span more than SPEED_MIN_SPAN.
// One frame of a body handed to the HTTP client.
struct SentFrame {
  std::string_view item_id;
  std::uint32_t part_number = 0;  // 0 for a single PUT
  std::uint64_t length = 0;
  std::uint64_t body_length = 0;  // of the body the frame belongs to
};
void record_progress(RunState& st, const SentFrame& frame, std::chrono::steady_clock::time_point now);

// loaded := the finished parts at full size (never above the size) plus the bodies in flight.
void update_loaded(Item& item, const RunState& run);

// Where the engine runs its tasks and blocking work, and the endpoints and waits it uses.
// The defaults are the program's; tests point the endpoints at servers of their own and shorten
// the waits.
struct UploaderConfig {
  rt::Executor executor;           // the mode's run time: worker, item and part tasks
  rt::Executor blocking_executor;  // file reads, folder walks and queue saves
  // The run time's lanes: each attempt of a PUT whose body is more than a frame is sent from one
  // of them (its transfer, through an object-storage client of the lane's own driven there, and
  // its progress on that lane's thread) and its body hashed on another, so that the bodies in
  // flight are sent and hashed on as many threads as there are lanes. Asked for when the first
  // such body is sent (a run of small files starts none). None given, or none to be had: every PUT
  // goes through the object-storage client below, its body hashed on `executor`.
  std::function<std::vector<rt::Executor>()> lanes;
  // The object-storage client's transfers (those of the PUTs that take no lane) are driven on
  // `executor` itself rather than on a network thread of their own (a run time of one worker: the
  // command-line mode).
  bool transfers_on_executor = false;
  std::string direct_domain = MAVREL_S3_DIRECT_DOMAIN;  // the bucket's regional endpoint
  std::string accel_domain = MAVREL_S3_ACCEL_DOMAIN;    // its transfer-acceleration endpoint
  std::string probe_scheme = "https";
  std::chrono::milliseconds retry_base{800};  // tests only: shorter waits between PUT attempts
  // A PUT attempt whose transfer rate stays below this many bytes a second for this long fails
  // (and is retried); the total time-out of 600 s still bounds every attempt.
  long put_low_speed_limit = 1024;
  std::chrono::seconds put_low_speed_time{60};
  // After this long with no byte to or from the service and the store while a request of the run
  // waits on them, the state says for how long (StateSnapshot::no_answer_for): well before the
  // attempts' own time-outs end them. Tests shorten it.
  std::chrono::milliseconds no_answer_notice{15'000};
  // Tests only: called as each item task starts (a test makes it throw, as an unexpected failure).
  std::function<void(const std::string& item_id)> on_item_start;
  // Tells the user of a problem with the program's files (a line of text): that the configuration
  // folder cannot be written, or that a save of the queue failed (once, until a save succeeds).
  // Empty: the line goes to standard error.
  std::function<void(const std::string& line)> tell;
  // The window shows every item at once: the restored items' JSON texts are made at start, on
  // every processor, so that the page's first answer only joins them. The command-line mode
  // never needs them all and keeps its memory.
  bool texts_at_restore = false;
};

// The lanes a run time gives the engine (UploaderConfig::lanes): one per logical processor, and no
// more than the parts in flight at once.
std::size_t transfer_lanes();

// Where an item stands for the run that started it, when that run ends (see EngineState::finish_item).
enum class RunStanding {
  Current,    // still this run's: running with the run's token
  Cancelled,  // this run's, cancelled by the user meanwhile
  Elsewhere,  // gone, or no longer this run's (queued again by a retry, or started by a later run)
};

// How an item's run ended (see EngineState::finish_item).
struct ItemOutcome {
  bool ok = false;       // uploaded, or skipped
  bool skipped = false;  // already at the destination
  // A failure's item text; none for a stop (the item's PUTs were stopped by its token).
  std::optional<std::string> text;
  // The failure was the service saying that the session has run out: the item and the rest of
  // the queue wait, paused, and nothing starts until someone signs in.
  bool session_expired = false;
  // The failure was a lost connection to the service or the store: the item and the queued ones
  // wait, paused, instead of failing one by one.
  bool connection_lost = false;
};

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

  // ---- The fields under the mutex. `f` gets them in one hold, which must stay short: nothing is
  // awaited, sent or written to disk in it (`f` is no coroutine). The Uploader's commands are
  // made of such holds; the transfers use the steps below, each one hold.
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
