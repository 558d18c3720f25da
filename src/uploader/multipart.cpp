// A large file as a multipart upload: negotiated once (or resumed from what the item stores),
// its missing parts sent as tasks under the process-wide part permits, each finished part
// recorded and saved at once, then completed at the service.
#include "uploader/transfer.h"

#include <deque>
#include <exception>

namespace mavrel::uploader {
namespace {

UploadError cancelled() { return UploadError{UploadError::Cancelled{}}; }

// What a part task leaves for the collector; a task that throws still names its part.
struct PartDone {
  std::uint32_t part_number = 0;
  std::optional<std::string> etag;
  std::optional<UploadError> error;
};

rt::Task<PartDone> run_part(PartJob job) {
  const std::uint32_t n = job.part_number;
  std::string failure;
  try {
    auto r = co_await upload_part(std::move(job));
    if (r) co_return PartDone{n, std::move(r->second), std::nullopt};
    co_return PartDone{n, std::nullopt, std::move(r.error())};
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return PartDone{n, std::nullopt,
                     UploadError{UploadError::Read{"part task " + std::to_string(n) + " ended: " + failure}}};
}

}  // namespace

rt::Task<Result<Unit, UploadError>> Uploader::upload_multipart(std::string id, rt::CancellationToken token) {
  auto find = [this](const std::string& wanted) -> Item* {
    for (auto& i : state_.items)
      if (i.id == wanted) return &i;
    return nullptr;
  };

  bool accelerate;
  {
    std::lock_guard g(mutex_);
    accelerate = state_.accelerate.value_or(false);
  }
  auto item = get_item(id);
  if (!item) co_return err(cancelled());

  // Only a damaged or hand-edited queue file holds an upload id without a key or with a part
  // size below the minimum; such an upload cannot be resumed, so it starts afresh.
  if (item->upload_id && (!item->key || item->part_size < MIN_PART_SIZE)) {
    {
      std::lock_guard g(mutex_);
      if (Item* i = find(id)) {
        i->key.reset();
        i->upload_id.reset();
        i->part_size = 0;
        i->etags.clear();
      }
    }
    save_queue();
    item = get_item(id);
    if (!item) co_return err(cancelled());
  }

  std::string key;
  std::string upload_id;
  std::uint64_t part_size;
  if (!item->upload_id) {
    auto init = co_await api_->upload_init(item->dest_dir, item->name, OCTET_STREAM, item->size, accelerate);
    if (!init) co_return err(UploadError{UploadError::Api{std::move(init.error())}});
    if (init->mode != "multipart" || !init->upload_id)
      co_return err(UploadError{UploadError::Api{api::ApiError{api::ApiError::UnexpectedResponse{}}}});
    part_size = init->part_size && *init->part_size > MIN_PART_SIZE ? *init->part_size : MIN_PART_SIZE;
    key = init->key;
    upload_id = *init->upload_id;
    {
      std::lock_guard g(mutex_);
      if (Item* i = find(id)) {
        i->key = key;
        i->upload_id = upload_id;
        i->part_size = part_size;
        i->etags.clear();
      }
    }
    save_queue();
    item = get_item(id);
    if (!item) co_return err(cancelled());
  } else {
    key = *item->key;
    upload_id = *item->upload_id;
    part_size = item->part_size;
  }

  const auto part_count = static_cast<std::uint32_t>((item->size + part_size - 1) / part_size);
  std::deque<std::uint32_t> missing;
  for (std::uint32_t n = 1; n <= part_count && n != 0; ++n)
    if (!item->etags.count(n)) missing.push_back(n);

  {
    std::lock_guard g(mutex_);
    if (Item* i = find(id)) i->loaded = std::min(i->size, part_size * i->etags.size());
  }

  auto cache = std::make_shared<PartUrlCache>();
  rt::TaskSet<PartDone> parts;
  std::optional<UploadError> first_error;
  for (;;) {
    while (!first_error && parts.size() < MAX_PART_TASKS && !missing.empty()) {
      const std::uint32_t n = missing.front();
      missing.pop_front();
      const auto current = get_item(id);
      if (token.is_cancelled() || !current || current->status == ItemStatus::Cancelled) {
        first_error = cancelled();
        break;
      }
      // Not raced against the token: a part that starts after a cancellation stops at its PUT.
      rt::Permit permit = co_await part_permits_->acquire();
      parts.spawn(config_.executor, run_part(PartJob{shared_from_this(), id, item->path, key, upload_id, n,
                                                     part_count, part_size, accelerate, token, cache,
                                                     std::move(permit)}));
    }
    if (parts.empty()) break;
    std::optional<PartDone> done;
    try {
      done = co_await parts.join_next();
    } catch (...) {
      // run_part catches everything; a task can only end this way when the run time drops it.
      done = PartDone{0, std::nullopt, UploadError{UploadError::Read{"part task ended without a result"}}};
    }
    if (!done) break;
    if (done->etag) {
      {
        std::lock_guard g(mutex_);
        if (Item* i = find(id)) i->etags.insert_or_assign(done->part_number, *done->etag);
      }
      {
        std::lock_guard g(mutex_);
        state_.part_progress.erase({id, done->part_number});
      }
      set_progress(id, part_size);
      save_queue();
    } else if (!first_error) {
      first_error = std::move(done->error);
      token.cancel();  // the siblings' PUTs stop at once, without a retry
    }
  }
  if (first_error) co_return err(std::move(*first_error));

  item = get_item(id);
  if (!item || item->status == ItemStatus::Cancelled) co_return err(cancelled());
  item = get_item(id);
  if (!item) co_return err(cancelled());
  std::vector<api::CompletedPart> completed;
  completed.reserve(item->etags.size());
  for (const auto& [n, etag] : item->etags) completed.push_back(api::CompletedPart{n, etag});
  auto done = co_await api_->upload_complete(key, upload_id, std::move(completed));
  if (!done) co_return err(UploadError{UploadError::Api{std::move(done.error())}});
  {
    std::lock_guard g(mutex_);
    if (Item* i = find(id)) i->verified = true;
  }
  co_return Unit{};
}

}  // namespace mavrel::uploader
