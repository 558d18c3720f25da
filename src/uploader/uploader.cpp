#include "uploader/uploader.h"

#include "common/utf8.h"
#include "platform/files.h"

#include <stdexcept>
#include <system_error>

namespace mavrel::uploader {
namespace {

net::ClientOptions put_client_options() {
  net::ClientOptions o;
  o.total_timeout = std::chrono::seconds(600);
  o.connect_timeout = std::chrono::seconds(20);
  o.max_idle_per_host = 16;
  // Of a store's answer only the status, the headers and the start of an error text are used.
  o.max_reply_body = 4096;
  o.over_limit = net::OverLimit::KeepStart;
  o.user_agent = std::nullopt;
  return o;
}

std::unique_ptr<net::Client> make_put_client() {
  try {
    return std::make_unique<net::Client>(put_client_options());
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
  put_client_ = make_put_client();
  // A stored destination is taken as it is; it is normalised only when it is next chosen.
  state_.dest_dir = settings.dest_dir.value_or("");
  part_permits_ = std::make_shared<rt::Semaphore>(8);
  queue_path_ = config_dir / "pc-queue.json";
}

std::shared_ptr<Uploader> Uploader::create(std::shared_ptr<api::ApiClient> api,
                                           const std::filesystem::path& config_dir, UploaderConfig config) {
  auto self = std::make_shared<Uploader>(std::move(api), config_dir, std::move(config));
  self->load_queue();
  return self;
}

void Uploader::set_bucket(std::string bucket) {
  std::lock_guard g(mutex_);
  state_.bucket = std::move(bucket);
}

void Uploader::set_dest(std::string_view dest) {
  while (!dest.empty() && dest.front() == '/') dest.remove_prefix(1);
  while (!dest.empty() && dest.back() == '/') dest.remove_suffix(1);
  // A destination given on the command line arrives as raw bytes; the stored text must be UTF-8.
  std::string normalised = utf8::lossy(dest);
  if (!normalised.empty()) normalised += '/';
  {
    std::lock_guard g(mutex_);
    state_.dest_dir = normalised;
  }
  update_settings(settings_path_, SettingsField::DestDir, std::move(normalised));
}

std::string Uploader::dest_dir() const {
  std::lock_guard g(mutex_);
  return state_.dest_dir;
}

std::optional<Item> Uploader::get_item(std::string_view id) const {
  std::lock_guard g(mutex_);
  for (const auto& it : state_.items)
    if (it.id == id) return it;
  return std::nullopt;
}

void Uploader::set_progress(std::string_view id, std::uint64_t part_size) {
  std::lock_guard g(mutex_);
  std::uint64_t in_flight = 0;
  // The map is ordered by (id, part), so one item's entries are contiguous.
  for (auto p = state_.part_progress.lower_bound({std::string(id), 0});
       p != state_.part_progress.end() && p->first.first == id; ++p)
    in_flight += p->second;
  for (auto& it : state_.items) {
    if (it.id != id) continue;
    it.loaded = std::min(it.size, part_size * static_cast<std::uint64_t>(it.etags.size()) + in_flight);
    return;
  }
}

void Uploader::ensure_worker() {
  {
    std::lock_guard g(mutex_);
    if (state_.running) return;
    state_.running = true;
  }
  rt::asio::co_spawn(config_.executor, run_worker(shared_from_this()), rt::asio::detached);
}

}  // namespace mavrel::uploader
