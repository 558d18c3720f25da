// A large file as a multipart upload: negotiated once (or resumed from what the item stores),
// its missing parts sent as tasks under the process-wide part permits, each finished part
// recorded and saved at once, then completed at the service.
#include "uploader/transfer.h"

#include <cerrno>
#include <deque>
#include <exception>

namespace mavrel::uploader {
namespace {

UploadError cancelled() { return UploadError{UploadError::Cancelled{}}; }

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
  const std::shared_ptr<Uploader> up = job.uploader;
  const std::string id = job.item_id;
  std::string failure;
  try {
    auto r = co_await upload_part(std::move(job));
    if (!r) co_return PartDone{n, false, std::move(r.error())};
    up->part_finished(id, n, std::move(r->second));
    co_await up->save_queue_durably();
    co_return PartDone{n, true, std::nullopt};
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return PartDone{n, false,
                     UploadError{UploadError::Read{"part task " + std::to_string(n) + " ended: " + failure}}};
}

}  // namespace

rt::Task<Result<Unit, UploadError>> upload_multipart(Uploader& up, std::string id, rt::CancellationToken token,
                                                     MultipartRun& run) {
  const bool accelerate = up.accelerate();
  auto item = up.get_item(id);
  if (!item) co_return err(cancelled());

  // The file is opened once for all parts, before the service hears of it: one that cannot be
  // read is not announced.
  auto opened = co_await open_on_pool(up, item->path, false);
  if (!opened) co_return err(std::move(opened.error()));
  const std::shared_ptr<const platform::OpenFile> file = std::move(opened.value().file);

  // A file whose size or modification time is not the item's has changed since it was queued, or
  // since its stored parts were sent: its parts are planned and sent afresh from the file as it is.
  const double mtime = item_mtime(*file);
  const bool changed = file->size != item->size || mtime != item->mtime;
  // Only a damaged or hand-edited queue file holds an upload id without a key, or with a part
  // size that the store refuses; such an upload cannot be resumed either.
  const bool resumable = item->upload_id && item->key && part_count(item->size, item->part_size) && !changed;
  const bool dropped = item->upload_id && !resumable;
  if (dropped && item->key) {
    // Aborted at the service, so that its parts are not kept (and billed) for nothing.
    co_await up.api()->upload_abort(*item->key, *item->upload_id);
  }
  if (changed) {
    up.refresh_file(id, file->size, mtime);
  } else if (dropped) {
    up.forget_multipart(id);
  }
  if (dropped) co_await up.save_queue_durably();
  if (dropped || changed) {
    item = up.get_item(id);
    if (!item) co_return err(cancelled());
  }

  std::string key;
  std::string upload_id;
  std::uint64_t part_size;
  if (!item->upload_id) {
    auto init = co_await up.api()->upload_init(item->dest_dir, item->name, OCTET_STREAM, item->size, accelerate);
    if (!init) co_return err(UploadError{UploadError::Api{std::move(init.error())}});
    if (init->mode != "multipart" || !init->upload_id)
      co_return err(UploadError{UploadError::Api{api::ApiError{api::ApiError::UnexpectedResponse{}}}});
    part_size = init->part_size && *init->part_size > MIN_PART_SIZE ? *init->part_size : MIN_PART_SIZE;
    if (!part_count(item->size, part_size)) {
      // A part size the store would refuse (above 5 GiB, or more than 10,000 parts): nothing is
      // sent and nothing stored, and the upload the service opened is given up.
      co_await up.api()->upload_abort(init->key, *init->upload_id);
      co_return err(UploadError{UploadError::Api{api::ApiError{api::ApiError::UnexpectedResponse{}}}});
    }
    key = init->key;
    upload_id = *init->upload_id;
    run.key = key;
    run.upload_id = upload_id;
    up.start_multipart(id, key, upload_id, part_size);
    co_await up.save_queue_durably();
    item = up.get_item(id);
    if (!item) co_return err(cancelled());
  } else {
    key = *item->key;
    upload_id = *item->upload_id;
    part_size = item->part_size;
    run.key = key;
    run.upload_id = upload_id;
  }

  const std::uint32_t count = *part_count(item->size, part_size);
  std::deque<std::uint32_t> missing;
  for (std::uint32_t n = 1; n <= count; ++n)
    if (!item->etags.count(n)) missing.push_back(n);

  up.update_loaded(id);

  auto cache = std::make_shared<PartUrlCache>();
  rt::TaskSet<PartDone> parts;
  std::optional<UploadError> first_error;
  for (;;) {
    while (!first_error && parts.size() < MAX_PART_TASKS && !missing.empty()) {
      const std::uint32_t n = missing.front();
      missing.pop_front();
      if (token.is_cancelled() || up.cancelled_or_gone(id)) {
        first_error = cancelled();
        break;
      }
      // Not raced against the token: a part that starts after a cancellation stops at its PUT.
      rt::Permit permit = co_await up.part_permits().acquire();
      parts.spawn(up.config().executor, run_part(PartJob{up.shared_from_this(), id, file, item->size, key, upload_id,
                                                         n, count, part_size, accelerate, token, cache,
                                                         std::move(permit)}));
    }
    if (parts.empty()) break;
    std::optional<PartDone> done;
    try {
      done = co_await parts.join_next();
    } catch (...) {
      // run_part catches everything; a task can only end this way when the run time drops it.
      done = PartDone{0, false, UploadError{UploadError::Read{"part task ended without a result"}}};
    }
    if (!done) break;
    if (!done->sent && !first_error) {
      first_error = std::move(done->error);
      token.cancel();  // the siblings' PUTs stop at once, without a retry
    }
  }
  if (first_error) co_return err(std::move(*first_error));

  item = up.get_item(id);
  // Stopped for a sign-out, a sign-in or an expired session after the last part: completed later.
  if (!item || item->status == ItemStatus::Cancelled || up.gate() != UploadGate::Open) co_return err(cancelled());
  // The parts hold the file as it was opened; completed, they must be the file as it is.
  if (!unchanged_since_open(*file)) co_return err(UploadError{UploadError::Read{read_failure_text(ENODATA)}});
  std::vector<api::CompletedPart> completed;
  completed.reserve(item->etags.size());
  for (const auto& [n, etag] : item->etags) completed.push_back(api::CompletedPart{n, etag});
  auto done = co_await up.api()->upload_complete(key, upload_id, std::move(completed));
  if (!done) co_return err(UploadError{UploadError::Api{std::move(done.error())}});
  up.set_verified(id, true);
  co_return Unit{};
}

}  // namespace mavrel::uploader
