#include "rt/runtime.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <thread>

namespace mavrel::rt {
namespace {
std::size_t default_workers() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

struct Runtime::Pools {
  Pools(std::size_t workers, std::size_t blocking) : workers(workers), blocking(blocking) {}
  asio::thread_pool workers;
  asio::thread_pool blocking;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : worker_count_(workers ? workers : default_workers()),
      pools_(std::make_unique<Pools>(worker_count_, blocking ? blocking : std::max<std::size_t>(8, 2 * worker_count_))) {}

Runtime::~Runtime() { stop(); }

Executor Runtime::executor() { return pools_->workers.get_executor(); }
Executor Runtime::blocking_executor() { return pools_->blocking.get_executor(); }

void Runtime::stop() {
  pools_->workers.stop();
  pools_->blocking.stop();
  pools_->workers.join();
  pools_->blocking.join();
}

namespace detail {

void spawn_detached(const Executor& ex, Task<void> task) { asio::co_spawn(ex, std::move(task), asio::detached); }

void block_on_void(const Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

Task<std::unique_ptr<BlockingJob>> run_job(Executor pool, std::unique_ptr<BlockingJob> job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::unique_ptr<BlockingJob>)>(
      [](auto handler, Executor pool, std::unique_ptr<BlockingJob> job) {
        auto home = asio::get_associated_executor(handler);
        auto work = asio::prefer(home, asio::execution::outstanding_work.tracked);
        asio::post(pool, [h = std::move(handler), job = std::move(job), work = std::move(work)]() mutable {
          job->run();
          // The awaiting task's executor takes it from here (this thread is none of its own).
          auto ex = work;
          post_keeping(ex, [h = std::move(h), job = std::move(job), work = std::move(work)]() mutable {
            std::move(h)(std::move(job));
          });
        });
      },
      asio::use_awaitable, std::move(pool), std::move(job));
}

}  // namespace detail
}  // namespace mavrel::rt
