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


// g++ 12 inlines Asio's coroutine-frame allocator (aligned_alloc behind a class operator new) and
// then takes its matching class operator delete for a mismatch: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
  auto remote = co_await remote_files(self, item.dest_dir);
  if (!remote) co_return BodyOutcome{false, api_failure(std::move(remote.error()))};
  const auto it = remote->find(item.name);
  if (it != remote->end() && it->second == item.size) co_return BodyOutcome{true, std::nullopt};

  // Written out as two statements: g++ 12 destroys the result of a co_await inside a
  // conditional expression twice.
  if (item.size <= SINGLE_PUT_LIMIT) {
    auto r = co_await upload_single(self, item, token);
    if (!r) co_return BodyOutcome{false, std::move(r.error())};
  } else {
    auto r = co_await upload_multipart(self, item.id, token);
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

rt::Task<Result<std::map<std::string, std::uint64_t>, api::ApiError>> remote_files(Uploader& up, std::string dest_dir) {
  if (auto kept = up.kept_listing(dest_dir)) co_return std::move(*kept);
  auto listing = co_await up.api()->ls(dest_dir);
  if (!listing) co_return err(std::move(listing.error()));
  std::map<std::string, std::uint64_t> files;
  for (const auto& f : listing->files) files.insert_or_assign(f.name, f.size);
  up.keep_listing(dest_dir, files);
  co_return files;
}

rt::Task<Result<Unit, UploadError>> upload_single(Uploader& up, Item item, rt::CancellationToken token) {
  std::optional<Result<Bytes, UploadError>> read;
  try {
    const std::filesystem::path path = item.path;
    auto job = [path] { return std::optional(read_whole_file(path)); };
    auto task = rt::run_blocking(up.config().blocking_executor, std::move(job));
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

  const bool accelerate = up.accelerate();
  auto init = co_await up.api()->upload_init(item.dest_dir, item.name, OCTET_STREAM, item.size, accelerate);
  if (!init) co_return err(api_failure(std::move(init.error())));
  up.set_key(item.id, init->key);
  if (!init->url) co_return err(api_failure(api::ApiError{api::ApiError::UnexpectedResponse{}}));
  std::string content_type = init->content_type.value_or(OCTET_STREAM);

  auto etag = co_await put_with_retry(up, *init->url, body, std::move(content_type), item.id, token, 0);
  if (!etag) co_return err(std::move(etag.error()));
  const bool verified = etag_matches(*etag, digest);
  up.set_verified(item.id, verified);
  if (!verified) co_return err(UploadError{UploadError::Md5Mismatch{}});
  co_return Unit{};
}

rt::Task<void> upload_item(Uploader& up, std::string id) {
  const auto item = up.get_item(id);
  if (!item) co_return;  // removed before its task ran

  const rt::CancellationToken token = up.item_token(id);

  BodyOutcome body = co_await item_body(up, *item, token);

  if (!body.error) {
    up.item_succeeded(id, body.skipped);
  } else if (const auto fresh = up.get_item(id); fresh && fresh->status == ItemStatus::Cancelled) {
    if (fresh->key && fresh->upload_id) co_await up.api()->upload_abort(*fresh->key, *fresh->upload_id);
  } else if (fresh) {
    up.item_failed(id, body.error->is_cancelled() ? std::nullopt : item_text(*body.error));
  }

  up.item_ended(id, token);
  up.save_queue();
}

}  // namespace mavrel::uploader
