/*
 * Wires the fake service to the fake store through hooks and writes reproducible test files. It
 * also manages UploadEnv, whose run time, service client and Uploader are built by start() and
 * taken down by stop(). The constructor signs the user in once and keeps the cookie, so every
 * restart reuses the same session. Tests add files, then wait on store events or until the worker
 * is idle. describe() dumps the queue, the store's requests and the service's requests for failure
 * messages.
 */
#include "support/upload_env.h"

#include "api/api_client.h"
#include "app/wiring.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace mavrel::testing {

using namespace std::chrono_literals;

void fill_block(std::vector<char>& block, std::uint64_t block_index, std::uint32_t seed) {
  // Multiplication binds tighter than XOR, so the start state comes from index+1 (never zero for
  // block 0) with the seed in the high 32 bits. Each (index, seed) pair always yields the same
  // bytes, so a check can regenerate the expected content.
  std::uint64_t x = (block_index + 1) * 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(seed) << 32);
  // Each xorshift round fills the next 8 bytes with the state in host byte order.
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(block.data() + i, &x, 8);
  }
  // When the block size is not a multiple of 8, the leftover tail bytes are filled from the last
  // state.
  for (std::size_t i = block.size() & ~std::size_t{7}; i < block.size(); ++i) block[i] = static_cast<char>(x >> (i % 8));
}

StoreHooks store_hooks(FakeStore& store) {
  StoreHooks hooks;
  hooks.object_size = [&store](const std::string& key) { return store.size_of(key); };
  hooks.create_multipart = [&store](const std::string& key) { return store.create_multipart(key); };
  hooks.complete_multipart = [&store](const CompletedUpload& c) {
    std::vector<CompletePart> parts;
    for (const auto& [n, etag] : c.parts) parts.push_back({n, etag});
    // The hook reports success exactly when the store's result holds no value.
    return !store.complete_multipart(c.key, c.upload_id, parts).has_value();
  };
  hooks.abort_multipart = [&store](const std::string& key, const std::string& id) { store.abort_multipart(key, id); };
  // An empty upload id asks for a single-object URL; otherwise it asks for the URL of one part.
  // The last flag is ignored.
  hooks.presign = [&store](const std::string& key, const std::string& id, std::uint32_t part, bool) {
    return id.empty() ? store.object_url(key) : store.part_url(key, id, part);
  };
  return hooks;
}

std::string wire_service(FakeService& service, FakeStore& store) {
  FakeAccount account;
  account.email = "ana@acme.example";
  account.password = "secreto";
  account.user.email = account.email;
  account.user.name = "Ana";
  account.user.company = api::Company{"acme", "Acme Producciones"};
  account.user.bucket = "";
  service.add_account(account);
  service.add_folder("acme/Rodaje/");
  service.set_store(store.base_url());

  service.set_store_hooks(store_hooks(store));
  return service.open_session(account.email);
}

// config_dir can use `dir` because `dir` is declared before it in the class and is therefore built
// first.
UploadEnv::UploadEnv(UploadEnvOptions options) : config_dir(dir / "config"), options_(options) {
  store.set_sink(options.sink);
  // The session must exist before start(), because make_backend receives the cookie.
  cookie_ = wire_service(service, store);
  start();
}

UploadEnv::~UploadEnv() {
  store.release_holds(true);
  stop();
}

std::filesystem::path UploadEnv::make_file(const std::string& name, std::uint64_t size, std::uint32_t seed) {
  const auto path = dir / "files" / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  // For example, 2.5 MiB takes blocks 0, 1 and 2, and the last one writes only its first half MiB;
  // a size of 0 leaves an empty file.
  for (std::uint64_t off = 0, index = 0; off < size; off += block.size(), ++index) {
    fill_block(block, index, seed);
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - off)));
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

std::filesystem::path UploadEnv::make_sparse(const std::string& name, std::uint64_t size) {
  const auto path = dir / "files" / name;
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  std::filesystem::resize_file(path, size);
  return path;
}

void rewrite_start(const std::filesystem::path& file) {
  using namespace std::chrono_literals;
  const auto when = std::filesystem::last_write_time(file);
  {
    // Opening for both reading and writing keeps the rest of the file; the 7 bytes of "changed"
    // overwrite the start and the size stays the same.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.write("changed", 7);
  }
  std::filesystem::last_write_time(file, when + 2s);
}

void UploadEnv::start() {
  // Each start builds a fresh run time. config_ survives restarts, but its executors and
  // retry_base are set again and `configure` runs again.
  runtime_ = std::make_unique<rt::Runtime>(options_.workers, options_.blocking, options_.lanes);
  config_.executor = runtime_->executor();
  config_.blocking_executor = runtime_->blocking_executor();
  config_.retry_base = options_.retry_base;
  if (options_.configure) options_.configure(config_);
  auto backend = app::make_backend(options_.service_url.empty() ? service.base_url() : options_.service_url,
                                   config_dir, *runtime_, config_, cookie_);
  api_ = std::move(backend.api);
  uploader_ = std::move(backend.uploader);
}

void UploadEnv::stop() {
  // Calling stop() again, or the destructor after a stop(), finds no run time and returns.
  if (!runtime_) return;
  // Let every transfer finish first: an operation still in flight inside an HTTP client would be
  // completed on the run time while it is being taken down.
  store.release_holds(true);
  wait_idle();
  // The worker still says api/upload/done after it has cleared its running flag, and its task
  // holds the Uploader (and through it the service client) until then: wait for the last holder.
  std::weak_ptr<uploader::Uploader> up = uploader_;
  std::weak_ptr<api::ApiClient> api = api_;
  uploader_.reset();
  api_.reset();
  // The result of wait is ignored: once its timeout runs out, the run time is taken down anyway.
  wait([&] { return up.expired() && api.expired(); });
  runtime_.reset();
}

std::vector<std::string> UploadEnv::add(const std::vector<std::filesystem::path>& files) {
  uploader_->set_dest(kDest);
  // New items are taken to be appended after the existing ones, so the returned ids are those past
  // the old count.
  const auto before = uploader_->snapshot().items.size();
  uploader_->add_paths(files);
  std::vector<std::string> ids;
  const auto items = uploader_->snapshot().items;
  for (std::size_t i = before; i < items.size(); ++i) ids.push_back(items[i].id);
  return ids;
}

uploader::Item UploadEnv::item(const std::string& id) {
  auto i = uploader_->get_item(id);
  // An unknown id throws instead of returning an empty item.
  if (!i) throw std::runtime_error("no item " + id);
  return *i;
}

std::string UploadEnv::describe() {
  std::string out = "items:\n";
  const auto snap = uploader_->snapshot();
  for (const auto& i : snap.items) {
    out += "  " + i.name + " " + std::string(uploader::status_name(i.status)) + " loaded=" + std::to_string(i.loaded) +
           " etags=" + std::to_string(i.etags.size()) + " error=" + i.error.value_or("-") + "\n";
  }
  out += "running=" + std::to_string(snap.running) + "\nstore:\n";
  for (const auto& r : store.requests()) {
    out += "  #" + std::to_string(r.seq) + ".." + std::to_string(r.end_seq) + " " + r.method + " " + r.key +
           " part=" + std::to_string(r.part_number()) + " fault=" + r.fault + " body=" + std::to_string(r.body_size) +
           (r.body_complete ? " whole" : " cut") + " status=" + std::to_string(r.status) + "\n";
  }
  out += "held=" + std::to_string(store.held()) + " faults left=" + std::to_string(store.pending_faults()) + "\nservice:\n";
  for (const auto& r : service.requests()) out += "  " + r.method + " " + r.path + "\n";
  return out;
}

bool UploadEnv::wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  // Delegating to the store means the predicate is rechecked whenever the store records an event.
  return store.wait_until(pred, timeout);
}

bool UploadEnv::wait_idle(std::chrono::milliseconds timeout) {
  return wait(
      [&] {
        const auto s = uploader_->snapshot();
        // Finished or failed items count as idle; only a running worker, or an item still queued
        // or running, keeps the wait going.
        if (s.running) return false;
        for (const auto& i : s.items)
          if (i.status == uploader::ItemStatus::Queued || i.status == uploader::ItemStatus::Running) return false;
        return true;
      },
      timeout);
}

}  // namespace mavrel::testing
