#include "uploader/uploader.h"

#include "uploader/texts.h"
#include "uploader/transfer.h"

#include "common/utf8.h"
#include "platform/files.h"
#include "platform/texts.h"
#include "rt/sync.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

namespace mavrel::uploader {
namespace {

std::shared_ptr<EngineState> make_state(std::shared_ptr<api::ApiClient> api, const std::filesystem::path& config_dir,
                                        UploaderConfig config) {
  (void)platform::create_private_dir(config_dir);  // a failure leaves the files at their defaults
  return std::make_shared<EngineState>(std::move(api), config_dir, std::move(config));
}

// The writer of the destination setting: the latest destination, whenever it runs.
GroupWriter::Setup dest_writer(std::shared_ptr<EngineState> state, std::filesystem::path path) {
  auto write = [state, path] {
    std::string dest = state->dest_dir();
    // A failure keeps the old record (a change of accounts waits for this one).
    return GroupWriter::Written{update_settings(path, SettingsField::DestDir, std::move(dest)), std::nullopt};
  };
  return GroupWriter::Setup{state->config().blocking_executor, std::move(write), nullptr, {}};
}

// The writer of pc-account.json: the owner as it stands when it runs.
GroupWriter::Setup account_writer(std::shared_ptr<EngineState> state, std::filesystem::path path) {
  auto write = [state, path] {
    const auto owner = state->owner();
    return GroupWriter::Written{write_account_file(path, owner), std::nullopt};
  };
  return GroupWriter::Setup{state->config().blocking_executor, std::move(write), nullptr, {}};
}

}  // namespace

Uploader::Uploader(std::shared_ptr<api::ApiClient> api, const std::filesystem::path& config_dir,
                   UploaderConfig config)
    : state_(make_state(std::move(api), config_dir, std::move(config))),
      settings_path_(config_dir / "pc-settings.json"),
      account_path_(config_dir / "pc-account.json"),
      account_changes_(std::make_unique<rt::AsyncMutex>()),
      dest_writes_(dest_writer(state_, settings_path_)),
      account_writes_(account_writer(state_, account_path_)) {
  const Settings settings = read_settings(settings_path_);
  auto recorded = read_account_record(account_path_);
  state_->locked([&](Synced& s) {
    // A stored destination is taken as it is; it is normalised only when it is next chosen.
    s.dest_dir = settings.dest_dir.value_or("");
    if (recorded) {
      s.account.owner = std::move(recorded);
      s.account.recorded = true;
    } else if (settings.email && !settings.email->empty()) {
      // An installation from before the record: the queue is taken to be the last sign-in's.
      s.account.owner = settings.email;
    }
  });
}

Uploader::~Uploader() = default;

std::shared_ptr<Uploader> Uploader::create(std::shared_ptr<api::ApiClient> api,
                                           const std::filesystem::path& config_dir, UploaderConfig config) {
  auto self = std::make_shared<Uploader>(std::move(api), config_dir, std::move(config));
  self->set_aside_ = self->state_->load_queue();
  // The user hears at once that nothing of this run will be kept, not only at the first save.
  if (const int e = platform::folder_write_error(config_dir)) {
    const std::string why = platform::texts::file_error(e);
    self->state_->locked([&](Synced& s) { s.save_error = queue_will_not_be_saved_text(why); });
    self->state_->tell(config_dir_unwritable_notice(config_dir, why));
  }
  return self;
}

void Uploader::set_bucket(std::string bucket) {
  state_->locked([&](Synced& s) { s.run.bucket = std::move(bucket); });
}

void Uploader::set_dest(std::string_view dest) {
  while (!dest.empty() && dest.front() == '/') dest.remove_prefix(1);
  while (!dest.empty() && dest.back() == '/') dest.remove_suffix(1);
  // A destination given on the command line arrives as raw bytes; the stored text must be UTF-8.
  std::string normalised = utf8::lossy(dest);
  if (!normalised.empty()) normalised += '/';
  state_->locked([&](Synced& s) { s.dest_dir = std::move(normalised); });
  dest_writes_.ask();
}

rt::Task<bool> Uploader::settings_written() { return dest_writes_.ask_and_wait(); }

std::string Uploader::dest_dir() const {
  return state_->dest_dir();
}

std::optional<Item> Uploader::get_item(std::string_view id) const { return state_->get_item(id); }

void Uploader::ensure_worker() {
  const bool start = state_->locked([](Synced& s) {
    s.run.connection_lost = false;
    // Nothing starts while nobody is signed in; a sign-in starts the worker if items wait.
    if (s.run.running || s.account.gate != UploadGate::Open) return false;
    s.run.running = true;
    s.run.worker_started = std::chrono::steady_clock::now();
    ++s.run.workers;
    return true;
  });
  if (start) rt::asio::co_spawn(state_->config().executor, run_worker(state_), rt::asio::detached);
}

rt::Task<void> Uploader::workers_ended() {
  auto [tx, rx] = rt::Channel<Unit>::make();
  const bool none = state_->locked([&](Synced& s) {
    if (s.run.workers == 0) return true;
    s.worker_end_waiters.push_back([sender = tx] { sender.send(Unit{}); });
    return false;
  });
  if (none) co_return;
  (void)co_await rx.receive();
}

RunState Uploader::run_state() const {
  return state_->locked([](const Synced& s) { return s.run; });
}

void Uploader::save_queue() { state_->save_queue(); }

rt::Task<bool> Uploader::save_queue_durably() { return state_->save_queue_durably(); }

rt::Task<bool> Uploader::flush() {
  // The saves asked for so far, then once more if the last of them failed. A queue that no change
  // has asked to save is not written: a restored file keeps the items whose files are out of
  // reach for now (a card that is not attached) until something changes.
  bool queue = co_await state_->saves_ended();
  if (!queue) queue = co_await state_->save_queue_durably();
  const bool dest = co_await dest_writes_.ended();
  const bool account = co_await account_writes_.ended();
  co_return queue && dest && account;
}

}  // namespace mavrel::uploader
