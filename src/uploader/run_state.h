#pragma once
// What lives only for a run of the process: the route, the progress, the speed, the cancellation
// tokens and the kept folder listings. It does not lock: the engine keeps it behind its mutex
// (engine_state.h).
#include "rt/cancel.h"
#include "uploader/item.h"
#include "uploader/remote_files.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mavrel::uploader {

// The speed is taken over the samples of the last SPEED_WINDOW once they span more than SPEED_MIN_SPAN.
inline constexpr std::chrono::seconds SPEED_WINDOW{4};
inline constexpr std::chrono::milliseconds SPEED_MIN_SPAN{500};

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

}  // namespace mavrel::uploader
