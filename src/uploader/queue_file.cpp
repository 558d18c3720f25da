#include "common/utf8.h"
#include "platform/files.h"
#include "uploader/uploader.h"

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <utility>

namespace mavrel::uploader {
namespace {

constexpr std::chrono::milliseconds kWriteGap{200};
// Bytes per second: the pause after a write of a long queue is at least its size at this rate (a
// queue file of 20,000 items, about 7 MB, waits about 1.6 s; one of 100,000, about 8 s).
constexpr double kWriteRate = 4e6;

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

// One saver for the queue file (and one writer of the settings' destination), on the pool for
// blocking work, with group commit: writes asked for while one is running are folded into the
// next, which takes the state at its own start and so holds every change made before any of them
// was asked for. Writes of one file never overlap, so it always holds the whole text of the write
// that copied last. A write that nobody waits for starts no sooner than kWriteGap after the one
// before it, and after a long text no sooner than its size allows at kWriteRate, so that a run of
// many small items rewrites a long queue every few seconds, not once per item; a waiter ends the
// pause at once.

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

void Uploader::save_queue() { ask_write(saves_, &Uploader::write_queue_file, std::nullopt); }

rt::Task<bool> Uploader::save_queue_durably() {
  auto [tx, rx] = rt::Channel<bool>::make();
  ask_write(saves_, &Uploader::write_queue_file, std::move(tx));
  co_return (co_await rx.receive()).value_or(false);
}

rt::Task<bool> Uploader::flush() {
  // The saves asked for so far, then once more if the last of them failed. A queue that no change
  // has asked to save is not written: a restored file keeps the items whose files are out of
  // reach for now (a card that is not attached) until something changes.
  bool queue = co_await writes_ended(saves_);
  if (!queue) queue = co_await save_queue_durably();
  const bool dest = co_await writes_ended(dest_writes_);
  const bool account = co_await writes_ended(account_writes_);
  co_return queue && dest && account;
}

rt::Task<bool> Uploader::writes_ended(Writes& w) {
  auto [tx, rx] = rt::Channel<bool>::make();
  {
    std::lock_guard g(w.m);
    if (w.written >= w.asked) co_return w.last_ok;
    w.waiters.emplace_back(w.asked, std::move(tx));
    if (w.pause) w.pause->cancel();  // the writer goes on at once
  }
  co_return (co_await rx.receive()).value_or(false);
}

rt::Task<bool> Uploader::settings_written() {
  auto [tx, rx] = rt::Channel<bool>::make();
  ask_write(dest_writes_, &Uploader::write_dest_setting, std::move(tx));
  co_return (co_await rx.receive()).value_or(false);
}

void Uploader::ask_write(Writes& w, bool (Uploader::*write)(), std::optional<rt::Channel<bool>::Sender> waiter) {
  bool start;
  {
    std::lock_guard g(w.m);
    const std::uint64_t ticket = ++w.asked;
    if (waiter) {
      w.waiters.emplace_back(ticket, std::move(*waiter));
      if (w.pause) w.pause->cancel();  // the writer goes on at once
    }
    start = !std::exchange(w.writing, true);
  }
  if (start)
    rt::asio::post(config_.blocking_executor, [self = shared_from_this(), &w, write] { self->run_writes(w, write); });
}

void Uploader::run_writes(Writes& w, bool (Uploader::*write)()) {
  for (;;) {
    std::uint64_t target;
    {
      std::lock_guard g(w.m);
      w.pause.reset();
      if (w.written == w.asked) {
        w.writing = false;
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (w.waiters.empty() && now - w.last_start < w.gap) {
        auto pause = std::make_shared<rt::asio::steady_timer>(config_.blocking_executor, w.last_start + w.gap);
        w.pause = pause;
        pause->async_wait([self = shared_from_this(), &w, write, pause](boost::system::error_code) {
          self->run_writes(w, write);
        });
        return;  // still writing: later asks gather for the write after the pause
      }
      w.last_start = now;
      target = w.asked;
    }
    bool ok = false;
    try {
      ok = (this->*write)();
    } catch (const std::exception&) {
      ok = false;  // out of memory: the next write tries again
    }
    std::vector<rt::Channel<bool>::Sender> done;
    {
      std::lock_guard g(w.m);
      w.written = target;
      w.last_ok = ok;
      for (auto it = w.waiters.begin(); it != w.waiters.end();) {
        if (it->first <= target) {
          done.push_back(std::move(it->second));
          it = w.waiters.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& d : done) d.send(ok);
  }
}

bool Uploader::write_queue_file() {
  std::uint64_t version;
  {
    std::lock_guard g(mutex_);
    version = queue_.version();
  }
  // The file still holds this very queue: nothing to write (nor any text to make).
  if (version == saved_version_ && saved_file_ && file_identity(queue_path_) == saved_file_) return true;
  std::vector<Queue::Text> texts;
  {
    std::lock_guard g(mutex_);
    version = queue_.version();
    // An item whose path is not text is left out: after a restart it is as if its file were gone.
    texts = queue_.saved_texts();
  }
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
  {
    // A long queue is rewritten less often, so that the bytes written over a run stay in
    // proportion to the file rather than to the number of changes.
    std::lock_guard g(saves_.m);
    saves_.gap = std::max<std::chrono::steady_clock::duration>(
        kWriteGap, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(size) / kWriteRate)));
  }
  const bool ok = platform::replace_file(queue_path_, pieces);  // a failure keeps the last whole save
  queue_saved(ok, errno);
  if (!ok) return false;
  saved_version_ = version;
  saved_file_ = file_identity(queue_path_);
  return true;
}

void Uploader::queue_saved(bool ok, int err) {
  std::string told;
  {
    std::lock_guard g(mutex_);
    if (ok) {
      save_error_.clear();
      return;
    }
    const bool first = save_error_.empty();
    save_error_ = "No se pudo guardar la cola: " + platform::file_error_text(err);
    if (first) told = "No se pudo guardar la cola de subida: " + platform::file_error_text(err);
  }
  // Once per run of failures: each later change and the end of the process try again.
  if (!told.empty()) tell("Mavrel: " + told + " (" + queue_path_.string() + "); se volverá a intentar\n");
}

void Uploader::tell(const std::string& line) const {
  if (config_.tell) {
    config_.tell(line);
    return;
  }
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

bool Uploader::write_dest_setting() {
  std::string dest;
  {
    std::lock_guard g(mutex_);
    dest = dest_dir_;
  }
  update_settings(settings_path_, SettingsField::DestDir, std::move(dest));  // a failure keeps the old record
  return true;
}

void Uploader::load_queue() {
  // A save cut short by a kill leaves its temporary file behind; nothing else would remove it.
  platform::remove_stale_temporaries(queue_path_);

  auto file = platform::open_regular(queue_path_);
  // Nothing saved yet: no file, or no folder to hold one (then nothing can be saved, which the
  // start has already said).
  if (!file && (errno == ENOENT || errno == ENOTDIR)) return;
  // Runs inside construction, before any other thread can reach the Uploader: the items' files
  // are checked as they are read, without the lock, and the items not kept are never held.
  std::vector<Item> kept;
  const auto keep = [&](Item& it) {
    if (restore_stored_item(it, false)) kept.push_back(std::move(it));
  };
  // A file over the cap is refused by its size, without reading it.
  if (!file || file->size > kQueueFileCap || !read_items_json(file->fd.get(), file->size, keep)) {
    file.reset();
    kept = {};
    // Starts with the empty queue, but whatever the file held is kept under a name of its own,
    // since the next save would replace it.
    set_aside_ = platform::set_aside(queue_path_, ".bad-" + utc_file_stamp(std::chrono::system_clock::now()));
    if (!set_aside_) set_aside_ = std::filesystem::path();  // it could not be moved: the next save replaces it
    return;
  }
  kept.shrink_to_fit();
  std::lock_guard g(mutex_);
  queue_.assign(std::move(kept));
  // What the file holds reads back as this queue (the restore's changes are made again at every
  // start; an item dropped for a missing file is dropped again, or comes back with its card), so
  // a save asked for before any change writes nothing.
  saved_version_ = queue_.version();
  saved_file_ = file_identity(queue_path_);
}

}  // namespace mavrel::uploader
