#include "uploader/queue.h"

#include "common/utf8.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace mavrel::uploader {

std::uint64_t Queue::next_version() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

const Item* Queue::find(std::string_view id) const {
  const auto it = first_.find(id);
  return it == first_.end() ? nullptr : &items_[it->second];
}

void Queue::push_back(Item item, Text text) {
  items_.push_back(std::move(item));
  texts_.push_back(std::move(text));
  index_appended(items_.size() - 1);
}

void Queue::index_appended(std::size_t from) {
  for (std::size_t i = from; i < items_.size(); ++i) {
    first_.try_emplace(items_[i].id, i);
    if (items_[i].status == ItemStatus::Queued) note_queued(i);
  }
  changed();
}

namespace {

// Two texts compared as exact bytes, as one key: two names that differ only in bytes that are not
// text are two files.
struct Key {
  std::string_view first, second;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    return std::hash<std::string_view>{}(k.first) * 31 + std::hash<std::string_view>{}(k.second);
  }
};

// What a remote object is named by: the destination folder and the remote name.
Key remote_key(const Item& it) { return Key{it.dest_dir, it.name}; }

// An item that would end as the same remote object as another, different local file.
void refuse_same_remote(Item& it) {
  become(it, ItemStatus::Error, Change::Refuse);
  it.error = std::string(SAME_REMOTE_TEXT);
}

}  // namespace

std::uint64_t Queue::add_new(std::vector<Item> found, std::vector<Text> texts) {
  std::unordered_set<Key, KeyHash> waiting;
  // The local path of the first item bound for each remote object; cancelled items send nothing.
  std::unordered_map<Key, std::string_view, KeyHash> remote;
  remote.reserve(items_.size() + found.size());
  for (const auto& it : items_) {
    if (meaning(it.status).waiting) waiting.insert(Key{it.path.native(), it.dest_dir});
    if (it.status != ItemStatus::Cancelled) remote.try_emplace(remote_key(it), it.path.native());
  }
  // The keys point into items_, which must not move while they are looked at: decide first.
  std::vector<bool> keep(found.size());
  std::uint64_t added = 0;
  texts.resize(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    keep[i] = !waiting.contains(Key{found[i].path.native(), found[i].dest_dir});
    if (!keep[i]) continue;
    ++added;
    // A different file bound for the same object as an earlier one never sends a byte.
    const auto [first, fresh] = remote.try_emplace(remote_key(found[i]), found[i].path.native());
    if (!fresh && first->second != found[i].path.native()) {
      refuse_same_remote(found[i]);
      texts[i].reset();
    }
  }
  waiting.clear();
  remote.clear();
  if (added == 0) return 0;
  const std::size_t start = items_.size();
  if (start == 0 && added == found.size()) {
    // The first drop on an empty queue: what was found becomes the queue as it stands, without
    // moving a hundred thousand items into new memory.
    items_ = std::move(found);
    texts_ = std::move(texts);
  } else {
    items_.reserve(start + added);
    texts_.reserve(start + added);
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!keep[i]) continue;
      items_.push_back(std::move(found[i]));
      texts_.push_back(std::move(texts[i]));
    }
  }
  first_.reserve(items_.size());
  index_appended(start);
  return added;
}

std::uint64_t Queue::resume_named(const std::vector<Item>& found) {
  std::set<std::pair<std::string_view, std::string_view>> named;
  for (const auto& it : found) named.emplace(it.path.native(), it.dest_dir);
  std::uint64_t resumed = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    Item& it = items_[i];
    if (it.status != ItemStatus::Paused || !named.contains({it.path.native(), it.dest_dir})) continue;
    become(it, ItemStatus::Queued, Change::Resume);
    texts_[i].reset();
    note_queued(i);
    ++resumed;
  }
  if (resumed > 0) changed();
  return resumed;
}

std::size_t Queue::drop_superseded() {
  // Most runs end without an item in error: no set is made for them.
  if (std::none_of(items_.begin(), items_.end(), [](const Item& it) { return it.status == ItemStatus::Error; }))
    return 0;
  std::unordered_set<Key, KeyHash> settled;  // files (path, destination) done or skipped later on
  std::vector<bool> drop(items_.size());
  std::size_t dropped = 0;
  for (std::size_t i = items_.size(); i-- > 0;) {
    const Item& it = items_[i];
    const Key file{it.path.native(), it.dest_dir};
    if (meaning(it.status).at_destination) {
      settled.insert(file);
    } else if (it.status == ItemStatus::Error && settled.contains(file)) {
      drop[i] = true;
      ++dropped;
    }
  }
  if (dropped == 0) return 0;
  const Item* first = items_.data();
  // erase_if looks at each item in its place before it moves any that follow.
  erase_if([&](const Item& it) { return drop[static_cast<std::size_t>(&it - first)]; });
  return dropped;
}

void Queue::assign(std::vector<Item> items, std::vector<Text> texts) {
  items_ = std::move(items);
  if (texts.size() == items_.size()) {
    texts_ = std::move(texts);
  } else {
    texts_.assign(items_.size(), nullptr);
  }
  reindex();
  changed();
}

void Queue::erase_if(const std::function<bool(const Item&)>& remove) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (remove(items_[i])) continue;
    if (kept != i) {
      items_[kept] = std::move(items_[i]);
      texts_[kept] = std::move(texts_[i]);
    }
    ++kept;
  }
  if (kept == items_.size()) return;
  items_.resize(kept);
  texts_.resize(kept);
  reindex();
  changed();
}

void Queue::reindex() {
  first_.clear();
  first_.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) first_.try_emplace(items_[i].id, i);
  queued_from_ = 0;
}

void Queue::note_queued(std::size_t index) { queued_from_ = std::min(queued_from_, index); }

const Item* Queue::start_first_queued() {
  while (queued_from_ < items_.size() && items_[queued_from_].status != ItemStatus::Queued) ++queued_from_;
  if (queued_from_ == items_.size()) return nullptr;
  become(items_[queued_from_], ItemStatus::Running, Change::Start);
  texts_[queued_from_].reset();
  changed();
  return &items_[queued_from_];
}

std::vector<const Item*> Queue::first_queued(std::size_t n) const {
  std::vector<const Item*> out;
  for (std::size_t i = queued_from_; i < items_.size() && out.size() < n; ++i)
    if (items_[i].status == ItemStatus::Queued) out.push_back(&items_[i]);
  return out;
}

std::size_t Queue::make_texts(std::size_t from, std::size_t count) const {
  const std::size_t end = from + std::min(count, items_.size() - std::min(from, items_.size()));
  for (std::size_t i = from; i < end; ++i)
    if (!texts_[i]) texts_[i] = item_text(items_[i]);
  return end;  // never before `from`
}

std::vector<Queue::Text> Queue::texts() const {
  std::vector<Text> out;
  out.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!texts_[i]) texts_[i] = item_text(items_[i]);
    out.push_back(texts_[i]);
  }
  return out;
}

std::vector<Queue::Text> Queue::saved_texts() const {
  std::vector<Text> out;
  out.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!is_unfinished(items_[i].status)) continue;
    if (!texts_[i]) texts_[i] = item_text(items_[i]);
    out.push_back(texts_[i]);
  }
  return out;
}

Queue::Text item_text(const Item& item) {
  // Made in a buffer of the thread's own and kept at its exact length: a long queue keeps one
  // text per item.
  thread_local std::string buffer;
  buffer.clear();
  // Only a text other than the path can fail to be written, and none of the engine's own is
  // ever anything but UTF-8: such an item would read back with that text replaced.
  if (!write_item_json(item, buffer)) {
    Item shown = item;
    shown.error = shown.error ? std::optional(utf8::lossy(*shown.error)) : std::nullopt;
    buffer.clear();
    (void)write_item_json(shown, buffer);
  }
  auto text = std::make_shared<const std::string>(buffer);
  if (buffer.capacity() > 64 * 1024) std::string().swap(buffer);  // an item with many parts
  return text;
}

std::size_t make_ids_distinct(std::vector<Item>& items, std::vector<Queue::Text>* texts) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  std::vector<std::size_t> repeated;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!seen.insert(items[i].id).second) repeated.push_back(i);
  // (The views point into the items, whose ids change only now.)
  for (const std::size_t i : repeated) {
    std::string fresh;
    do {
      fresh = new_item_id();
    } while (seen.contains(fresh));
    items[i].id = std::move(fresh);
    seen.insert(items[i].id);
    if (texts && i < texts->size()) (*texts)[i].reset();
  }
  return repeated.size();
}

void join_item_texts(const std::vector<Queue::Text>& texts, std::string& out) {
  std::size_t size = 2;
  for (const auto& t : texts) size += t->size() + 1;
  out.reserve(out.size() + size);
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += *texts[i];
  }
  out += ']';
}

std::vector<Item> Queue::unfinished() const {
  std::vector<Item> out;
  out.reserve(items_.size());
  for (const auto& it : items_)
    if (is_unfinished(it.status)) out.push_back(it);
  return out;
}

Summary Queue::summary() const {
  Summary s;
  for (const auto& it : items_) count_in(s, it);
  return s;
}

void Queue::resume_paused() {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].status != ItemStatus::Paused) continue;
    become(items_[i], ItemStatus::Queued, Change::Resume);
    texts_[i].reset();
    note_queued(i);
    changed();
  }
}

void Queue::resume_paused_if(const std::function<bool(const Item&)>& which) {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].status != ItemStatus::Paused || !which(items_[i])) continue;
    become(items_[i], ItemStatus::Queued, Change::Resume);
    texts_[i].reset();
    note_queued(i);
    changed();
  }
}

void Queue::retry(std::string_view id) {
  const auto found = first_.find(id);
  if (found == first_.end()) return;
  Item& it = items_[found->second];
  // A running item already has a task uploading it; queuing it again would start a second
  // upload of the same file beside the first.
  if (!may_become(it.status, ItemStatus::Queued, Change::Retry)) return;
  texts_[found->second].reset();
  changed();
  // Another file bound for the same remote object and not itself refused keeps it.
  for (const Item& other : items_) {
    if (other.status != ItemStatus::Cancelled && other.status != ItemStatus::Error && &other != &it &&
        remote_key(other) == remote_key(it) && other.path != it.path) {
      refuse_same_remote(it);
      return;
    }
  }
  become(it, ItemStatus::Queued, Change::Retry);
  it.error.reset();
  it.loaded = 0;
  it.etags.clear();
  it.key.reset();
  it.upload_id.reset();
  note_queued(found->second);
}

Queue::CancelResult Queue::cancel(std::string_view id, CancelAs as) {
  const auto found = first_.find(id);
  if (found == first_.end()) return CancelResult::NoItem;
  Item& it = items_[found->second];
  const bool active = meaning(it.status).active;
  if (as == (active ? CancelAs::Remove : CancelAs::Cancel)) return CancelResult::Kept;
  if (active) {
    become(it, ItemStatus::Cancelled, Change::Cancel);
    it.error.reset();
    texts_[found->second].reset();
    changed();
    return CancelResult::Cancelled;
  }
  const std::string gone(id);  // `id` may be the item's own text
  erase_if([&](const Item& i) { return i.id == gone; });
  return CancelResult::Removed;
}

void Queue::clear_finished() {
  erase_if([](const Item& it) { return !meaning(it.status).waiting; });
}

void Queue::cancel_all() {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (!meaning(items_[i].status).active) continue;
    become(items_[i], ItemStatus::Cancelled, Change::Cancel);
    texts_[i].reset();
    changed();
  }
}

std::size_t Queue::pause_queued() {
  std::size_t paused = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].status != ItemStatus::Queued) continue;
    become(items_[i], ItemStatus::Paused, Change::Stop);
    texts_[i].reset();
    changed();
    ++paused;
  }
  return paused;
}

}  // namespace mavrel::uploader
