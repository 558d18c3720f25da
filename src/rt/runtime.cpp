#include "rt/runtime.h"

#include "rt/blocking_pool.h"
#include "rt/context.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace mavrel::rt {
namespace {

// One per logical processor: the parts' digests are computed in the tasks themselves. A mode that
// needs fewer (the command-line mode) says so.
std::size_t default_workers() { return std::max(1u, std::thread::hardware_concurrency()); }

// File reads of the parts in flight (at most eight at once), a folder walk and a save beside them.
constexpr std::size_t kDefaultBlocking = 10;

}  // namespace

// A pool of threads that run one io_context between them, each named by the pool's role and its
// number ("worker-0"), so that ps, top and a debugger tell them apart. A lane is a pool of one
// thread, numbered from `first`.
class Runtime::Pool {
 public:
  Pool(std::size_t threads, const char* role, std::size_t first = 0) : context_(threads), work_(context_.get_executor()) {
    threads_.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) threads_.push_back(detail::run_named(context_, role, first + i));
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Pool() { stop(); }

  Executor executor() { return context_.get_executor(); }

  // Unfinished handlers are left to drop() or the context's end, which destroy them.
  void stop() {
    context_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // Once stopped: destroys the unfinished handlers, the context itself staying (its destructor
  // does the same again, and finds nothing left).
  void drop() { context_.shutdown(); }

 private:
  detail::DroppableContext context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking, std::size_t lanes)
    : worker_count_(workers ? workers : default_workers()),
      workers_(std::make_unique<Pool>(worker_count_, "worker")),
      blocking_(std::make_unique<detail::BlockingPool>(blocking ? blocking : kDefaultBlocking, "blocking")),
      lane_count_(lanes) {}

Runtime::~Runtime() {
  stop();
  // A handler dropped here may hold the last reference to an object that lives on another context
  // (an HTTP client driven on a lane, held by a task of the workers): every context is still there
  // while any of them drops its handlers.
  blocking_->drop();
  workers_->drop();
  std::lock_guard g(lanes_m_);
  for (auto& lane : lanes_) lane->drop();
}

Executor Runtime::executor() { return workers_->executor(); }
Executor Runtime::blocking_executor() { return blocking_->executor(); }

std::vector<Executor> Runtime::lane_executors() {
  std::lock_guard g(lanes_m_);
  // Once stopped, no lane starts: nothing would stop it again.
  while (!stopped_ && lanes_.size() < lane_count_) lanes_.push_back(std::make_unique<Pool>(1, "lane", lanes_.size()));
  std::vector<Executor> v;
  v.reserve(lanes_.size());
  for (auto& lane : lanes_) v.push_back(lane->executor());
  return v;
}

void Runtime::stop() {
  workers_->stop();
  blocking_->stop();
  std::lock_guard g(lanes_m_);
  stopped_ = true;
  for (auto& lane : lanes_) lane->stop();
}

namespace detail {

void spawn_detached(const Executor& ex, Task<void> task) { asio::co_spawn(ex, std::move(task), asio::detached); }

void block_on_void(const Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

Task<void> run_on_void(Executor ex, Task<void> task) {
  co_await asio::co_spawn(std::move(ex), std::move(task), asio::use_awaitable);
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
