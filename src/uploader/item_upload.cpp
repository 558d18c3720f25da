// One item from running to its final status: the remote listing (kept per folder for the
// worker's run), the skip by name and size, the single PUT of a small file or the multipart
// upload of a large one, and the outcome written back into the queue.
#include "uploader/md5.h"
#include "uploader/transfer.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace mavrel::uploader {
namespace {

UploadError api_failure(api::ApiError e) { return UploadError{UploadError::Api{std::move(e)}}; }

std::string os_error_text(int code) { return std::system_category().message(code); }

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Skipped (true) or uploaded (false), or the failure.
struct BodyOutcome {
  bool skipped = false;
  std::optional<UploadError> error;
};

rt::Task<BodyOutcome> item_body(Uploader& self, const Item& item, rt::CancellationToken token) {
  auto remote = co_await self.remote_files(item.dest_dir);
  if (!remote) co_return BodyOutcome{false, api_failure(std::move(remote.error()))};
  const auto it = remote->find(item.name);
  if (it != remote->end() && it->second == item.size) co_return BodyOutcome{true, std::nullopt};

  // Written out as two statements: g++ 12 destroys the result of a co_await inside a
  // conditional expression twice.
  if (item.size <= SINGLE_PUT_LIMIT) {
    auto r = co_await self.upload_single(item, token);
    if (!r) co_return BodyOutcome{false, std::move(r.error())};
  } else {
    auto r = co_await self.upload_multipart(item.id, token);
    if (!r) co_return BodyOutcome{false, std::move(r.error())};
  }
  co_return BodyOutcome{false, std::nullopt};
}

}  // namespace

Result<Bytes, UploadError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(UploadError{UploadError::Read{os_error_text(errno)}});
  struct stat st {};
  const std::size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  Bytes bytes(expected);
  std::size_t used = 0;
  auto fail = [&](int code) {
    ::close(fd);
    return err(UploadError{UploadError::Read{os_error_text(code)}});
  };
  while (used < expected) {
    const ssize_t got = ::read(fd, bytes.data() + used, expected - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    if (got == 0) break;  // shorter than it was a moment ago
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  if (used == expected) {
    // It may also have grown: take whatever follows, up to its end now.
    std::uint8_t chunk[65536];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(errno);
      if (got == 0) break;
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
  }
  ::close(fd);
  return bytes;
}

rt::Task<Result<std::map<std::string, std::uint64_t>, api::ApiError>> Uploader::remote_files(std::string dest_dir) {
  {
    std::lock_guard g(mutex_);
    if (auto it = state_.listing_cache.find(dest_dir); it != state_.listing_cache.end()) co_return it->second;
  }
  auto listing = co_await api_->ls(dest_dir);
  if (!listing) co_return err(std::move(listing.error()));
  std::map<std::string, std::uint64_t> files;
  for (const auto& f : listing->files) files.insert_or_assign(f.name, f.size);
  {
    std::lock_guard g(mutex_);
    state_.listing_cache.insert_or_assign(dest_dir, files);
  }
  co_return files;
}

rt::Task<Result<Unit, UploadError>> Uploader::upload_single(Item item, rt::CancellationToken token) {
  std::optional<Result<Bytes, UploadError>> read;
  try {
    const std::filesystem::path path = item.path;
    auto job = [path] { return std::optional(read_whole_file(path)); };
    auto task = rt::run_blocking(config_.blocking_executor, std::move(job));
    read = co_await std::move(task);
  } catch (...) {
    read.reset();
    co_return err(UploadError{UploadError::Read{"file read job failed: " + describe_current_exception()}});
  }
  if (!read->ok()) co_return err(std::move(read->error()));
  // The one buffer of the file: every attempt and frame of the PUT shares it.
  const SharedBytes body = std::make_shared<const Bytes>(std::move(read->value()));
  read.reset();
  const std::string digest = md5_hex(*body);

  bool accelerate;
  {
    std::lock_guard g(mutex_);
    accelerate = state_.accelerate.value_or(false);
  }
  auto init = co_await api_->upload_init(item.dest_dir, item.name, OCTET_STREAM, item.size, accelerate);
  if (!init) co_return err(api_failure(std::move(init.error())));
  {
    std::lock_guard g(mutex_);
    for (auto& i : state_.items) {
      if (i.id == item.id) {
        i.key = init->key;
        break;
      }
    }
  }
  if (!init->url) co_return err(api_failure(api::ApiError{api::ApiError::UnexpectedResponse{}}));
  std::string content_type = init->content_type.value_or(OCTET_STREAM);

  auto etag = co_await put_with_retry(*init->url, body, std::move(content_type), item.id, token, 0);
  if (!etag) co_return err(std::move(etag.error()));
  const bool verified = etag_matches(*etag, digest);
  {
    std::lock_guard g(mutex_);
    for (auto& i : state_.items) {
      if (i.id == item.id) {
        i.verified = verified;
        break;
      }
    }
  }
  if (!verified) co_return err(UploadError{UploadError::Md5Mismatch{}});
  co_return Unit{};
}

rt::Task<void> Uploader::upload_item(std::string id) {
  const auto item = get_item(id);
  if (!item) co_return;  // removed before its task ran

  rt::CancellationToken token;
  {
    std::lock_guard g(mutex_);
    if (auto it = state_.cancel_tokens.find(id); it != state_.cancel_tokens.end()) token = it->second;
  }

  BodyOutcome body = co_await item_body(*this, *item, token);

  const auto fresh = get_item(id);
  if (!body.error) {
    std::lock_guard g(mutex_);
    for (auto& i : state_.items) {
      if (i.id == id) {
        i.status = body.skipped ? ItemStatus::Skipped : ItemStatus::Done;
        i.loaded = i.size;
        break;
      }
    }
  } else if (fresh && fresh->status == ItemStatus::Cancelled) {
    if (fresh->key && fresh->upload_id) co_await api_->upload_abort(*fresh->key, *fresh->upload_id);
  } else if (fresh) {
    const bool cancelled = body.error->is_cancelled();
    const auto text = cancelled ? std::nullopt : item_text(*body.error);
    std::lock_guard g(mutex_);
    for (auto& i : state_.items) {
      if (i.id == id) {
        if (cancelled) {
          i.status = ItemStatus::Paused;
        } else {
          i.status = ItemStatus::Error;
          i.error = text;
        }
        break;
      }
    }
  }

  {
    std::lock_guard g(mutex_);
    // Only our own run's token: after a cancel and a retry a newer run may have stored its own.
    if (auto it = state_.cancel_tokens.find(id); it != state_.cancel_tokens.end() && it->second.same_as(token))
      state_.cancel_tokens.erase(it);
    for (auto it = state_.part_progress.begin(); it != state_.part_progress.end();) {
      if (it->first.first == id) {
        it = state_.part_progress.erase(it);
      } else {
        ++it;
      }
    }
  }
  save_queue();
}

}  // namespace mavrel::uploader
