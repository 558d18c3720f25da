#include "rt/blocking_pool.h"

#include "rt/context.h"

#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace mavrel::rt::detail {

// The io_context that the pool's threads run, and the count that tells when another is needed.
class BlockingPool::Core {
 public:
  Core(std::size_t max_threads, const char* role)
      : max_(std::max<std::size_t>(1, max_threads)), role_(role), context_(max_), work_(context_.get_executor()) {
    std::lock_guard g(m_);
    start_thread();  // throws when it cannot start: the pool is unusable without one
  }
  ~Core() { stop(); }

  asio::io_context& context() { return context_; }
  void drop() { context_.shutdown(); }

  // A job is handed to the pool: one more thread when no started one would be left free for it.
  void arrive() {
    std::lock_guard g(m_);
    ++pending_;
    if (stopped_ || threads_.size() >= max_ || threads_.size() > pending_) return;
    try {
      start_thread();
    } catch (const std::system_error&) {
      // The threads already started take the job in their turn.
    }
  }
  // A job handed to the pool has run.
  void leave() {
    std::lock_guard g(m_);
    --pending_;
  }

  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard g(m_);
      stopped_ = true;
      threads.swap(threads_);
    }
    context_.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

 private:
  // Under m_: the next thread, "blocking-0", "blocking-1"...
  void start_thread() { threads_.push_back(run_named(context_, role_, threads_.size())); }

  const std::size_t max_;
  const std::string role_;
  DroppableContext context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex m_;
  std::vector<std::thread> threads_;  // under m_
  std::size_t pending_ = 0;           // under m_: jobs handed over that have not run yet, or run now
  bool stopped_ = false;              // under m_
};

namespace {

// The pool's io_context executor, which counts each job it hands over (and so starts threads as
// they are needed). Its properties are the io_context executor's own.
template <class Inner>
class CountingExecutor {
 public:
  CountingExecutor(BlockingPool::Core* core, Inner inner) noexcept : core_(core), inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& f) const {
    core_->arrive();
    // Counted out once it has run (a job the pool's end destroys unrun counts no more).
    struct Counted {
      BlockingPool::Core* core;
      std::decay_t<F> f;
      void operator()() {
        struct Leave {
          BlockingPool::Core* core;
          ~Leave() { core->leave(); }
        } leave{core};
        std::move(f)();
      }
    };
    inner_.execute(Counted{core_, std::forward<F>(f)});
  }

  template <class P>
  auto query(const P& p) const noexcept -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> CountingExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {core_, asio::require(inner_, p)};
  }
  template <class P>
  auto prefer(const P& p) const
      -> CountingExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {core_, asio::prefer(inner_, p)};
  }

  friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept {
    return a.core_ == b.core_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const CountingExecutor& a, const CountingExecutor& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class CountingExecutor;
  BlockingPool::Core* core_;
  Inner inner_;
};

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, const char* role)
    : core_(std::make_unique<Core>(max_threads, role)) {}

BlockingPool::~BlockingPool() { stop(); }

Executor BlockingPool::executor() {
  return CountingExecutor<asio::io_context::executor_type>(core_.get(), core_->context().get_executor());
}

void BlockingPool::stop() { core_->stop(); }

void BlockingPool::drop() { core_->drop(); }

}  // namespace mavrel::rt::detail
