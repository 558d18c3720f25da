#include "platform/files.h"
#include "uploader/uploader.h"

#include <sys/stat.h>


namespace mavrel::uploader {
namespace {

// A queue of a million items is about 400 MB of text; a larger file reads as malformed.
constexpr std::size_t kQueueFileCap = std::size_t{1} << 30;

}  // namespace

void Uploader::save_queue() {
  // Held from the copy through the rename: saves never interleave, and the one that copied last is
  // the one that stays. Taken before the state's mutex, never while holding it.
  std::lock_guard save(save_mutex_);
  std::vector<Item> copies;
  {
    std::lock_guard g(mutex_);
    copies = queue_.unfinished();
  }
  std::string text;
  if (!write_items_json(copies, text)) return;

  (void)platform::replace_file(queue_path_, text);  // a failure keeps the last whole save
}

rt::Task<bool> Uploader::save_queue_durably() {
  save_queue();
  co_return true;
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
