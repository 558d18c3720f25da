// A large file as a multipart upload: negotiated once (or resumed from what the item stores),
// its missing parts sent as tasks under the process-wide part permits, each finished part
// recorded and saved at once, then completed at the service.
#include "uploader/transfer.h"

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
                     UploadError{UploadError::Internal{"part task " + std::to_string(n) + " ended: " + failure}}};
}

// Reads the part's bytes of the file and says whether their MD5 is the stored ETag. Blocking.
Result<bool, UploadError> stored_part_matches(const platform::OpenFile& file, std::uint64_t offset,
                                              std::uint64_t length, const std::string& etag,
                                              const rt::CancellationToken& token) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, FRAME_SIZE)));
  Md5 md5;
  while (length > 0) {
    if (token.is_cancelled()) return err(cancelled());
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    if (!platform::read_exact(file.fd.get(), offset, buffer.data(), n))
      return err(UploadError{UploadError::Read{read_failure_text(errno)}});
    md5.update(std::span<const std::uint8_t>(buffer.data(), n));
    offset += n;
    length -= n;
  }
  return etag_matches(etag, md5.finish());
}

struct PartCheck {
  std::uint32_t part_number = 0;
  bool matches = false;
  std::optional<UploadError> error;
};

rt::Task<PartCheck> check_stored_part(rt::Executor pool, std::shared_ptr<const platform::OpenFile> file,
                                      std::uint32_t n, std::uint64_t offset, std::uint64_t length, std::string etag,
                                      rt::CancellationToken token) {
  // Copies for the job (g++ 12 destroys a coroutine's parameter twice when a lambda moves it).
  auto job = [file, offset, length, etag, token] {
    return std::optional(stored_part_matches(*file, offset, length, etag, token));
  };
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
rt::Task<Result<std::vector<std::uint32_t>, UploadError>> stale_parts(Uploader& up,
                                                                      std::shared_ptr<const platform::OpenFile> file,
                                                                      const Item& item, std::uint64_t part_size,
                                                                      std::uint32_t count, rt::CancellationToken token) {
  std::vector<std::uint32_t> stale;
  std::optional<UploadError> first_error;
  rt::TaskSet<PartCheck> checks;
  auto next = item.etags.begin();
  for (;;) {
    while (!first_error && checks.size() < STORED_PART_READS && next != item.etags.end()) {
      const auto& [n, etag] = *next++;
      if (n == 0 || n > count) {
        // A part number that the file has no room for (a hand-edited queue file): never completed.
        stale.push_back(n);
        continue;
      }
      const std::uint64_t offset = static_cast<std::uint64_t>(n - 1) * part_size;
      const std::uint64_t length = std::min(part_size, item.size - offset);
      checks.spawn(up.config().executor,
                   check_stored_part(up.config().blocking_executor, file, n, offset, length, etag, token));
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

}  // namespace

rt::Task<Result<Unit, UploadError>> upload_multipart(Uploader& up, std::string id, rt::CancellationToken token,
                                                     MultipartRun& run) {
  const bool accelerate = up.accelerate();
  auto item = up.get_item(id);
  if (!item) co_return err(cancelled());

  // The file is opened once for all parts, before the service hears of it: one that cannot be
  // read is not announced.
  auto opened = co_await open_on_pool(up, item->path, std::nullopt);
  if (!opened) co_return err(std::move(opened.error()));
  const std::shared_ptr<const platform::OpenFile> file = std::move(opened.value().file);

  // A file that is shorter than the item, or of its size with another modification time, is not
  // the file that was queued (another one put in its place, or one edited since): nothing of it is
  // sent. One that has grown since is uploaded as it is now, its item describing it so that what
  // is stored is what the item reports; parts stored for its old size cannot be resumed.
  const FileStanding standing = compare_with_item(*file, *item);
  const double mtime = item_mtime(*file);
  // Only a damaged or hand-edited queue file holds an upload id without a key, or with a part
  // size that the store refuses; such an upload cannot be resumed either.
  const bool resumable =
      item->upload_id && item->key && part_count(item->size, item->part_size) && standing == FileStanding::Same;
  const bool dropped = item->upload_id && !resumable;
  if (dropped && item->key) {
    // Aborted at the service, so that its parts are not kept (and billed) for nothing.
    co_await up.api()->upload_abort(*item->key, *item->upload_id);
  }
  if (standing == FileStanding::Grown) {
    up.refresh_file(id, file->size, mtime);
  } else if (dropped) {
    up.forget_multipart(id);
  }
  if (dropped) co_await up.save_queue_durably();
  if (standing == FileStanding::Changed) co_return err(UploadError{UploadError::Read{read_failure_text(ENODATA)}});
  if (dropped || standing == FileStanding::Grown) {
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
  if (!item->etags.empty()) {
    // Parts stored by an earlier run hold the file as it was then. An edit that kept the file's
    // size and time would otherwise join two versions of it in one object: each stored part is
    // read again and compared with its ETag, and one that differs is sent again. Reading is far
    // cheaper than sending.
    auto stale = co_await stale_parts(up, file, *item, part_size, count, token);
    if (!stale) co_return err(std::move(stale.error()));
    if (!stale->empty()) {
      up.forget_parts(id, *stale);
      item = up.get_item(id);
      if (!item) co_return err(cancelled());
    }
  }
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
      done = PartDone{0, false, UploadError{UploadError::Internal{"part task ended without a result"}}};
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
