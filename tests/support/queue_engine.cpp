/*
 * An upload engine with no transfers, for queue tests. make_at gives each engine an io_context
 * that never runs as its executor and the real pool for blocking saves. It also collects the
 * engine's messages under a mutex.
 */
#include "support/queue_engine.h"

#include <utility>

namespace mavrel::testing {

QueueEngine::QueueEngine(const std::string& prefix, const std::filesystem::path& config)
    : dir(prefix), config_dir(config.empty() ? dir.path() : dir / config) {
  up = make();
}

// Drops the engine before told_m_ and told_, which are declared after it and would otherwise be
// destroyed first.
QueueEngine::~QueueEngine() { up.reset(); }

std::shared_ptr<uploader::Uploader> QueueEngine::make_at(const std::filesystem::path& folder) {
  uploader::UploaderConfig c;
  c.executor = never_run.get_executor();
  c.blocking_executor = pool.blocking_executor();
  c.texts_at_restore = texts_at_restore;
  // Messages may come from pool threads, hence the lock.
  c.tell = [this](const std::string& line) {
    std::lock_guard g(told_m_);
    told_.push_back(line);
  };
  return uploader::Uploader::create(nullptr, folder, std::move(c));
}

std::vector<std::string> QueueEngine::told_lines() {
  std::lock_guard g(told_m_);
  return told_;
}

std::string QueueEngine::saved() {
  pool.block_on(up->save_queue_durably());
  return read_file(queue_file());
}

}  // namespace mavrel::testing
