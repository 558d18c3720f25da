// One part of a multipart upload: find its presigned URL (one batch request per upload at a
// time), send its byte range of the file (read and hashed on the way) and check its ETag.
#include "uploader/transfer.h"

#include "api/api_client.h"

#include <algorithm>
#include <limits>

namespace mavrel::uploader {

std::optional<std::uint32_t> part_count(std::uint64_t size, std::uint64_t part_size) {
  if (part_size < MIN_PART_SIZE || part_size > MAX_PART_SIZE) return std::nullopt;
  const std::uint64_t count = std::max<std::uint64_t>(1, size / part_size + (size % part_size != 0));
  if (count > MAX_PARTS) return std::nullopt;
  return static_cast<std::uint32_t>(count);
}

std::optional<std::string> PartUrlCache::lookup(std::uint32_t n) const {
  std::lock_guard g(m_);
  if (auto it = part_urls_.find(n); it != part_urls_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> PartUrlCache::merge(const std::vector<std::pair<std::uint32_t, std::string>>& entries,
                                               std::uint32_t n) {
  std::lock_guard g(m_);
  for (const auto& [number, url] : entries) part_urls_.insert_or_assign(number, url);
  if (auto it = part_urls_.find(n); it != part_urls_.end()) return it->second;
  return std::nullopt;
}

rt::Task<Result<std::pair<std::uint32_t, std::string>, UploadError>> upload_part(PartJob job) {
  const std::uint32_t n = job.part_number;

  auto url = job.cache->lookup(n);
  if (!url) {
    rt::Permit fetching = co_await job.cache->fetch_lock.lock();
    url = job.cache->lookup(n);  // another part may have brought it meanwhile
    if (!url) {
      const auto last = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(n) + (URL_BATCH - 1), job.part_count));
      auto answer = co_await job.state->api()->upload_urls(job.key, job.upload_id, n, last, job.accelerate);
      if (!answer) co_return err(UploadError{UploadError::Api{std::move(answer.error())}});
      std::vector<std::pair<std::uint32_t, std::string>> entries;
      entries.reserve(answer->urls.size());
      // A number that is no part of this upload is never looked up: only the upload's parts are
      // kept, so that answers cannot fill the cache beyond its part count.
      for (auto& [key, u] : answer->urls)
        if (auto number = parse_part_number(key, PlusSign::Allowed); number && *number >= 1 && *number <= job.part_count)
          entries.emplace_back(*number, std::move(u));
      url = job.cache->merge(entries, n);
      fetching.release();
      if (!url) co_return err(UploadError{UploadError::Api{api::ApiError{api::ApiError::UnexpectedResponse{}}}});
    }
  }

  // The part's bytes: part_size from (n-1) x part_size, fewer for the last part; a file that now
  // ends sooner fails the part with a read error.
  const std::uint64_t offset = static_cast<std::uint64_t>(n - 1) * job.part_size;
  const std::uint64_t length = std::min(job.part_size, job.size - std::min(job.size, offset));
  // A named request: g++ 12 destroys a temporary of the co_await expression twice.
  PutRequest put{.url = std::move(*url),
                 .body = FileRange{job.file, offset, length},
                 .item_id = job.item_id,
                 .part_number = n,
                 .token = job.token};
  auto reply = co_await put_with_retry(*job.state, std::move(put));
  if (!reply) co_return err(std::move(reply.error()));
  if (!etag_matches(reply->etag, reply->digest)) co_return err(UploadError{UploadError::Md5Mismatch{}});
  co_return std::pair<std::uint32_t, std::string>(n, std::move(reply->etag));
}

}  // namespace mavrel::uploader
