#pragma once
// An upload engine that keeps a queue and uploads nothing, over a temporary folder: no service
// client; its saves run on a real pool for blocking work; its worker starts go to an executor that
// never runs, so a test sees each start (as a reference held by the pending task) without any
// transfer. What it tells the user is kept for the test to read.
#include "rt/runtime.h"
#include "support/temp_dir.h"
#include "uploader/uploader.h"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mavrel::testing {

struct QueueEngine {
  // The engine keeps its files in `config` inside the temporary folder (empty: in the folder itself).
  explicit QueueEngine(const std::string& prefix = "mavrel-test", const std::filesystem::path& config = {});
  ~QueueEngine();
  QueueEngine(const QueueEngine&) = delete;
  QueueEngine& operator=(const QueueEngine&) = delete;

  TempDir dir;
  std::filesystem::path config_dir;
  rt::Runtime pool{1, 2};
  rt::asio::io_context never_run;
  std::shared_ptr<uploader::Uploader> up;
  // Engines made from now on make the restored items' texts at start, as the window's does.
  bool texts_at_restore = false;

  // Another engine over the same configuration folder, as a restart builds it.
  std::shared_ptr<uploader::Uploader> make() { return make_at(config_dir); }
  std::shared_ptr<uploader::Uploader> make_at(const std::filesystem::path& folder);

  // What the engines told the user so far.
  std::vector<std::string> told_lines();
  // Waits until the saves asked for so far have ended; whether the last one was written.
  bool flush() { return pool.block_on(up->save_queue_durably()); }
  // The queue file once the saves asked for so far have ended.
  std::string saved();
  // Waits until the settings file holds the destination.
  void settle_settings() { pool.block_on(up->settings_written()); }
  // Worker tasks started (none of them ever runs).
  std::size_t workers_started() const { return up->run_state().workers; }
  std::vector<uploader::Item> items() const { return up->snapshot().items; }

  std::filesystem::path queue_file() const { return config_dir / "pc-queue.json"; }
  std::filesystem::path settings_file() const { return config_dir / "pc-settings.json"; }

 private:
  std::mutex told_m_;
  std::vector<std::string> told_;
};

}  // namespace mavrel::testing
