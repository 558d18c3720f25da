#pragma once
// The upload engine's face: what the commands and the command-line mode call. Queue operations,
// the snapshot and the report, the queue file, and the account that the queue belongs to. The
// state it works on (engine_state.h) sits behind one mutex, held only for short copies and edits:
// nothing is awaited, sent or written to disk while it is held. The worker and the transfers
// (transfer.h) reach that state alone, never this class.
#include "platform/file_lock.h"
#include "rt/runtime.h"
#include "uploader/account.h"
#include "uploader/engine_state.h"
#include "uploader/group_writer.h"
#include "uploader/item.h"
#include "uploader/settings.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavrel::uploader {

struct StateSnapshot {
  std::vector<Item> items;
  bool running = false;
  // Bytes a second over the last SPEED_WINDOW of frames handed to the client, up to the moment of
  // the snapshot: it falls as soon as no frame goes, rather than stand at its last value.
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
  // While the worker runs: for how many whole seconds neither the service nor the store has
  // answered (no byte either way) while a request waited on them, once that has lasted
  // UploaderConfig::no_answer_notice; else 0.
  std::uint64_t no_answer_for = 0;
};

class Uploader : public std::enable_shared_from_this<Uploader> {
 public:
  // Throws std::runtime_error (its text holds "put client") when the object-storage client cannot
  // be built.
  static std::shared_ptr<Uploader> create(std::shared_ptr<api::ApiClient> api, const std::filesystem::path& config_dir,
                                          UploaderConfig config);
  // For create() only.
  Uploader(std::shared_ptr<api::ApiClient> api, const std::filesystem::path& config_dir, UploaderConfig config);
  ~Uploader();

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
  void cancel(std::string_view id, Queue::CancelAs as = Queue::CancelAs::Either);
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
    std::uint64_t no_answer_for = 0;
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

  // ---- The account that the queue and the destination belong to (account.cpp, account.h). The
  // owner is the recorded account, else (no record yet) the settings' e-mail address.
  UploadGate gate() const;
  // Stops what is going up before a sign-out or a sign-in: queued and running items become
  // paused (a running item once its task has stopped, its multipart upload kept for resuming) and
  // nothing starts until a sign-in has ended. Completes once no item task or worker is left, with
  // the gate as it was before.
  rt::Task<UploadGate> stop_uploads();
  // A sign-in that stop_uploads preceded failed, and the session is the one there was before: when
  // uploads were open before the stop, they are again and what the stop paused goes on.
  rt::Task<void> sign_in_failed(UploadGate before);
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
  // pc-settings.json in the configuration folder (see uploader/settings.h).
  const std::filesystem::path& settings_path() const { return settings_path_; }
  // The state that the worker and the transfers reach (engine_state.h); tests take its steps
  // directly.
  EngineState& engine() const { return *state_; }

 private:
  rt::Task<bool> account_written();
  rt::Task<void> halt();
  // Appends what was kept aside for the account (items not in the queue already) and removes its
  // file once the queue is saved; false when nothing was kept.
  rt::Task<bool> take_back_kept(const std::string& email);

  std::shared_ptr<EngineState> state_;
  std::filesystem::path settings_path_;
  std::filesystem::path account_path_;
  std::unique_ptr<rt::AsyncMutex> account_changes_;  // one sign-in or sign-out at a time
  std::optional<std::filesystem::path> set_aside_;   // set in construction only
  GroupWriter dest_writes_;     // the destination in pc-settings.json
  GroupWriter account_writes_;  // pc-account.json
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
