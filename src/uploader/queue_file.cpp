#include "uploader/file_io.h"
#include "uploader/uploader.h"

#include <sys/stat.h>

#include <cstdio>

namespace mavrel::uploader {
namespace {

bool unfinished(ItemStatus s) {
  return s == ItemStatus::Queued || s == ItemStatus::Running || s == ItemStatus::Error || s == ItemStatus::Paused;
}

}  // namespace

void Uploader::save_queue() {
  // Held from the copy through the rename: saves never interleave, and the one that copied last is
  // the one that stays. Taken before the state's mutex, never while holding it.
  std::lock_guard save(save_mutex_);
  std::vector<Item> copies;
  {
    std::lock_guard g(mutex_);
    copies.reserve(state_.items.size());
    for (const auto& it : state_.items)
      if (unfinished(it.status)) copies.push_back(it);
  }
  std::string text;
  if (!write_items_json(copies, text)) return;

  std::filesystem::path tmp = queue_path_;
  tmp.replace_extension("tmp");
  // On disk before the rename, so that a crash or a power cut leaves the old queue or the new one,
  // never an empty or partial file.
  if (!fileio::write_synced(tmp, text)) return;
  (void)::rename(tmp.c_str(), queue_path_.c_str());
}

void Uploader::load_queue() {
  const auto text = fileio::read_whole(queue_path_);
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
  state_.items = std::move(kept);
}

}  // namespace mavrel::uploader
