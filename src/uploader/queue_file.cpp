// The queue file: read once at start, saved by one group-commit writer (GroupWriter) on the pool
// for blocking work, and the lock a process holds while it owns it.
#include "platform/files.h"
#include "uploader/queue_restore.h"
#include "uploader/texts.h"
#include "uploader/uploader.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

namespace mavrel::uploader {
namespace {

// An item of a queue file is about 330 bytes (a path of 100 bytes); a queue of 100,000 files with
// paths three times as long is about 100 MB, and a million items of the usual kind about 350 MB.
// A larger file is taken as malformed, without being read.
constexpr std::uint64_t kQueueFileCap = std::uint64_t{512} << 20;

// What tells one version of a file from another without reading it; nothing when it is not there.
std::optional<std::array<std::int64_t, 5>> file_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::array<std::int64_t, 5>{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                                     static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                     static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// "20261217T043000Z": the time, in UTC, in a file name.
std::string utc_file_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

platform::FileLock::State QueueLock::state() const {
  using State = platform::FileLock::State;
  if (in_folder.state() == State::Busy || in_runtime.state() == State::Busy) return State::Busy;
  if (in_folder.state() == State::Held || in_runtime.state() == State::Held) return State::Held;
  return State::Unavailable;
}

QueueLock lock_queue(const std::filesystem::path& config_dir, const char* runtime_dir) {
  auto in_folder = platform::FileLock::acquire(config_dir / "pc-queue.lock");
  // The second lock is named after the folder's whole path (links resolved as far as the path
  // exists), so that every process that uses this folder meets the same file.
  std::error_code ec;
  auto folder = std::filesystem::weakly_canonical(std::filesystem::absolute(config_dir, ec), ec);
  if (ec) folder = std::filesystem::absolute(config_dir, ec).lexically_normal();
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a: the same name in every process
  for (const unsigned char c : folder.native()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[40];
  std::snprintf(name, sizeof name, "queue-%016llx.lock", static_cast<unsigned long long>(h));
  auto in_runtime = [&] {
    if (runtime_dir == nullptr || runtime_dir[0] != '/')
      return platform::FileLock::acquire({});  // no such folder: a lock that is unavailable
    const std::filesystem::path dir = std::filesystem::path(runtime_dir) / "Mavrel";
    (void)platform::create_private_dir(dir);
    return platform::FileLock::acquire(dir / name);
  }();
  return QueueLock{std::move(in_folder), std::move(in_runtime)};
}

QueueLock lock_queue(const std::filesystem::path& config_dir) {
  return lock_queue(config_dir, std::getenv("XDG_RUNTIME_DIR"));
}

void EngineState::save_queue() { saves_.ask(); }

rt::Task<bool> EngineState::save_queue_durably() { return saves_.ask_and_wait(); }

rt::Task<bool> EngineState::saves_ended() { return saves_.ended(); }

GroupWriter::Written EngineState::write_queue_file() {
  std::uint64_t version = locked([](const Synced& s) { return s.queue.version(); });
  // The file still holds this very queue: nothing to write (nor any text to make).
  if (version == saved_.version && saved_.identity && file_identity(queue_path_) == saved_.identity)
    return GroupWriter::Written{true, std::nullopt};
  std::vector<Queue::Text> texts;
  locked([&](const Synced& s) {
    version = s.queue.version();
    // An item whose path is not text is left out: after a restart it is as if its file were gone.
    texts = s.queue.saved_texts();
  });
  // The items' own texts are written as they are, never joined into a second copy of the file.
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * texts.size() + 2);
  pieces.emplace_back("[");
  std::uint64_t size = 2;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) pieces.emplace_back(",");
    pieces.emplace_back(*texts[i]);
    size += texts[i]->size() + (i ? 1 : 0);
  }
  pieces.emplace_back("]");
  const bool ok = platform::replace_file(queue_path_, pieces);  // a failure keeps the last whole save
  queue_saved(ok, errno);
  if (ok) {
    saved_.version = version;
    saved_.identity = file_identity(queue_path_);
  }
  // The size spaces the next save (see GroupWriter::Spacing), written or not.
  return GroupWriter::Written{ok, size};
}

void EngineState::queue_saved(bool ok, int err) {
  std::string told;
  locked([&](Synced& s) {
    if (ok) {
      s.save_error.clear();
      return;
    }
    const bool first = s.save_error.empty();
    s.save_error = queue_not_saved_text(err);
    if (first) told = queue_save_failed_notice(err, queue_path_);
  });
  // Once per run of failures: each later change and the end of the process try again.
  if (!told.empty()) tell(told);
}

std::optional<std::filesystem::path> EngineState::load_queue() {
  // A save cut short by a kill leaves its temporary file behind; nothing else would remove it.
  platform::remove_stale_temporaries(queue_path_);

  auto file = platform::open_regular(queue_path_);
  // Nothing saved yet: no file, or no folder to hold one (then nothing can be saved, which the
  // start has already said).
  if (!file && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  // Runs at the start, before any other thread can reach the state: the items' files are checked
  // as they are read, without the lock (on the threads of restore_queue, each with items of its
  // own, all joined before it returns), and the items not kept are never held.
  // A file over the cap is refused by its size, without reading it.
  std::optional<RestoredQueue> restored;
  if (file && file->size <= kQueueFileCap) {
    RestoreOptions how;
    how.texts = config().texts_at_restore;
    restored = restore_queue(file->fd.get(), file->size, how);
  }
  if (!restored) {
    file.reset();
    // Starts with the empty queue, but whatever the file held is kept under a name of its own,
    // since the next save would replace it.
    auto moved = platform::set_aside(queue_path_, ".bad-" + utc_file_stamp(std::chrono::system_clock::now()));
    if (!moved) moved = std::filesystem::path();  // it could not be moved: the next save replaces it
    return moved;
  }
  // What the file holds reads back as this queue (the restore's changes are made again at every
  // start; an item dropped for a missing file is dropped again, or comes back with its card), so
  // a save asked for before any change writes nothing.
  // Items of a repeated id get fresh ones: then the file no longer holds this queue.
  const bool renamed = make_ids_distinct(restored->items, &restored->texts) > 0;
  saved_.version = locked([&](Synced& s) {
    s.queue.assign(std::move(restored->items), std::move(restored->texts));
    return renamed ? 0 : s.queue.version();
  });
  saved_.identity = file_identity(queue_path_);
  return std::nullopt;
}

}  // namespace mavrel::uploader
