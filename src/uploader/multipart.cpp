// A large file as a multipart upload, in three steps: planned once (or resumed from what the item
// stores), its missing parts sent as tasks under the process-wide part permits (each finished part
// recorded and saved at once), then completed at the service.
#include "uploader/transfer.h"

#include "api/api_client.h"
#include "uploader/md5.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <span>
#include <vector>

namespace mavrel::uploader {
namespace {

UploadError cancelled() { return UploadError{UploadError::Cancelled{}}; }
UploadError unexpected_answer() {
  return UploadError{UploadError::Api{api::ApiError{api::ApiError::UnexpectedResponse{}}}};
}
// What the three steps of one send of the item's file share.
struct MultipartCall {
  EngineState& state;
  const std::string& id;
  const rt::CancellationToken& token;  // the item run's
  // This send's part tasks': fired with the run's, and by the first part that fails, which stops
  // its siblings without stopping a later send of the run.
  rt::CancellationToken parts;
  MultipartRun& run;  // the upload this run works on, once it is known
  bool accelerate = false;
};

// What the first step leaves for the other two.
struct MultipartPlan {
  std::shared_ptr<const platform::OpenFile> file;  // opened once for all parts
  std::uint64_t size = 0;                          // the item's size, which the parts divide
  std::string key;
  std::string upload_id;
  std::uint64_t part_size = 0;
  std::uint32_t count = 0;            // parts in all
  std::deque<std::uint32_t> missing;  // the parts to send, in order
};

// What a part task leaves for the collector; a task that throws still names its part.
struct PartDone {
  std::uint32_t part_number = 0;
  bool sent = false;  // its ETag is recorded on the item and saved
  std::optional<UploadError> error;
};

// One part task: the part is sent and checked (its permit goes back as soon as the ETag has been
// checked), then its ETag is recorded on the item and saved before the part counts as done. Each
// part task does its own recording and saving, so that the saves of parts finishing together
// share a write and no save holds up the start of the next parts.
rt::Task<PartDone> run_part(PartJob job) {
  const std::uint32_t n = job.part_number;
  const std::shared_ptr<EngineState> state = job.state;
  const std::string id = job.item_id;
  std::string failure;
  try {
    auto r = co_await upload_part(std::move(job));
    if (!r) co_return PartDone{n, false, std::move(r.error())};
    state->part_finished(id, n, std::move(r->second));
    co_await state->save_queue_durably();
    co_return PartDone{n, true, std::nullopt};
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return PartDone{n, false,
                     UploadError{UploadError::Internal{"part task " + std::to_string(n) + " ended: " + failure}}};
}

// A stored part of a resumed upload: its bytes in the file and the ETag it was sent with.
struct StoredPart {
  std::shared_ptr<const platform::OpenFile> file;
  std::uint32_t number = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string etag;
};

// Reads the part's bytes of the file and says whether their MD5 is the stored ETag. Blocking.
Result<bool, UploadError> stored_part_matches(const StoredPart& part, const rt::CancellationToken& token) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(part.length, FRAME_SIZE)));
  Md5 md5;
  std::uint64_t offset = part.offset;
  std::uint64_t length = part.length;
  while (length > 0) {
    if (token.is_cancelled()) return err(cancelled());
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    if (!platform::read_exact(part.file->fd.get(), offset, buffer.data(), n)) return err(read_failure(errno));
    md5.update(std::span<const std::uint8_t>(buffer.data(), n));
    offset += n;
    length -= n;
  }
  return etag_matches(part.etag, md5.finish());
}

struct PartCheck {
  std::uint32_t part_number = 0;
  bool matches = false;
  std::optional<UploadError> error;
};

rt::Task<PartCheck> check_stored_part(rt::Executor pool, StoredPart part, rt::CancellationToken token) {
  const std::uint32_t n = part.number;
  // Copies for the job (g++ 12 destroys a coroutine's parameter twice when a lambda moves it).
  auto job = [part, token] { return std::optional(stored_part_matches(part, token)); };
  std::optional<Result<bool, UploadError>> r;
  std::string failure;
  try {
    r = co_await rt::run_blocking(pool, std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!r) co_return PartCheck{n, false, UploadError{UploadError::Internal{"part check ended: " + failure}}};
  if (!*r) co_return PartCheck{n, false, std::move(r->error())};
  co_return PartCheck{n, r->value(), std::nullopt};
}

// Reads at once: enough to keep a disk busy without taking every thread for blocking work.
constexpr std::size_t STORED_PART_READS = 4;

// The stored parts of the item whose bytes in the file are no longer what was sent.
rt::Task<Result<std::vector<std::uint32_t>, UploadError>> stale_parts(MultipartCall& call, const MultipartPlan& plan,
                                                                      const Item& item) {
  const UploaderConfig& config = call.state.config();
  std::vector<std::uint32_t> stale;
  std::optional<UploadError> first_error;
  rt::TaskSet<PartCheck> checks;
  auto next = item.etags.begin();
  for (;;) {
    while (!first_error && checks.size() < STORED_PART_READS && next != item.etags.end()) {
      const auto& [n, etag] = *next++;
      if (n == 0 || n > plan.count) {
        // A part number that the file has no room for (a hand-edited queue file): never completed.
        stale.push_back(n);
        continue;
      }
      const std::uint64_t offset = static_cast<std::uint64_t>(n - 1) * plan.part_size;
      StoredPart part{plan.file, n, offset, std::min(plan.part_size, item.size - offset), etag};
      checks.spawn(config.executor, check_stored_part(config.blocking_executor, std::move(part), call.token));
    }
    if (checks.empty()) break;
    auto done = co_await checks.join_next();
    if (!done) break;
    if (done->error) {
      if (!first_error) first_error = std::move(done->error);
    } else if (!done->matches) {
      stale.push_back(done->part_number);
    }
  }
  if (first_error) co_return err(std::move(*first_error));
  co_return stale;
}

// ---- Step 1: plan or resume.

// A new multipart upload at the service for the item, stored on it (and saved) before any part
// is sent, and kept in the plan. The item as it stands afterwards.
rt::Task<Result<Item, UploadError>> start_upload(MultipartCall& call, const Item& item, MultipartPlan& plan) {
  EngineState& state = call.state;
  auto init = co_await state.api()->upload_init(item.dest_dir, item.name, OCTET_STREAM, item.size, call.accelerate);
  if (!init) co_return err(UploadError{UploadError::Api{std::move(init.error())}});
  if (init->mode != "multipart" || !init->upload_id) co_return err(unexpected_answer());
  const std::uint64_t part_size =
      init->part_size && *init->part_size > MIN_PART_SIZE ? *init->part_size : MIN_PART_SIZE;
  if (!part_count(item.size, part_size)) {
    // A part size the store would refuse (above 5 GiB, or more than 10,000 parts): nothing is
    // sent and nothing stored, and the upload the service opened is given up.
    co_await state.api()->upload_abort(init->key, *init->upload_id);
    co_return err(unexpected_answer());
  }
  plan.key = init->key;
  plan.upload_id = *init->upload_id;
  plan.part_size = part_size;
  call.run.key = plan.key;
  call.run.upload_id = plan.upload_id;
  state.start_multipart(call.id, plan.key, plan.upload_id, part_size);
  co_await state.save_queue_durably();
  auto now = state.get_item(call.id);
  if (!now) co_return err(cancelled());
  co_return std::move(*now);
}

// Over the file opened for this send (once for all parts, before the service hears of it): a
// stored upload resumed (the item keeps one only while it fits the file: its stored parts are read
// again and those that differ forgotten) or a new one started, and the parts left to send.
rt::Task<Result<MultipartPlan, UploadError>> plan_or_resume(MultipartCall& call,
                                                            std::shared_ptr<const platform::OpenFile> file) {
  EngineState& state = call.state;
  auto item = state.get_item(call.id);
  if (!item) co_return err(cancelled());
  MultipartPlan plan;
  plan.file = std::move(file);
  if (!item->upload_id) {
    auto started = co_await start_upload(call, *item, plan);
    if (!started) co_return err(std::move(started.error()));
    item = std::move(started.value());
  } else {
    plan.key = *item->key;
    plan.upload_id = *item->upload_id;
    plan.part_size = item->part_size;
    call.run.key = plan.key;
    call.run.upload_id = plan.upload_id;
  }
  plan.size = item->size;
  plan.count = *part_count(item->size, plan.part_size);

  if (!item->etags.empty()) {
    // Parts stored by an earlier run hold the file as it was then. An edit that kept the file's
    // size and time would otherwise join two versions of it in one object: each stored part is
    // read again and compared with its ETag, and one that differs is sent again. Reading is far
    // cheaper than sending.
    auto stale = co_await stale_parts(call, plan, *item);
    if (!stale) co_return err(std::move(stale.error()));
    if (!stale->empty()) {
      state.forget_parts(call.id, *stale);
      item = state.get_item(call.id);
      if (!item) co_return err(cancelled());
    }
  }
  for (std::uint32_t n = 1; n <= plan.count; ++n)
    if (!item->etags.count(n)) plan.missing.push_back(n);
  state.update_loaded(call.id);
  co_return plan;
}

// ---- Step 2: send the missing parts.

// At most MAX_PART_TASKS at once for the item and one permit each from the process's; the first
// failure stops the others' PUTs at once (through the run's token) and ends the step.
rt::Task<Result<Unit, UploadError>> send_missing_parts(MultipartCall& call, MultipartPlan& plan) {
  EngineState& state = call.state;
  auto cache = std::make_shared<PartUrlCache>();
  rt::TaskSet<PartDone> parts;
  std::optional<UploadError> first_error;
  for (;;) {
    while (!first_error && parts.size() < MAX_PART_TASKS && !plan.missing.empty()) {
      const std::uint32_t n = plan.missing.front();
      plan.missing.pop_front();
      if (call.token.is_cancelled() || state.cancelled_or_gone(call.id)) {
        first_error = cancelled();
        break;
      }
      // Not raced against the token: a part that starts after a cancellation stops at its PUT.
      rt::Permit permit = co_await state.part_permits().acquire();
      PartJob job{.state = state.shared_from_this(),
                  .item_id = call.id,
                  .file = plan.file,
                  .size = plan.size,
                  .key = plan.key,
                  .upload_id = plan.upload_id,
                  .part_number = n,
                  .part_count = plan.count,
                  .part_size = plan.part_size,
                  .accelerate = call.accelerate,
                  .token = call.parts,
                  .cache = cache,
                  .permit = std::move(permit)};
      parts.spawn(state.config().executor, run_part(std::move(job)));
    }
    if (parts.empty()) break;
    std::optional<PartDone> done;
    try {
      done = co_await parts.join_next();
    } catch (...) {
      // run_part catches everything; a task can only end this way when the run time drops it.
      done = PartDone{0, false, UploadError{UploadError::Internal{"part task ended without a result"}}};
    }
    if (!done) break;
    if (!done->sent && !first_error) {
      first_error = std::move(done->error);
      call.parts.cancel();  // the siblings' PUTs stop at once, without a retry
    }
  }
  if (first_error) co_return err(std::move(*first_error));
  co_return Unit{};
}

// ---- Step 3: complete.

// Whether the item's destination now lists its file at `size`: a completion that the service
// took earlier (from a process ended before its answer came) is refused when it is sent again, yet
// the object is there.
rt::Task<bool> listed_at_size(EngineState& state, const Item& item, std::uint64_t size) {
  std::optional<std::uint64_t> listed;
  const std::string& name = item.name;
  auto listing = co_await state.api()->ls(item.dest_dir, [&](api::FileEntry& f) {
    if (f.name == name) listed = f.size;  // a name met again: the later size, as the skip takes it
  });
  co_return listing.ok() && listed == size;
}

// The upload completed at the service with every part's ETag, unless the run was stopped after
// its last part or the file has changed since it was opened (the parts hold the file as it was
// then). A completion the service had taken already (the object at its size) counts, unverified.
rt::Task<Sent> complete(MultipartCall& call, const MultipartPlan& plan) {
  EngineState& state = call.state;
  const auto item = state.get_item(call.id);
  // Stopped for a sign-out, a sign-in or an expired session after the last part: completed later.
  if (!item || item->status == ItemStatus::Cancelled || state.gate() != UploadGate::Open)
    co_return Sent{cancelled(), false};
  if (!still_the_file(item->path, *plan.file)) co_return Sent{file_changed_error(), false};
  std::vector<api::CompletedPart> completed;
  completed.reserve(item->etags.size());
  for (const auto& [n, etag] : item->etags) completed.push_back(api::CompletedPart{n, etag});
  auto done = co_await state.api()->upload_complete(plan.key, plan.upload_id, std::move(completed));
  bool verified = true;
  if (!done) {
    bool there = false;
    // Written out: g++ 12 destroys the result of a co_await inside a conditional expression twice.
    if (std::holds_alternative<api::ApiError::Server>(done.error().kind))
      there = co_await listed_at_size(state, *item, plan.size);
    if (!there) co_return Sent{UploadError{UploadError::Api{std::move(done.error())}}, false};
    verified = false;  // not seen completed with these parts
  }
  // The store has made its object of the parts: that is the file only if it still is the file at
  // its path. If not, the upload is spent: a later send starts another.
  if (!still_the_file(item->path, *plan.file)) {
    state.forget_multipart(call.id);
    co_return Sent{file_changed_error(), true};
  }
  state.set_verified(call.id, verified);
  co_return Sent{};
}

}  // namespace

rt::Task<Sent> upload_multipart(EngineState& state, std::string id, std::shared_ptr<const platform::OpenFile> file,
                                rt::CancellationToken token, MultipartRun& run) {
  MultipartCall call{state, id, token, rt::CancellationToken(), run, state.accelerate()};
  const auto linked = token.on_cancel([parts = call.parts] { parts.cancel(); });
  auto planned = co_await plan_or_resume(call, std::move(file));
  if (!planned) co_return Sent{std::move(planned.error()), false};
  MultipartPlan plan = std::move(planned.value());
  auto sent = co_await send_missing_parts(call, plan);
  if (!sent) co_return Sent{std::move(sent.error()), false};
  Sent completed = co_await complete(call, plan);
  co_return completed;
}

}  // namespace mavrel::uploader
