// One item from running to its final status: the remote listing (kept per folder for the
// worker's run), the skip by name and size, the single PUT of a small file or the multipart
// upload of a large one, and the outcome written back into the queue.
#include "uploader/texts.h"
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

// The item's file as its turn finds it: the one opened for it early when that is still the file
// at its path as it was then, else opened now.
rt::Task<Result<OpenedFile, UploadError>> open_at_turn(EngineState& self, const Item& item,
                                                        std::optional<EarlyOpen>& early) {
  if (early && early->id == item.id && early->path == item.path) {
    auto got = co_await early->opened.receive();
    early.reset();
    if (got && got->ok()) {
      // Replaced (by a rename, a link, a pipe, a folder) or written to since: that is not the file
      // as it is now.
      if (still_the_file(item.path, *got->value().file)) co_return std::move(*got);
    }
  }
  early.reset();
  auto fresh = co_await open_on_pool(self, item.path, true);
  co_return fresh;
}

// The item follows its file as this send finds it: its size and modification time. A stored
// multipart upload that cannot carry the file as it is (planned for another size, or a file small
// enough for one PUT now) is aborted at the service and forgotten; one of the same size is kept,
// its stored parts read again before they count. The item as it stands afterwards.
rt::Task<Result<Item, UploadError>> follow_file(EngineState& self, const std::string& id,
                                                const platform::OpenFile& file) {
  auto item = self.get_item(id);
  if (!item) co_return err(UploadError{UploadError::Cancelled{}});
  const double mtime = item_mtime(file);
  // Only a damaged or hand-edited queue file holds an upload id without a key, or with a part
  // size that the store refuses.
  const bool resumable = item->upload_id && item->key && file.size == item->size && file.size > SINGLE_PUT_LIMIT &&
                         part_count(file.size, item->part_size);
  const bool dropped = item->upload_id && !resumable;
  if (dropped && item->key) {
    // Aborted, so that its parts are not kept (and billed) for nothing.
    co_await self.api()->upload_abort(*item->key, *item->upload_id);
  }
  if (dropped) self.forget_multipart(id);
  if (file.size != item->size || mtime != item->mtime) self.refresh_file(id, file.size, mtime);
  if (dropped) co_await self.save_queue_durably();
  if (!dropped && file.size == item->size && mtime == item->mtime) co_return std::move(*item);
  auto now = self.get_item(id);
  if (!now) co_return err(UploadError{UploadError::Cancelled{}});
  co_return std::move(*now);
}

// One send of the item's file as it is now.
rt::Task<Sent> send_file(EngineState& self, const std::string& id, OpenedFile opened, rt::CancellationToken token,
                         MultipartRun& run) {
  auto item = co_await follow_file(self, id, *opened.file);
  if (!item) co_return Sent{std::move(item.error()), false};
  // Written out as named tasks: g++ 12 destroys a temporary of a co_await expression twice.
  if (opened.file->size <= SINGLE_PUT_LIMIT) {
    auto single = upload_single(self, std::move(item.value()), std::move(opened), token);
    Sent sent = co_await std::move(single);
    co_return sent;
  }
  auto multipart = upload_multipart(self, id, opened.file, token, run);
  Sent sent = co_await std::move(multipart);
  co_return sent;
}

// The object that a send of the item left at its destination is not the file (the file changed
// after the store took it), and no later send replaced it: it is replaced by an empty object,
// so that nothing takes it for the file. A presigned PUT can only write, not delete; an empty
// object has a size that only an empty file shares, and it is that file. Nothing is said of how
// it went: the item's own failure is what the user reads.
rt::Task<void> replace_with_empty(EngineState& self, const Item& item) {
  // After an expired session the service refuses it anyway.
  if (self.gate() == UploadGate::SessionExpired) co_return;
  auto init = co_await self.api()->upload_init(item.dest_dir, item.name, OCTET_STREAM, 0, self.accelerate());
  if (!init || !init->url) co_return;
  // Not the item's token: a cancelled or stopped run still takes its wrong object away.
  PutRequest put{.url = *init->url,
                 .body = FileRange{nullptr, 0, 0},
                 .content_type = init->content_type.value_or(OCTET_STREAM),
                 .item_id = item.id,
                 .token = rt::CancellationToken()};
  (void)co_await put_with_retry(self, std::move(put));
}

rt::Task<BodyOutcome> item_body(EngineState& self, const Item& item, rt::CancellationToken token, MultipartRun& run,
                                std::optional<EarlyOpen>& early) {
  auto remote = co_await remote_files(self, item.dest_dir);
  if (!remote) co_return BodyOutcome{false, api_failure(std::move(remote.error()))};
  const RemoteFiles& files = **remote;
  if (files.find(item.name) == item.size) co_return BodyOutcome{true, std::nullopt};

  // Stopped for a sign-out, a sign-in or an expired session while the folder was listed: the file
  // is not announced (the session may no longer be the account's that queued it).
  if (self.gate() != UploadGate::Open) co_return BodyOutcome{false, UploadError{UploadError::Cancelled{}}};

  // The file goes as it is when its turn comes; one that changes while it is sent goes again as it
  // is then, a few times.
  std::optional<UploadError> failure;
  bool wrong_object = false;
  for (int send = 0; send < FILE_SENDS; ++send) {
    if (send > 0 && token.is_cancelled()) {
      failure = UploadError{UploadError::Cancelled{}};
      break;
    }
    auto opened = co_await open_at_turn(self, item, early);
    if (!opened) {
      failure = std::move(opened.error());
      break;
    }
    Sent sent = co_await send_file(self, item.id, std::move(opened.value()), token, run);
    wrong_object = wrong_object || sent.wrong_object;
    if (!sent.error) co_return BodyOutcome{false, std::nullopt};  // the store holds the file as it is
    failure = std::move(sent.error);
    if (!failure->is_file_changed()) break;
  }
  if (wrong_object) co_await replace_with_empty(self, item);
  co_return BodyOutcome{false, std::move(failure)};
}

// How the item's run ended, as its body left it.
ItemOutcome outcome_of(const BodyOutcome& body) {
  if (!body.error && body.skipped) return ItemOutcome{ItemOutcome::AlreadyThere{}};
  if (!body.error) return ItemOutcome{ItemOutcome::Uploaded{}};
  // Not the item's fault: it waits, paused with its upload, for its account to sign in again.
  if (body.error->is_session_expired()) return ItemOutcome{ItemOutcome::SessionExpired{}};
  // Nor is a lost connection: the item waits, paused with its upload, until the queue goes on.
  if (body.error->is_connection_lost()) return ItemOutcome{ItemOutcome::ConnectionLost{}};
  if (auto text = item_text(*body.error)) return ItemOutcome{ItemOutcome::Failed{std::move(*text)}};
  return ItemOutcome{ItemOutcome::Stopped{}};  // its token stopped it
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
        UploadError{UploadError::Read{e == EINVAL || e == ELOOP ? NOT_A_REGULAR_FILE_TEXT : read_failure_text(e)}});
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

bool still_the_file(const std::filesystem::path& path, const platform::OpenFile& file) {
  struct stat at {};
  struct stat open {};
  // The path is not followed: a link put in the file's place is not the file.
  if (::lstat(path.c_str(), &at) != 0 || ::fstat(file.fd.get(), &open) != 0) return false;
  const auto mtime_ns = [](const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  };
  return S_ISREG(at.st_mode) && static_cast<std::uint64_t>(at.st_dev) == file.device &&
         static_cast<std::uint64_t>(at.st_ino) == file.inode && static_cast<std::uint64_t>(open.st_size) == file.size &&
         mtime_ns(open) == file.mtime_ns;
}

UploadError file_changed_error() { return UploadError{UploadError::Read{read_failure_text(ENODATA), true}}; }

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

Result<OpenedFile, UploadError> open_and_maybe_read(const std::filesystem::path& path, bool read_small) {
  auto opened = open_item_file(path);
  if (!opened) return err(std::move(opened.error()));
  OpenedFile out{std::move(opened.value()), std::nullopt};
  // The file as it is when opened, whatever its size when it was queued.
  if (read_small && out.file->size <= FRAME_SIZE) {
    auto ahead = read_ahead(FileRange{out.file, 0, out.file->size});
    if (!ahead) return err(std::move(ahead.error()));
    out.ahead.emplace(std::move(ahead.value()));
  }
  return out;
}

}  // namespace

rt::Task<Result<OpenedFile, UploadError>> open_on_pool(EngineState& state, std::filesystem::path path,
                                                       bool read_small) {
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
    jobs.push_back(Job{item.path, std::move(tx)});
    out.push_back(EarlyOpen{std::move(item.id), std::move(item.path), std::move(rx)});
  }
  if (jobs.empty()) return out;
  try {
    // One job for them all: the hand-over to the pool is paid once, not once per file.
    rt::asio::post(state.config().blocking_executor, [jobs = std::move(jobs)]() mutable {
      for (Job& job : jobs) {
        try {
          job.opened.send(open_and_maybe_read(job.path, true));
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

rt::Task<Sent> upload_single(EngineState& state, Item item, OpenedFile opened, rt::CancellationToken token) {
  const std::shared_ptr<const platform::OpenFile> file = std::move(opened.file);
  const bool accelerate = state.accelerate();
  // Announced at the size of the file as it is (which the item now says): the store is to hold
  // all of it, and the report says how much that is.
  auto init = co_await state.api()->upload_init(item.dest_dir, item.name, OCTET_STREAM, file->size, accelerate);
  if (!init) co_return Sent{api_failure(std::move(init.error())), false};
  state.set_key(item.id, init->key);
  if (!init->url) co_return Sent{api_failure(api::ApiError{api::ApiError::UnexpectedResponse{}}), false};
  std::string content_type = init->content_type.value_or(OCTET_STREAM);

  // (A named request: g++ 12 destroys a temporary of the co_await expression twice.)
  PutRequest put{.url = *init->url,
                 .body = FileRange{file, 0, file->size},
                 .first_read = std::move(opened.ahead),
                 .content_type = std::move(content_type),
                 .item_id = item.id,
                 .token = token};
  auto reply = co_await put_with_retry(state, std::move(put));
  if (!reply) co_return Sent{std::move(reply.error()), false};
  const bool matches = etag_matches(reply->etag, reply->digest);
  if (!matches) {
    state.set_verified(item.id, false);
    co_return Sent{UploadError{UploadError::Md5Mismatch{}}, false};
  }
  // The store holds what was read; that is the file only if it is still the file at its path,
  // as it was when opened (not written to, replaced or cut meanwhile).
  if (!still_the_file(item.path, *file)) {
    state.set_verified(item.id, false);
    co_return Sent{file_changed_error(), true};
  }
  state.set_verified(item.id, true);
  co_return Sent{};
}

rt::Task<void> upload_item(EngineState& state, std::string id, rt::CancellationToken token,
                           std::optional<EarlyOpen> early) {
  const auto item = state.get_item(id);
  if (!item) co_return;  // removed before its task ran
  MultipartRun run;
  BodyOutcome body = co_await item_body(state, *item, token, run, early);

  const ItemOutcome outcome = outcome_of(body);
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
