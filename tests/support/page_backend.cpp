/*
 * Builds the real back end as start-up does and gives the window tests a narrow handle on it. The
 * constructor hands app::make_backend a run time and an engine configuration, then keeps the
 * resulting service client and engine in an app::AppState that the page's commands read. Weak
 * copies of both are kept beside it, so a test can tell when every owner, the worker's task
 * included, has let them go. The engine and client calls below forward through the state, so they
 * are valid only until let_go().
 */
#include "support/page_backend.h"

#include "api/api_client.h"
#include "app/app_state.h"
#include "app/arg_reader.h"
#include "app/wiring.h"
#include "rt/runtime.h"
#include "uploader/uploader.h"

#include <chrono>

namespace mavrel::testing {

struct PageBackend::Parts {
  // Declared first so it is destroyed last: the state below holds a pointer to it, and its tasks
  // may still use the engine while the state goes away.
  rt::Runtime runtime;
  app::AppState state;
  std::weak_ptr<api::ApiClient> api;
  std::weak_ptr<uploader::Uploader> uploader;

  Parts(unsigned workers, unsigned blocking) : runtime(workers, blocking) {}
};

PageBackend::PageBackend(const std::string& base_url, const std::filesystem::path& config_dir, Options options)
    : parts_(std::make_unique<Parts>(options.workers, options.blocking)) {
  using namespace std::chrono_literals;
  auto& runtime = parts_->runtime;
  uploader::UploaderConfig config;  // its executors are the run time's (make_backend)
  // Only the retry wait is changed; every other field keeps the engine's defaults.
  if (options.quick_retries) config.retry_base = 5ms;
  // With store_session the session file is written to hold the cookie, or to hold no session when
  // the cookie is empty; without it, whatever the folder already has stays.
  auto backend = options.store_session
                     ? app::make_backend(base_url, config_dir, runtime, config, std::move(options.cookie))
                     : app::make_backend(base_url, config_dir, runtime, config);
  // Taken before the moves below empty backend's pointers.
  parts_->api = backend.api;
  parts_->uploader = backend.uploader;
  // The state now holds the only shared owners held here; let_go() drops them.
  parts_->state = app::AppState{std::move(backend.api), std::move(backend.uploader), &runtime};
}

PageBackend::~PageBackend() = default;

app::PageCommands PageBackend::page_commands() const { return app::page_commands(parts_->state); }

void PageBackend::dispatch(const std::string& name, const std::string& args,
                           std::function<void(Result<std::string, std::string>)> respond) {
  // Read as the page's handler reads a call's arguments (app::page_commands).
  app::dispatch_command(parts_->state, name, *app::parse_args(args), std::move(respond));
}

PageBackend::Snapshot PageBackend::snapshot() const {
  auto s = parts_->state.uploader->snapshot();
  return {std::move(s.items), s.running, std::move(s.dest_dir)};
}

PageBackend::Snapshot PageBackend::status() const {
  auto s = parts_->state.uploader->status();
  // status() fills no items, so the snapshot's list stays empty.
  return {{}, s.running, std::move(s.dest_dir)};
}

std::optional<uploader::Item> PageBackend::get_item(std::string_view id) const {
  return parts_->state.uploader->get_item(id);
}

std::string PageBackend::dest_dir() const { return parts_->state.uploader->dest_dir(); }

void PageBackend::set_dest(std::string_view dest) { parts_->state.uploader->set_dest(dest); }

std::string PageBackend::report_text() const { return parts_->state.uploader->report_text(); }

void PageBackend::resume_paused() { parts_->state.uploader->resume_paused(); }

void PageBackend::cancel_all() { parts_->state.uploader->cancel_all(); }

void PageBackend::clear_finished() { parts_->state.uploader->clear_finished(); }

bool PageBackend::has_session() const { return parts_->state.api->has_session(); }

// After this, the forwarding methods above would dereference null pointers; only gone() and the
// destructor remain usable.
void PageBackend::let_go() {
  parts_->state.uploader.reset();
  parts_->state.api.reset();
}

// True only when both have expired, for example once the worker's task has dropped its reference
// to the engine.
bool PageBackend::gone() const { return parts_->api.expired() && parts_->uploader.expired(); }

std::filesystem::path kept_queue_file(const std::filesystem::path& config_dir, std::string_view email) {
  return uploader::kept_queue_path(config_dir, email);
}

void store_session(const std::string& base_url, const std::filesystem::path& config_dir, const std::string& cookie) {
  // A client is created just to write the cookie into the folder's session file, then dropped.
  api::ApiClient::create(base_url, config_dir)->set_cookie(cookie);
}

}  // namespace mavrel::testing
