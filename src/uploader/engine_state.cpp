/*
 * Bookkeeping for the queue and the run. Queue keeps its items in a vector, with `first_` mapping
 * each id to its first position, rebuilt after every assign or removal. `queued_from_` is a
 * position at or before the first queued item: becoming queued lowers it, and first_queued moves
 * it forward lazily. RunState keeps the bytes in flight for each (item, part) pair and works out
 * the speed from a sliding window of samples of the total sent.
 */
#include "uploader/engine_state.h"

#include <algorithm>

namespace mavrel::uploader {

// An item with any of these statuses is kept aside at a change of account. Done, Skipped and
// Cancelled are not.
bool is_unfinished(ItemStatus s) {
  return s == ItemStatus::Queued || s == ItemStatus::Running || s == ItemStatus::Error || s == ItemStatus::Paused;
}

// ---- Queue ----

const Item* Queue::find(std::string_view id) const {
  const auto it = first_.find(id);
  return it == first_.end() ? nullptr : &items_[it->second];
}

Item* Queue::find(std::string_view id) {
  const auto it = first_.find(id);
  return it == first_.end() ? nullptr : &items_[it->second];
}

void Queue::push_back(Item item) {
  const std::size_t index = items_.size();
  // With a duplicate id, try_emplace keeps the earlier position, so find returns the first item
  // with that id.
  first_.try_emplace(item.id, index);
  const bool queued = item.status == ItemStatus::Queued;
  items_.push_back(std::move(item));
  if (queued) note_queued(index);
}

void Queue::assign(std::vector<Item> items) {
  items_ = std::move(items);
  reindex();
}

void Queue::erase_if(const std::function<bool(const Item&)>& remove) {
  const auto before = items_.size();
  std::erase_if(items_, remove);
  // Positions shift only when something was removed, so the index is rebuilt only then.
  if (items_.size() != before) reindex();
}

void Queue::reindex() {
  first_.clear();
  first_.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) first_.try_emplace(items_[i].id, i);
  // Starting again from 0 is always correct, because first_queued skips forward past items that
  // are not queued.
  queued_from_ = 0;
}

void Queue::note_queued(std::size_t index) { queued_from_ = std::min(queued_from_, index); }

// Each call moves `queued_from_` forward past items that are not queued, so repeated calls do not
// rescan the front of the queue.
Item* Queue::first_queued() {
  while (queued_from_ < items_.size() && items_[queued_from_].status != ItemStatus::Queued) ++queued_from_;
  return queued_from_ < items_.size() ? &items_[queued_from_] : nullptr;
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
  for (const auto& it : items_) {
    switch (it.status) {
      case ItemStatus::Done:
        ++s.done;
        // Only done items add to `bytes`, at their full size.
        s.bytes += it.size;
        break;
      case ItemStatus::Skipped: ++s.skipped; break;
      case ItemStatus::Error: ++s.errors; break;
      case ItemStatus::Queued:
      case ItemStatus::Running: ++s.active; break;
      case ItemStatus::Paused: ++s.paused; break;
      // Cancelled items count in no total.
      case ItemStatus::Cancelled: break;
    }
  }
  return s;
}

void Queue::resume_paused() {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].status != ItemStatus::Paused) continue;
    // Unlike retry, the key, ETags and upload id stay, so a multipart upload resumes where it
    // stopped.
    items_[i].status = ItemStatus::Queued;
    note_queued(i);
  }
}

void Queue::retry(std::string_view id) {
  Item* it = find(id);
  // A running item already has a task uploading it; queuing it again would start a second
  // upload of the same file beside the first.
  if (!it || it->status == ItemStatus::Running) return;
  it->status = ItemStatus::Queued;
  it->error.reset();
  // Retry starts from nothing: the progress, the finished parts and the multipart upload are all
  // dropped.
  it->loaded = 0;
  it->etags.clear();
  it->key.reset();
  it->upload_id.reset();
  note_queued(static_cast<std::size_t>(it - items_.data()));
}

Queue::CancelResult Queue::cancel(std::string_view id) {
  Item* it = find(id);
  if (!it) return CancelResult::NoItem;
  // Queued and running items are only marked, so a running item's task still finds its entry. Any
  // other item is removed outright.
  if (it->status == ItemStatus::Queued || it->status == ItemStatus::Running) {
    it->status = ItemStatus::Cancelled;
    it->error.reset();
    return CancelResult::Cancelled;
  }
  // This removes every item with the id, not only the first.
  erase_if([&](const Item& i) { return i.id == id; });
  return CancelResult::Removed;
}

void Queue::clear_finished() {
  // Queued, running and paused items stay.
  erase_if([](const Item& it) {
    return it.status == ItemStatus::Done || it.status == ItemStatus::Skipped || it.status == ItemStatus::Error ||
           it.status == ItemStatus::Cancelled;
  });
}

void Queue::cancel_all() {
  for (auto& it : items_)
    if (it.status == ItemStatus::Queued || it.status == ItemStatus::Running) it.status = ItemStatus::Cancelled;
}

// ---- RunState ----

std::uint64_t RunState::in_flight(std::string_view item_id) const {
  std::uint64_t sum = 0;
  // The map is ordered by (id, part), so one item's entries are contiguous.
  for (auto p = part_progress.lower_bound({std::string(item_id), 0}); p != part_progress.end() && p->first.first == item_id;
       ++p)
    sum += p->second;
  return sum;
}

void RunState::drop_progress(std::string_view item_id) {
  auto p = part_progress.lower_bound({std::string(item_id), 0});
  while (p != part_progress.end() && p->first.first == item_id) p = part_progress.erase(p);
}

// `sent_bytes` and `speed_samples` outlive the run.
void RunState::end_run() {
  running = false;
  listing_cache.clear();
  speed = 0;
  part_progress.clear();
}

void record_progress(RunState& st, const std::string& item_id, std::uint32_t part_number, std::uint64_t frame,
                     std::uint64_t body_length, std::chrono::steady_clock::time_point now) {
  auto& part = st.part_progress[{item_id, part_number}];
  // The clamp keeps a part at or below its body: with 900 of 1000 recorded, a frame of 300 leaves
  // it at 1000.
  part = std::min(part + frame, body_length);
  st.sent_bytes += frame;
  st.speed_samples.emplace_back(now, st.sent_bytes);
  // A sample from after `now` counts as 0 s old; the one just added always stays.
  auto age = [&](std::chrono::steady_clock::time_point t) {
    return t > now ? std::chrono::steady_clock::duration::zero() : now - t;
  };
  // At least one sample always stays, so `front()` below is never taken on an empty deque.
  while (st.speed_samples.size() > 1 && age(st.speed_samples.front().first) > SPEED_WINDOW)
    st.speed_samples.pop_front();
  const auto span = age(st.speed_samples.front().first);
  // Over shorter spans the previous speed stands. For example, 5,000,000 bytes sent now against
  // 1,000,000 in a sample 2 s old gives 2,000,000 B/s.
  if (span > SPEED_MIN_SPAN) {
    const double seconds = std::chrono::duration<double>(span).count();
    st.speed = static_cast<double>(st.sent_bytes - st.speed_samples.front().second) / seconds;
  }
}

}  // namespace mavrel::uploader
