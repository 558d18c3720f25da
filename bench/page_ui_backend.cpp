/*
 * Restores the engine side on a thread of its own, built on the executors of the runtime that
 * Parts owns, then hands the resulting state to the dispatcher held in `after_start`. The
 * destructor joins that thread before releasing anything, and it drops the engine, the client and
 * the runtime in that order. `uploader` is set only by the restore thread, so the methods that use
 * it belong after `wait_restored()`. `let_go()` drops the shared owners, and `gone()` watches the
 * weak copy until every owner has let go.
 */
#include "page_ui_backend.h"

#include "app/app_state.h"
#include "app/wiring.h"
#include "rt/runtime.h"
#include "uploader/uploader.h"

#include <chrono>
#include <optional>
#include <thread>

namespace mavrel::bench {

struct PageUiBackend::Parts {
  std::unique_ptr<rt::Runtime> runtime = std::make_unique<rt::Runtime>(4, 4);
  // Keeps the back end while the page's commands are given to it; let go with it.
  std::optional<app::CommandsAfterStart> after_start{std::in_place};
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<uploader::Uploader> uploader;
  // A weak copy that keeps nothing alive, so `gone()` turns true only once no owner holds the
  // engine any longer.
  std::weak_ptr<uploader::Uploader> kept;
  std::thread restore;
};

PageUiBackend::PageUiBackend(const std::string& base_url, const std::filesystem::path& config_dir,
                             const std::string& cookie)
    : parts_(std::make_unique<Parts>()) {
  // The lambda captures a raw pointer to Parts, which stays valid because the destructor joins
  // this thread first.
  parts_->restore = std::thread([p = parts_.get(), base_url, config_dir, cookie] {
    using namespace std::chrono_literals;
    uploader::UploaderConfig config;
    config.executor = p->runtime->executor();
    config.blocking_executor = p->runtime->blocking_executor();
    config.retry_base = 5ms;
    config.texts_at_restore = true;  // as the program's window does
    auto backend = app::make_backend(base_url, config_dir, *p->runtime, config, cookie);
    p->api = std::move(backend.api);
    p->uploader = std::move(backend.uploader);
    p->kept = p->uploader;
    app::AppState state{p->api, p->uploader, p->runtime.get()};
    app::keep_state_answer(state);  // as the program's window does
    p->after_start->start(state);
  });
}

PageUiBackend::~PageUiBackend() {
  wait_restored();
  parts_->uploader.reset();
  parts_->api.reset();
  // The runtime goes last, after the engine and the client that run on its executors.
  parts_->runtime.reset();
}

app::PageCommands PageUiBackend::page_commands() const { return parts_->after_start->handler(); }

void PageUiBackend::wait_restored() {
  if (parts_->restore.joinable()) parts_->restore.join();
}

void PageUiBackend::resume_paused() { parts_->uploader->resume_paused(); }

void PageUiBackend::cancel_all() { parts_->uploader->cancel_all(); }

bool PageUiBackend::running() const { return parts_->uploader->snapshot().running; }

std::uint64_t PageUiBackend::items_done() const {
  std::uint64_t done = 0;
  // Each Done item adds the bool as 1, so three Done items of five give 3.
  for (const auto& i : parts_->uploader->snapshot().items) done += i.status == uploader::ItemStatus::Done;
  return done;
}

void PageUiBackend::let_go() {
  parts_->after_start.reset();
  parts_->uploader.reset();
  parts_->api.reset();
}

bool PageUiBackend::gone() const { return parts_->kept.expired(); }

}  // namespace mavrel::bench
