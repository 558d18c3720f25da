#include "uploader/run_state.h"

#include <algorithm>

namespace mavrel::uploader {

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

void RunState::end_run() {
  running = false;
  listing_cache.clear();
  speed = 0;
  part_progress.clear();
}

void record_progress(RunState& st, const SentFrame& frame, std::chrono::steady_clock::time_point now) {
  auto& part = st.part_progress[{std::string(frame.item_id), frame.part_number}];
  part = std::min(part + frame.length, frame.body_length);
  st.sent_bytes += frame.length;
  st.speed_samples.emplace_back(now, st.sent_bytes);
  // A sample from after `now` counts as 0 s old; the one just added always stays.
  auto age = [&](std::chrono::steady_clock::time_point t) {
    return t > now ? std::chrono::steady_clock::duration::zero() : now - t;
  };
  while (st.speed_samples.size() > 1 && age(st.speed_samples.front().first) > SPEED_WINDOW)
    st.speed_samples.pop_front();
  const auto span = age(st.speed_samples.front().first);
  if (span > SPEED_MIN_SPAN) {
    const double seconds = std::chrono::duration<double>(span).count();
    st.speed = static_cast<double>(st.sent_bytes - st.speed_samples.front().second) / seconds;
  }
}

void update_loaded(Item& item, const RunState& run) {
  // A single PUT has no ETags, so its part size does not count.
  item.loaded =
      std::min(item.size, item.part_size * static_cast<std::uint64_t>(item.etags.size()) + run.in_flight(item.id));
}

}  // namespace mavrel::uploader
