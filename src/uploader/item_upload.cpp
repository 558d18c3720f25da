// One item from running to its final status: the remote listing (kept per folder for the
// worker's run), the skip by name and size, the single PUT of a small file or the multipart
// upload of a large one, and the outcome written back into the queue.
#include "uploader/transfer.h"

#include "api/api_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <exception>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace mavrel::uploader {
namespace {

UploadError api_failure(api::ApiError e) { return UploadError{UploadError::Api{std::move(e)}}; }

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

rt::Task<BodyOutcome> item_body(EngineState& self, const Item& item, rt::CancellationToken token, MultipartRun& run,
                                std::optional<EarlyOpen>& early) {
  auto remote = co_await remote_files(self, item.dest_dir);
  if (!remote) co_return BodyOutcome{false, api_failure(std::move(remote.error()))};
  const RemoteFiles& files = **remote;
  if (files.find(item.name) == item.size) co_return BodyOutcome{true, std::nullopt};

  // Stopped for a sign-out, a sign-in or an expired session while the folder was listed: the file
  // is not announced (the session may no longer be the account's that queued it).
  if (self.gate() != UploadGate::Open) co_return BodyOutcome{false, UploadError{UploadError::Cancelled{}}};

  // Written out as two statements: g++ 12 destroys the result of a co_await inside a
  // conditional expression twice.
  if (item.size <= SINGLE_PUT_LIMIT) {
    auto r = co_await upload_single(self, item, token, std::move(early));
    if (!r) co_return BodyOutcome{false, std::move(r.error())};
  } else {
    auto r = co_await upload_multipart(self, item.id, token, run);
    if (!r) co_return BodyOutcome{false, std::move(r.error())};
  }
  co_return BodyOutcome{false, std::nullopt};
}

}  // namespace

namespace {

rt::Task<void> abort_upload(std::shared_ptr<api::ApiClient> api, std::string key, std::string upload_id) {
  (void)co_await api->upload_abort(std::move(key), std::move(upload_id));
}

}  // namespace

void abort_in_background(EngineState& state, std::string key, std::string upload_id) {
  rt::asio::co_spawn(state.config().executor, abort_upload(state.api(), std::move(key), std::move(upload_id)),
                     rt::asio::detached);
}

Result<std::shared_ptr<const platform::OpenFile>, UploadError> open_item_file(const std::filesystem::path& path) {
  // Links are never queued, so a link found at an item's path was put there since: following it
  // could send any file the user can read (a key) under the queued file's name.
  auto file = platform::open_regular(path, platform::Links::Refuse);
  if (!file) {
    // A pipe, a device or a folder could block a read or never end: it is no file to upload.
    const int e = errno;
    return err(
        UploadError{UploadError::Read{e == EINVAL || e == ELOOP ? "no es un archivo regular" : read_failure_text(e)}});
  }
  return std::make_shared<const platform::OpenFile>(std::move(*file));
}

double item_mtime(const platform::OpenFile& file) {
  // As Item::make takes it: whole seconds, then the nanoseconds as a fraction; 0 before 1970.
  if (file.mtime_ns <= 0) return 0;
  const std::int64_t s = file.mtime_ns / 1'000'000'000;
  const std::int64_t ns = file.mtime_ns % 1'000'000'000;
  return static_cast<double>(s) + static_cast<double>(ns) / 1e9;
}

FileStanding compare_with_item(const platform::OpenFile& file, const Item& item) {
  if (file.size < item.size) return FileStanding::Changed;
  // A file still being written (a recording) has grown since it was queued, and its time moved
  // with it; its first `size` bytes are what was queued.
  if (file.size > item.size) return FileStanding::Grown;
  return item_mtime(file) == item.mtime ? FileStanding::Same : FileStanding::Changed;
}

bool unchanged_since_open(const platform::OpenFile& file) {
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return false;
  const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return static_cast<std::uint64_t>(st.st_size) == file.size && mtime_ns == file.mtime_ns;
}

rt::Task<Result<std::shared_ptr<const RemoteFiles>, api::ApiError>> remote_files(EngineState& state,
                                                                                 std::string dest_dir) {
  if (auto kept = state.kept_listing(dest_dir)) co_return kept;
  const rt::Permit turn = co_await state.listing_turn();
  if (auto kept = state.kept_listing(dest_dir)) co_return kept;  // listed while this item waited
  // Only each file's name and size are kept, as the answer is read: a folder may hold a million.
  // Its sub-folders are of no use here: read by their rules, kept nowhere.
  auto files = std::make_shared<RemoteFiles>();
  auto listing = co_await state.api()->ls(
      dest_dir, [&files](api::FileEntry& f) { files->add(f.name, f.size); }, api::Folders::Checked);
  if (!listing) co_return err(std::move(listing.error()));
  files->seal();
  std::shared_ptr<const RemoteFiles> kept = std::move(files);
  state.keep_listing(dest_dir, kept);
  co_return kept;
}

namespace {

Result<OpenedFile, UploadError> open_and_maybe_read(const std::filesystem::path& path,
                                              std::optional<std::uint64_t> read_small) {
  auto opened = open_item_file(path);
  if (!opened) return err(std::move(opened.error()));
  OpenedFile out{std::move(opened.value()), std::nullopt};
  if (read_small && *read_small <= FRAME_SIZE && *read_small <= out.file->size) {
    auto ahead = read_ahead(FileRange{out.file, 0, *read_small});
    if (!ahead) return err(std::move(ahead.error()));
    out.ahead.emplace(std::move(ahead.value()));
  }
  return out;
}

}  // namespace

rt::Task<Result<OpenedFile, UploadError>> open_on_pool(EngineState& state, std::filesystem::path path,
                                                       std::optional<std::uint64_t> read_small) {
  std::optional<Result<OpenedFile, UploadError>> opened;
  try {
    // Copies for the job (g++ 12 destroys a coroutine's parameter twice when a lambda moves it).
    const std::filesystem::path where = path;
    auto job = [where, read_small] { return std::optional(open_and_maybe_read(where, read_small)); };
    auto task = rt::run_blocking(state.config().blocking_executor, std::move(job));
    opened = co_await std::move(task);
  } catch (...) {
    opened.reset();
    co_return err(UploadError{UploadError::Internal{"file open job failed: " + describe_current_exception()}});
  }
  co_return std::move(*opened);
}

std::deque<EarlyOpen> open_early(EngineState& state) {
  struct Job {
    std::filesystem::path path;
    std::uint64_t size = 0;
    rt::Channel<Result<OpenedFile, UploadError>>::Sender opened;
  };
  std::vector<Job> jobs;
  std::deque<EarlyOpen> out;
  std::uint64_t read_bytes = 0;
  std::shared_ptr<const RemoteFiles> files;  // the kept listing of files_dir
  std::string files_dir;
  for (Item& item : state.upcoming_items(EARLY_OPENS)) {
    // Only the next items in a row, so that each is taken as its turn comes.
    if (item.size > SINGLE_PUT_LIMIT) break;
    // An item that its folder's listing skips needs no read. One whose folder is not listed yet is
    // not opened early either: its file is looked at no sooner than the items before it have
    // listed the folder.
    if (!files || files_dir != item.dest_dir) {
      files = state.kept_listing(item.dest_dir);
      files_dir = item.dest_dir;
    }
    if (!files) break;
    if (files->find(item.name) == item.size) continue;
    // What is read ahead stays within one frame, however many files share it.
    const std::uint64_t reads = item.size <= FRAME_SIZE ? item.size : 0;
    if (!out.empty() && read_bytes + reads > FRAME_SIZE) break;
    read_bytes += reads;
    auto [tx, rx] = rt::Channel<Result<OpenedFile, UploadError>>::make();
    jobs.push_back(Job{item.path, item.size, std::move(tx)});
    out.push_back(EarlyOpen{std::move(item.id), std::move(item.path), std::move(rx)});
  }
  if (jobs.empty()) return out;
  try {
    // One job for them all: the hand-over to the pool is paid once, not once per file.
    rt::asio::post(state.config().blocking_executor, [jobs = std::move(jobs)]() mutable {
      for (Job& job : jobs) {
        try {
          job.opened.send(open_and_maybe_read(job.path, job.size));
        } catch (...) {
          // Nothing sent: the item opens its file itself.
        }
      }
    });
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

rt::Task<Result<Unit, UploadError>> upload_single(EngineState& state, Item item, rt::CancellationToken token,
                                                  std::optional<EarlyOpen> early) {
  // Opened before the service hears of the file: one that cannot be read, or that is no longer
  // the file that was queued, is not announced. A file of one frame or less is read and hashed in
  // the same job, which may have run before the item started.
  std::optional<Result<OpenedFile, UploadError>> opened;
  if (early && early->id == item.id && early->path == item.path) {
    auto got = co_await early->opened.receive();
    if (got) opened.emplace(std::move(*got));
  }
  early.reset();
  if (!opened) {
    auto fresh = co_await open_on_pool(state, item.path, item.size);
    opened.emplace(std::move(fresh));
  }
  if (!*opened) co_return err(std::move(opened->error()));
  const std::shared_ptr<const platform::OpenFile> file = std::move(opened->value().file);
  std::optional<ReadAhead> ahead = std::move(opened->value().ahead);
  opened.reset();
  if (compare_with_item(*file, item) == FileStanding::Changed)
    co_return err(UploadError{UploadError::Read{read_failure_text(ENODATA)}});

  const bool accelerate = state.accelerate();
  auto init = co_await state.api()->upload_init(item.dest_dir, item.name, OCTET_STREAM, item.size, accelerate);
  if (!init) co_return err(api_failure(std::move(init.error())));
  state.set_key(item.id, init->key);
  if (!init->url) co_return err(api_failure(api::ApiError{api::ApiError::UnexpectedResponse{}}));
  std::string content_type = init->content_type.value_or(OCTET_STREAM);

  // The queued size is what the service was told and what the item reports, so exactly that many
  // bytes are sent: all of an unchanged file, the queued start of one that has grown since. (A
  // named request: g++ 12 destroys a temporary of the co_await expression twice.)
  PutRequest put{*init->url, FileRange{file, 0, item.size}, std::move(ahead), std::move(content_type), item.id, 0,
                 token};
  auto reply = co_await put_with_retry(state, std::move(put));
  if (!reply) co_return err(std::move(reply.error()));
  const bool matches = etag_matches(reply->etag, reply->digest);
  // The store holds what was sent; that is the file only if nobody changed it meanwhile.
  const bool unchanged = unchanged_since_open(*file);
  state.set_verified(item.id, matches && unchanged);
  if (!matches) co_return err(UploadError{UploadError::Md5Mismatch{}});
  if (!unchanged) co_return err(UploadError{UploadError::Read{read_failure_text(ENODATA)}});
  co_return Unit{};
}

rt::Task<void> upload_item(EngineState& state, std::string id, rt::CancellationToken token,
                           std::optional<EarlyOpen> early) {
  const auto item = state.get_item(id);
  if (!item) co_return;  // removed before its task ran
  MultipartRun run;
  BodyOutcome body = co_await item_body(state, *item, token, run, early);

  ItemOutcome outcome;
  outcome.ok = !body.error;
  outcome.skipped = body.skipped;
  if (body.error && !body.error->is_cancelled()) outcome.text = item_text(*body.error);
  // Not the item's fault: it waits, paused with its upload, for its account to sign in again.
  outcome.session_expired = body.error && body.error->is_session_expired();
  // Nor is a lost connection: the item waits, paused with its upload, until the queue goes on.
  outcome.connection_lost = body.error && body.error->is_connection_lost();
  // The look at where the item stands and the write of its outcome are one step: a cancel and a
  // retry cannot land between them.
  switch (state.finish_item(id, token, outcome)) {
    case RunStanding::Current:
      break;
    case RunStanding::Cancelled:
      // A success stands even for an item cancelled meanwhile; a failure leaves it cancelled and
      // its multipart upload aborted.
      if (body.error && run.key && run.upload_id) co_await state.api()->upload_abort(*run.key, *run.upload_id);
      break;
    case RunStanding::Elsewhere:
      // Removed, or retried after a cancel: the item is no longer this run's. A cancelled run
      // still aborts the upload it started, which nothing else knows of now.
      if (body.error && token.is_cancelled() && run.key && run.upload_id)
        co_await state.api()->upload_abort(*run.key, *run.upload_id);
      break;
  }
  state.save_queue();
}

}  // namespace mavrel::uploader
