#include "common/utf8.h"
#include "platform/files.h"
#include "uploader/uploader.h"

#include <sys/stat.h>

#include <exception>
#include <utility>

namespace mavrel::uploader {
namespace {

// A queue of a million items is about 400 MB of text; a larger file reads as malformed.
constexpr std::size_t kQueueFileCap = std::size_t{1} << 30;

}  // namespace

// One saver for the queue file, on the pool for blocking work, with group commit: saves asked for
// while one is being written are folded into the next, which copies the items at its own start
// and so holds every change made before any of them was asked for. Saves never overlap, so the
// file always holds the whole text of the save that copied last.

platform::FileLock lock_queue(const std::filesystem::path& config_dir) {
  return platform::FileLock::acquire(config_dir / "pc-queue.lock");
}

void Uploader::save_queue() { (void)ask_save(std::nullopt); }

rt::Task<bool> Uploader::save_queue_durably() {
  auto [tx, rx] = rt::Channel<bool>::make();
  ask_save(std::move(tx));
  co_return (co_await rx.receive()).value_or(false);
}

std::uint64_t Uploader::ask_save(std::optional<rt::Channel<bool>::Sender> waiter) {
  bool start = false;
  std::uint64_t ticket;
  {
    std::lock_guard g(saves_.m);
    ticket = ++saves_.asked;
    if (waiter) saves_.waiters.emplace_back(ticket, std::move(*waiter));
    start = !std::exchange(saves_.writing, true);
  }
  if (start) rt::asio::post(config_.blocking_executor, [self = shared_from_this()] { self->write_saves(); });
  return ticket;
}

void Uploader::write_saves() {
  for (;;) {
    std::uint64_t target;
    {
      std::lock_guard g(saves_.m);
      if (saves_.written == saves_.asked) {
        saves_.writing = false;
        return;
      }
      target = saves_.asked;
    }
    bool ok = false;
    try {
      std::vector<Item> copies;
      {
        std::lock_guard g(mutex_);
        copies = queue_.unfinished();
      }
      // An item whose path is not text cannot be written so that it reads back as the same file;
      // it is left out, and after a restart it is as if its file were gone.
      std::erase_if(copies, [](const Item& it) { return !utf8::valid(it.path.native()); });
      std::string text;
      ok = write_items_json(copies, text) && platform::replace_file(queue_path_, text);  // a failure keeps the last whole save
    } catch (const std::exception&) {
      ok = false;  // out of memory: the next save tries again
    }
    std::vector<rt::Channel<bool>::Sender> done;
    {
      std::lock_guard g(saves_.m);
      saves_.written = target;
      for (auto it = saves_.waiters.begin(); it != saves_.waiters.end();) {
        if (it->first <= target) {
          done.push_back(std::move(it->second));
          it = saves_.waiters.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : done) w.send(ok);
  }
}

void Uploader::load_queue() {
  const auto text = platform::read_regular_file(queue_path_, kQueueFileCap);
  if (!text) return;
  auto items = read_items_json(*text);
  if (!items) return;

  // Runs inside construction, before any other thread can reach the Uploader, which is why the
  // files may be checked under the lock here.
  std::lock_guard g(mutex_);
  std::vector<Item> kept;
  kept.reserve(items->size());
  for (auto& it : *items) {
    struct stat st;
    if (::stat(it.path.c_str(), &st) != 0) continue;  // the file is gone or out of reach
    if (it.status == ItemStatus::Error) {
      it.error = "Pendiente de reintento";
    } else {
      it.status = ItemStatus::Paused;
      it.loaded = std::min(it.size, it.part_size * static_cast<std::uint64_t>(it.etags.size()));
    }
    kept.push_back(std::move(it));
  }
  queue_.assign(std::move(kept));
}

}  // namespace mavrel::uploader
