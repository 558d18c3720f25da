// One part of a multipart upload: read its byte range on the blocking pool, hash it, find its
// presigned URL (one batch request per upload at a time), send it and check its ETag.
#include "uploader/md5.h"
#include "uploader/transfer.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <system_error>
#include <unistd.h>

namespace mavrel::uploader {
namespace {

UploadError read_error(int code) { return UploadError{UploadError::Read{std::system_category().message(code)}}; }

}  // namespace

std::optional<std::uint32_t> parse_part_number(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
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

Result<Bytes, UploadError> read_part(const std::filesystem::path& path, std::uint32_t n, std::uint64_t part_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(read_error(errno));
  auto fail = [&](int code) {
    ::close(fd);
    return err(read_error(code));
  };
  const std::uint64_t offset = static_cast<std::uint64_t>(n - 1) * part_size;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(EINVAL);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(errno);
  // Room for a whole part, also for a short last one; the PUT takes this buffer as it is.
  Bytes bytes(static_cast<std::size_t>(part_size));
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(used);
  return bytes;
}

rt::Task<Result<std::pair<std::uint32_t, std::string>, UploadError>> upload_part(PartJob job) {
  const std::uint32_t n = job.part_number;

  std::optional<Result<Bytes, UploadError>> read;
  std::string job_failure;
  try {
    const std::filesystem::path path = job.path;
    const std::uint64_t size = job.part_size;
    auto reader = [path, n, size] { return std::optional(read_part(path, n, size)); };
    auto task = rt::run_blocking(job.uploader->config().blocking_executor, std::move(reader));
    read = co_await std::move(task);
  } catch (const std::exception& e) {
    job_failure = e.what();
  } catch (...) {
    job_failure = "unknown failure";
  }
  if (!read) co_return err(UploadError{UploadError::Read{"read of part " + std::to_string(n) + " failed: " + job_failure}});
  if (!read->ok()) co_return err(std::move(read->error()));
  const SharedBytes body = std::make_shared<const Bytes>(std::move(read->value()));
  read.reset();
  const std::string digest = md5_hex(*body);

  auto url = job.cache->lookup(n);
  if (!url) {
    rt::Permit fetching = co_await job.cache->fetch_lock.lock();
    url = job.cache->lookup(n);  // another part may have brought it meanwhile
    if (!url) {
      const auto last = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(n) + (URL_BATCH - 1), job.part_count));
      auto answer = co_await job.uploader->api()->upload_urls(job.key, job.upload_id, n, last, job.accelerate);
      if (!answer) co_return err(UploadError{UploadError::Api{std::move(answer.error())}});
      std::vector<std::pair<std::uint32_t, std::string>> entries;
      entries.reserve(answer->urls.size());
      for (auto& [key, u] : answer->urls)
        if (auto number = parse_part_number(key)) entries.emplace_back(*number, std::move(u));
      url = job.cache->merge(entries, n);
      fetching.release();
      if (!url) co_return err(UploadError{UploadError::Api{api::ApiError{api::ApiError::UnexpectedResponse{}}}});
    }
  }

  auto etag = co_await job.uploader->put_with_retry(std::move(*url), body, std::string(), job.item_id, job.token, n);
  if (!etag) co_return err(std::move(etag.error()));
  if (!etag_matches(*etag, digest)) co_return err(UploadError{UploadError::Md5Mismatch{}});
  co_return std::pair<std::uint32_t, std::string>(n, std::move(*etag));
}

}  // namespace mavrel::uploader
