// The engine state's fixed parts and the steps that the worker and the transfers take on it, each
// one short hold of its mutex.
#include "uploader/engine_state.h"

#include "api/api_client.h"
#include "net/http.h"
#include "rt/sync.h"
#include "uploader/transfer.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace mavrel::uploader {
namespace {

net::ClientOptions put_client_options(const UploaderConfig& config, std::shared_ptr<net::Activity> activity) {
  net::ClientOptions o;
  // The store's silence counts with the service's.
  o.activity = std::move(activity);
  o.total_timeout = std::chrono::seconds(600);
  o.connect_timeout = std::chrono::seconds(20);
  o.max_idle_per_host = 16;
  // Of a store's answer only the status, the headers and the start of an error text are used.
  o.max_reply_body = 4096;
  o.over_limit = net::OverLimit::KeepStart;
  o.user_agent = std::nullopt;
  // A redirect elsewhere is the store's answer: the body, or a GET in its place, goes to no other
  // host than the one the presigned URL names.
  o.redirects = net::Redirects::SameOrigin;
  // A store that takes the body a byte at a time fails the attempt long before the total time-out.
  o.low_speed_limit = config.put_low_speed_limit;
  o.low_speed_time = config.put_low_speed_time;
  o.thread_name = "net-store";
  return o;
}

// An object-storage client driven by handlers on `loop`, or by a network thread of its own.
std::unique_ptr<net::Client> make_put_client(const UploaderConfig& config, std::shared_ptr<net::Activity> activity,
                                             std::optional<rt::Executor> loop) {
  try {
    return std::make_unique<net::Client>(put_client_options(config, std::move(activity)), std::move(loop));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("put client: ") + e.what());
  }
}

// Each lane of the run time with an object-storage client driven on it. Lanes that cannot be had
// (no thread, no client) leave none: the client of the tasks sends every body, as without lanes.
std::vector<std::unique_ptr<StoreLane>> make_lanes(const UploaderConfig& config,
                                                   const std::shared_ptr<net::Activity>& activity) {
  std::vector<std::unique_ptr<StoreLane>> lanes;
  if (!config.lanes) return lanes;
  try {
    for (const auto& ex : config.lanes()) {
      auto lane = std::make_unique<StoreLane>();
      lane->executor = ex;
      lane->client = make_put_client(config, activity, ex);
      lanes.push_back(std::move(lane));
    }
  } catch (const std::exception&) {
    lanes.clear();
  }
  return lanes;
}

// A pass of GroupWriter that keeps the state alive while a save of it is asked for or runs.
std::function<std::shared_ptr<const void>()> holding(EngineState* state) {
  return [state] { return std::shared_ptr<const void>(state->weak_from_this().lock()); };
}

}  // namespace

EngineState::EngineState(std::shared_ptr<api::ApiClient> api, const std::filesystem::path& config_dir,
                         UploaderConfig config)
    : api_(std::move(api)),
      config_(std::move(config)),
      config_dir_(config_dir),
      queue_path_(config_dir / "pc-queue.json"),
      activity_(api_ ? api_->activity() : std::make_shared<net::Activity>()),
      put_client_(make_put_client(config_, activity_,
                                  config_.transfers_on_executor ? std::optional(config_.executor) : std::nullopt)),
      part_permits_(std::make_shared<rt::Semaphore>(MAX_PART_TASKS)),
      listing_fetch_(std::make_unique<rt::AsyncMutex>()),
      saves_(GroupWriter::Setup{config_.blocking_executor, [this] { return write_queue_file(); }, holding(this),
                                // A queue of 20,000 items, about 7 MB, is written at most every 1.6 s.
                                GroupWriter::Spacing{std::chrono::milliseconds(200), 4e6}}) {}

std::size_t transfer_lanes() {
  return std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), MAX_PART_TASKS);
}

EngineState::~EngineState() = default;

namespace {

// The lane that has the fewest of `first`, then of `second`, the first of those, other than
// `besides` when there is another.
StoreLane* least_busy(const std::vector<std::unique_ptr<StoreLane>>& lanes, LaneTurn::Count first,
                      LaneTurn::Count second, const StoreLane* besides) {
  StoreLane* best = nullptr;
  std::pair<std::size_t, std::size_t> best_load;
  for (const auto& lane : lanes) {
    if (lane.get() == besides && lanes.size() > 1) continue;
    const std::pair<std::size_t, std::size_t> load{(lane.get()->*first).load(), (lane.get()->*second).load()};
    if (!best || load < best_load) {
      best = lane.get();
      best_load = load;
    }
  }
  return best;
}

}  // namespace

LaneTurn EngineState::take_lane() const {
  std::call_once(lanes_made_, [this] { lanes_ = make_lanes(config_, activity_); });
  return LaneTurn(least_busy(lanes_, &StoreLane::sends, &StoreLane::hashes, nullptr), &StoreLane::sends);
}

LaneTurn EngineState::take_hasher(const StoreLane& sender) const {
  std::call_once(lanes_made_, [this] { lanes_ = make_lanes(config_, activity_); });
  return LaneTurn(least_busy(lanes_, &StoreLane::hashes, &StoreLane::sends, &sender), &StoreLane::hashes);
}

rt::Task<rt::Permit> EngineState::listing_turn() { return listing_fetch_->lock(); }

void EngineState::tell(const std::string& line) const {
  if (config_.tell) {
    config_.tell(line);
    return;
  }
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void pause_for_expired_session(Synced& s, std::string_view id) {
  if (s.account.gate == UploadGate::Open) s.account.gate = UploadGate::SessionExpired;
  s.run.connection_lost = false;  // paused now for the session's sake
  for (const Item& it : s.queue.items())
    if (meaning(it.status).active) s.account.stopped.insert(it.id);
  s.queue.edit(id, [](Item& it) {
    if (it.status == ItemStatus::Running) become(it, ItemStatus::Paused, Change::Finish);
  });
  s.queue.pause_queued();
  for (auto& [other, token] : s.run.cancel_tokens) token.cancel();
}

std::string EngineState::dest_dir() const {
  return locked([](const Synced& s) { return s.dest_dir; });
}

std::optional<std::string> EngineState::owner() const {
  return locked([](const Synced& s) { return s.account.owner; });
}

std::optional<Item> EngineState::get_item(std::string_view id) const {
  return locked([&](const Synced& s) -> std::optional<Item> {
    if (const Item* it = s.queue.find(id)) return *it;
    return std::nullopt;
  });
}

UploadGate EngineState::gate() const {
  return locked([](const Synced& s) { return s.account.gate; });
}

bool EngineState::connection_lost() const {
  return locked([](const Synced& s) { return s.run.connection_lost && s.queue.summary().paused > 0; });
}

std::string EngineState::bucket() const {
  return locked([](const Synced& s) { return s.run.bucket; });
}

bool EngineState::route_decided() const {
  return locked([](const Synced& s) { return s.run.accelerate.has_value(); });
}

void EngineState::set_route(bool accelerate, std::optional<std::string> route) {
  locked([&](Synced& s) {
    s.run.accelerate = accelerate;
    if (route) s.run.route = std::move(*route);
  });
}

bool EngineState::accelerate() const {
  return locked([](const Synced& s) { return s.run.accelerate.value_or(false); });
}

NextItem EngineState::next_item(bool idle) {
  return locked([&](Synced& s) {
    if (const Item* it = s.account.gate == UploadGate::Open ? s.queue.start_first_queued() : nullptr) {
      s.run.cancel_tokens.insert_or_assign(it->id, rt::CancellationToken());
      return NextItem{it->id, false};
    }
    if (!idle) return NextItem{};
    // The end, decided in the same hold that found nothing to do: an item queued after it sees
    // `running` false and starts a new worker. A file that failed before and went up (or was
    // found there) in a later item no longer counts as failed.
    s.run.end_run();
    s.queue.drop_superseded();
    return NextItem{std::nullopt, true};
  });
}

std::vector<Item> EngineState::upcoming_items(std::size_t n) const {
  return locked([&](const Synced& s) {
    std::vector<Item> out;
    if (s.account.gate != UploadGate::Open) return out;
    const auto next = s.queue.first_queued(n);
    out.reserve(next.size());
    for (const Item* it : next) out.push_back(*it);
    return out;
  });
}

bool EngineState::is_queued(std::string_view id) const {
  return locked([&](const Synced& s) {
    const Item* it = s.queue.find(id);
    return it && it->status == ItemStatus::Queued;
  });
}

void EngineState::worker_exited() {
  std::vector<std::function<void()>> waiters;
  locked([&](Synced& s) {
    if (--s.run.workers == 0) waiters.swap(s.worker_end_waiters);
  });
  for (auto& w : waiters) w();
}

rt::CancellationToken EngineState::item_token(std::string_view id) const {
  return locked([&](const Synced& s) {
    if (auto it = s.run.cancel_tokens.find(std::string(id)); it != s.run.cancel_tokens.end()) return it->second;
    return rt::CancellationToken();
  });
}

bool EngineState::cancelled_or_gone(std::string_view id) const {
  return locked([&](const Synced& s) {
    const Item* it = s.queue.find(id);
    return !it || it->status == ItemStatus::Cancelled;
  });
}

std::shared_ptr<const RemoteFiles> EngineState::kept_listing(const std::string& dest_dir) const {
  return locked([&](const Synced& s) -> std::shared_ptr<const RemoteFiles> {
    if (auto it = s.run.listing_cache.find(dest_dir); it != s.run.listing_cache.end()) return it->second;
    return nullptr;
  });
}

void EngineState::keep_listing(const std::string& dest_dir, std::shared_ptr<const RemoteFiles> files) {
  locked([&](Synced& s) { s.run.listing_cache.insert_or_assign(dest_dir, std::move(files)); });
}

void EngineState::set_key(std::string_view id, std::string key) {
  locked([&](Synced& s) { s.queue.edit(id, [&](Item& it) { it.key = std::move(key); }); });
}

void EngineState::set_verified(std::string_view id, bool verified) {
  locked([&](Synced& s) { s.queue.edit(id, [&](Item& it) { it.verified = verified; }); });
}

void EngineState::start_multipart(std::string_view id, std::string key, std::string upload_id,
                                  std::uint64_t part_size) {
  locked([&](Synced& s) {
    s.queue.edit(id, [&](Item& it) {
      it.key = std::move(key);
      it.upload_id = std::move(upload_id);
      it.part_size = part_size;
      it.etags.clear();
    });
  });
}

void EngineState::forget_multipart(std::string_view id) {
  locked([&](Synced& s) {
    s.queue.edit(id, [](Item& it) {
      it.key.reset();
      it.upload_id.reset();
      it.part_size = 0;
      it.etags.clear();
    });
  });
}

void EngineState::forget_parts(std::string_view id, const std::vector<std::uint32_t>& part_numbers) {
  locked([&](Synced& s) {
    s.queue.edit(id, [&](Item& it) {
      for (const std::uint32_t n : part_numbers) it.etags.erase(n);
      uploader::update_loaded(it, s.run);
    });
  });
}

void EngineState::refresh_file(std::string_view id, std::uint64_t size, double mtime) {
  locked([&](Synced& s) {
    s.queue.edit(id, [&](Item& it) {
      it.size = size;
      it.mtime = mtime;
      uploader::update_loaded(it, s.run);
    });
  });
}

void EngineState::update_loaded(std::string_view id) {
  locked([&](Synced& s) { s.queue.edit(id, [&](Item& it) { uploader::update_loaded(it, s.run); }); });
}

void EngineState::part_finished(std::string_view id, std::uint32_t part_number, std::string etag) {
  locked([&](Synced& s) {
    s.run.part_progress.erase({std::string(id), part_number});
    s.queue.edit(id, [&](Item& it) {
      it.etags.insert_or_assign(part_number, std::move(etag));
      uploader::update_loaded(it, s.run);
    });
  });
}

void EngineState::attempt_started(std::string_view id, std::uint32_t part_number) {
  locked([&](Synced& s) { s.run.part_progress[{std::string(id), part_number}] = 0; });
}

void EngineState::frame_sent(const SentFrame& frame) {
  const auto now = std::chrono::steady_clock::now();
  locked([&](Synced& s) {
    record_progress(s.run, frame, now);
    s.queue.edit(frame.item_id, [&](Item& it) { uploader::update_loaded(it, s.run); });
  });
}

RunStanding EngineState::finish_item(std::string_view id, const rt::CancellationToken& token,
                                     const ItemOutcome& outcome) {
  return locked([&](Synced& s) {
    const std::string key(id);
    const auto t = s.run.cancel_tokens.find(key);
    // A later run of the item stores a token of its own.
    const bool later_run = t != s.run.cancel_tokens.end() && !t->second.same_as(token);
    RunStanding standing = RunStanding::Elsewhere;
    if (const Item* it = s.queue.find(id); it && !later_run) {
      if (it->status == ItemStatus::Running) standing = RunStanding::Current;
      if (it->status == ItemStatus::Cancelled) standing = RunStanding::Cancelled;
    }
    const std::optional<ItemStatus> to = status_after(standing, outcome);
    if (to && standing == RunStanding::Current && std::holds_alternative<ItemOutcome::SessionExpired>(outcome.kind)) {
      pause_for_expired_session(s, id);
    } else if (to && standing == RunStanding::Current &&
               std::holds_alternative<ItemOutcome::ConnectionLost>(outcome.kind)) {
      // Every item would meet the same silence: the queue waits, paused, for one press that
      // resumes it. Items still running finish their own way (paused too if the connection is
      // still lost).
      s.queue.edit(id, [&](Item& it) { become(it, *to, Change::Finish); });
      s.queue.pause_queued();
      s.run.connection_lost = true;
    } else if (to) {
      s.queue.edit(id, [&](Item& it) {
        become(it, *to, Change::Finish);
        if (outcome.succeeded()) it.loaded = it.size;
        if (const auto* failed = std::get_if<ItemOutcome::Failed>(&outcome.kind)) it.error = failed->text;
      });
    }
    if (!later_run) {
      if (t != s.run.cancel_tokens.end()) s.run.cancel_tokens.erase(t);
      s.run.drop_progress(id);
    }
    return standing;
  });
}

}  // namespace mavrel::uploader
