#pragma once
// The run time's pool for blocking work (file reads, folder walks, saves and their timers). Its
// threads start as work needs them, up to a maximum: one when the pool is made (it waits on the
// pool's timers and takes the first job), then one more each time a job arrives while every thread
// started has a job of its own, so that one thread stays free for the next job or a timer, as a
// pool of the maximum's threads would have it, until the maximum is reached. A thread once started
// stays until the pool stops, waiting for work.
#include "rt/runtime.h"

#include <cstddef>
#include <memory>

namespace mavrel::rt::detail {

class BlockingPool {
 public:
  // Throws std::system_error when its first thread cannot start.
  BlockingPool(std::size_t max_threads, const char* role);
  ~BlockingPool();  // stops
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  Executor executor();
  // Unfinished jobs are left to drop() or the pool's end, which destroy them.
  void stop();
  // Once stopped: destroys the unfinished jobs, the pool itself staying.
  void drop();

  class Core;  // blocking_pool.cpp's

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace mavrel::rt::detail
