#include "uploader/uploader.h"

#include "uploader/transfer.h"

#include "common/utf8.h"
#include "platform/files.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace mavrel::uploader {
namespace {

net::ClientOptions put_client_options(const UploaderConfig& config) {
  net::ClientOptions o;
  o.total_timeout = std::chrono::seconds(600);
  o.connect_timeout = std::chrono::seconds(20);
  o.max_idle_per_host = 16;
  // Of a store's answer only the status, the headers and the start of an error text are used.
  o.max_reply_body = 4096;
  o.over_limit = net::OverLimit::KeepStart;
  o.user_agent = std::nullopt;
  // A redirect elsewhere is the store's answer: the body, or a GET in its place, goes to no other
  // host than the one the presigned URL names.
  o.redirects = net::Redirects::SameOrigin;
  // A store that takes the body a byte at a time fails the attempt long before the total time-out.
  o.low_speed_limit = config.put_low_speed_limit;
  o.low_speed_time = config.put_low_speed_time;
  o.thread_name = "net-store";
  return o;
}

std::unique_ptr<net::Client> make_put_client(const UploaderConfig& config) {
  try {
    return std::make_unique<net::Client>(put_client_options(config));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("put client: ") + e.what());
  }
}

}  // namespace

Uploader::Uploader(std::shared_ptr<api::ApiClient> api, const std::filesystem::path& config_dir,
                   UploaderConfig config)
    : api_(std::move(api)), config_(std::move(config)) {
  (void)platform::create_private_dir(config_dir);  // a failure leaves the files at their defaults
  settings_path_ = config_dir / "pc-settings.json";
  const Settings settings = read_settings(settings_path_);
  put_client_ = make_put_client(config_);
  // A stored destination is taken as it is; it is normalised only when it is next chosen.
  dest_dir_ = settings.dest_dir.value_or("");
  part_permits_ = std::make_shared<rt::Semaphore>(MAX_PART_TASKS);
  queue_path_ = config_dir / "pc-queue.json";
  account_path_ = config_dir / "pc-account.json";
  config_dir_ = config_dir;
  if (auto recorded = read_account_record(account_path_)) {
    account_.owner = std::move(recorded);
    account_.recorded = true;
  } else if (settings.email && !settings.email->empty()) {
    // An installation from before the record: the queue is taken to be the last sign-in's.
    account_.owner = settings.email;
  }
}

std::shared_ptr<Uploader> Uploader::create(std::shared_ptr<api::ApiClient> api,
                                           const std::filesystem::path& config_dir, UploaderConfig config) {
  auto self = std::make_shared<Uploader>(std::move(api), config_dir, std::move(config));
  self->load_queue();
  // The user hears at once that nothing of this run will be kept, not only at the first save.
  if (const int e = platform::folder_write_error(config_dir)) {
    const std::string why = platform::file_error_text(e);
    {
      std::lock_guard g(self->mutex_);
      self->save_error_ = "No se guardará la cola: " + why;
    }
    self->tell("Mavrel: no se puede escribir en la carpeta de configuración " + config_dir.string() + " (" + why +
               "): la sesión, el destino y la cola de subida no se guardarán\n");
  }
  return self;
}

void Uploader::prepare_state_texts() {
  std::weak_ptr<Uploader> weak = weak_from_this();
  rt::asio::post(config_.blocking_executor, [weak] {
    // A thousand texts take about a millisecond and a half: the hold stays short.
    constexpr std::size_t kPerHold = 1024;
    for (std::size_t next = 0;;) {
      const auto self = weak.lock();
      if (!self) return;
      std::lock_guard g(self->mutex_);
      if (next >= self->queue_.size()) return;
      next = self->queue_.make_texts(next, kPerHold);
    }
  });
}

void Uploader::set_bucket(std::string bucket) {
  std::lock_guard g(mutex_);
  run_.bucket = std::move(bucket);
}

void Uploader::set_dest(std::string_view dest) {
  while (!dest.empty() && dest.front() == '/') dest.remove_prefix(1);
  while (!dest.empty() && dest.back() == '/') dest.remove_suffix(1);
  // A destination given on the command line arrives as raw bytes; the stored text must be UTF-8.
  std::string normalised = utf8::lossy(dest);
  if (!normalised.empty()) normalised += '/';
  {
    std::lock_guard g(mutex_);
    dest_dir_ = std::move(normalised);
  }
  ask_write(dest_writes_, &Uploader::write_dest_setting, std::nullopt);
}

std::string Uploader::dest_dir() const {
  std::lock_guard g(mutex_);
  return dest_dir_;
}

std::optional<Item> Uploader::get_item(std::string_view id) const {
  std::lock_guard g(mutex_);
  if (const Item* it = queue_.find(id)) return *it;
  return std::nullopt;
}

void Uploader::ensure_worker() {
  {
    std::lock_guard g(mutex_);
    run_.connection_lost = false;
    // Nothing starts while nobody is signed in; a sign-in starts the worker if items wait.
    if (run_.running || account_.gate != UploadGate::Open) return;
    run_.running = true;
    ++run_.workers;
  }
  rt::asio::co_spawn(config_.executor, run_worker(shared_from_this()), rt::asio::detached);
}

void Uploader::worker_exited() {
  std::vector<rt::Channel<Unit>::Sender> waiters;
  {
    std::lock_guard g(mutex_);
    if (--run_.workers == 0) waiters.swap(worker_end_waiters_);
  }
  for (auto& w : waiters) w.send(Unit{});
}

rt::Task<void> Uploader::workers_ended() {
  auto [tx, rx] = rt::Channel<Unit>::make();
  {
    std::lock_guard g(mutex_);
    if (run_.workers == 0) co_return;
    worker_end_waiters_.push_back(std::move(tx));
  }
  (void)co_await rx.receive();
}

RunState Uploader::run_state() const {
  std::lock_guard g(mutex_);
  return run_;
}

// ---- The worker's and the transfers' steps.

std::string Uploader::bucket() const {
  std::lock_guard g(mutex_);
  return run_.bucket;
}

bool Uploader::route_decided() const {
  std::lock_guard g(mutex_);
  return run_.accelerate.has_value();
}

void Uploader::set_route(bool accelerate, std::optional<std::string> route) {
  std::lock_guard g(mutex_);
  run_.accelerate = accelerate;
  if (route) run_.route = std::move(*route);
}

bool Uploader::accelerate() const {
  std::lock_guard g(mutex_);
  return run_.accelerate.value_or(false);
}

NextItem Uploader::next_item(bool idle) {
  std::lock_guard g(mutex_);
  if (const Item* it = account_.gate == UploadGate::Open ? queue_.start_first_queued() : nullptr) {
    run_.cancel_tokens.insert_or_assign(it->id, rt::CancellationToken());
    return NextItem{it->id, false};
  }
  if (!idle) return NextItem{};
  // The end, decided in the same hold that found nothing to do: an item queued after it sees
  // `running` false and starts a new worker.
  run_.end_run();
  return NextItem{std::nullopt, true};
}

rt::CancellationToken Uploader::item_token(std::string_view id) const {
  std::lock_guard g(mutex_);
  if (auto it = run_.cancel_tokens.find(std::string(id)); it != run_.cancel_tokens.end()) return it->second;
  return rt::CancellationToken();
}

bool Uploader::cancelled_or_gone(std::string_view id) const {
  std::lock_guard g(mutex_);
  const Item* it = queue_.find(id);
  return !it || it->status == ItemStatus::Cancelled;
}

std::shared_ptr<const RemoteFiles> Uploader::kept_listing(const std::string& dest_dir) const {
  std::lock_guard g(mutex_);
  if (auto it = run_.listing_cache.find(dest_dir); it != run_.listing_cache.end()) return it->second;
  return nullptr;
}

void Uploader::keep_listing(const std::string& dest_dir, std::shared_ptr<const RemoteFiles> files) {
  std::lock_guard g(mutex_);
  run_.listing_cache.insert_or_assign(dest_dir, std::move(files));
}

void Uploader::set_key(std::string_view id, std::string key) {
  std::lock_guard g(mutex_);
  queue_.edit(id, [&](Item& it) { it.key = std::move(key); });
}

void Uploader::set_verified(std::string_view id, bool verified) {
  std::lock_guard g(mutex_);
  queue_.edit(id, [&](Item& it) { it.verified = verified; });
}

void Uploader::start_multipart(std::string_view id, std::string key, std::string upload_id, std::uint64_t part_size) {
  std::lock_guard g(mutex_);
  queue_.edit(id, [&](Item& it) {
    it.key = std::move(key);
    it.upload_id = std::move(upload_id);
    it.part_size = part_size;
    it.etags.clear();
  });
}

void Uploader::forget_multipart(std::string_view id) {
  std::lock_guard g(mutex_);
  queue_.edit(id, [](Item& it) {
    it.key.reset();
    it.upload_id.reset();
    it.part_size = 0;
    it.etags.clear();
  });
}

void Uploader::forget_parts(std::string_view id, const std::vector<std::uint32_t>& part_numbers) {
  std::lock_guard g(mutex_);
  queue_.edit(id, [&](Item& it) {
    for (const std::uint32_t n : part_numbers) it.etags.erase(n);
    update_loaded_locked(it);
  });
}

void Uploader::refresh_file(std::string_view id, std::uint64_t size, double mtime) {
  std::lock_guard g(mutex_);
  queue_.edit(id, [&](Item& it) {
    it.size = size;
    it.mtime = mtime;
    it.key.reset();
    it.upload_id.reset();
    it.part_size = 0;
    it.etags.clear();
  });
}

void Uploader::update_loaded_locked(Item& item) const {
  // A single PUT has no ETags, so its part size does not count.
  item.loaded =
      std::min(item.size, item.part_size * static_cast<std::uint64_t>(item.etags.size()) + run_.in_flight(item.id));
}

void Uploader::update_loaded(std::string_view id) {
  std::lock_guard g(mutex_);
  queue_.edit(id, [&](Item& it) { update_loaded_locked(it); });
}

void Uploader::part_finished(std::string_view id, std::uint32_t part_number, std::string etag) {
  std::lock_guard g(mutex_);
  run_.part_progress.erase({std::string(id), part_number});
  queue_.edit(id, [&](Item& it) {
    it.etags.insert_or_assign(part_number, std::move(etag));
    update_loaded_locked(it);
  });
}

void Uploader::attempt_started(std::string_view id, std::uint32_t part_number) {
  std::lock_guard g(mutex_);
  run_.part_progress[{std::string(id), part_number}] = 0;
}

void Uploader::frame_sent(const std::string& id, std::uint32_t part_number, std::uint64_t frame,
                          std::uint64_t body_length) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard g(mutex_);
  record_progress(run_, id, part_number, frame, body_length, now);
  queue_.edit(id, [&](Item& it) { update_loaded_locked(it); });
}

RunStanding Uploader::finish_item(std::string_view id, const rt::CancellationToken& token, const ItemOutcome& outcome) {
  std::lock_guard g(mutex_);
  const std::string key(id);
  const auto t = run_.cancel_tokens.find(key);
  // A later run of the item stores a token of its own.
  const bool later_run = t != run_.cancel_tokens.end() && !t->second.same_as(token);
  RunStanding standing = RunStanding::Elsewhere;
  if (const Item* it = queue_.find(id); it && !later_run) {
    if (it->status == ItemStatus::Running) standing = RunStanding::Current;
    if (it->status == ItemStatus::Cancelled) standing = RunStanding::Cancelled;
  }
  if (standing == RunStanding::Current && !outcome.ok && outcome.session_expired) {
    session_ran_out_locked(id);
  } else if (standing == RunStanding::Current && !outcome.ok && outcome.connection_lost) {
    // Every item would meet the same silence: the queue waits, paused, for one press that resumes
    // it. Items still running finish their own way (paused too if the connection is still lost).
    queue_.edit(id, [](Item& it) { it.status = ItemStatus::Paused; });
    queue_.pause_queued();
    run_.connection_lost = true;
  } else if (standing != RunStanding::Elsewhere) {
    queue_.edit(id, [&](Item& it) {
      if (outcome.ok) {
        it.status = outcome.skipped ? ItemStatus::Skipped : ItemStatus::Done;
        it.loaded = it.size;
      } else if (standing == RunStanding::Current && !outcome.text) {
        it.status = ItemStatus::Paused;
      } else if (standing == RunStanding::Current) {
        it.status = ItemStatus::Error;
        it.error = outcome.text;
      }
    });
  }
  if (!later_run) {
    if (t != run_.cancel_tokens.end()) run_.cancel_tokens.erase(t);
    run_.drop_progress(id);
  }
  return standing;
}

}  // namespace mavrel::uploader
