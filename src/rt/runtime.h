#pragma once
// The asynchronous run time: a multi-threaded executor for tasks (C++20 coroutines over Boost.Asio)
// and a separate pool for blocking work such as file reads and folder walks, whose threads start as
// work needs them (rt/blocking_pool.h).
//
// Only Asio's awaitable (with its executor) is named here: the pools, the spawning and the hand-overs
// are built in runtime.cpp, so that the many files that include this one compile none of them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/require.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace mavrel::rt {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

namespace detail {

// Runs the task on the executor; nobody waits for it and an exception escaping it is dropped.
void spawn_detached(const Executor& ex, Task<void> task);
// Runs the task on the executor and blocks the calling thread until it ends; rethrows its exception.
void block_on_void(const Executor& ex, Task<void> task);
// Runs the task on the executor; the awaiting task resumes on its own executor once it has ended,
// with its exception.
Task<void> run_on_void(Executor ex, Task<void> task);

class BlockingPool;  // rt/blocking_pool.h

template <class T>
Task<void> keep_result(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

template <class T>
Task<void> drop_result(Task<T> task) {
  (void)co_await std::move(task);
}

}  // namespace detail

class Runtime {
 public:
  // workers == 0: one worker thread per logical processor. blocking: the most threads of the
  // blocking pool, started as work needs them (rt/blocking_pool.h); 0: enough for the reads of every
  // part in flight, a folder walk and a save. lanes: threads that each run a context of their own,
  // for work that keeps to one thread from its start to its end (0: none), started when they are
  // first asked for (lane_executors).
  explicit Runtime(std::size_t workers = 0, std::size_t blocking = 0, std::size_t lanes = 0);
  // Stops every pool and lane and joins their threads; unfinished tasks are dropped, every
  // context's handlers before any context goes, so that what they hold may still reach any of them.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();
  Executor blocking_executor();
  // One executor per lane, in order: what is handed to one runs on its lane's one thread, in the
  // order it was handed over. The first call starts the lanes (a run that needs none makes no
  // thread for them); it throws what starting a thread throws. None once the run time has stopped.
  std::vector<Executor> lane_executors();
  std::size_t worker_count() const { return worker_count_; }

  // Starts a task that nobody waits for. An exception escaping it is dropped.
  template <class T>
  void spawn(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      detail::spawn_detached(executor(), std::move(task));
    } else {
      detail::spawn_detached(executor(), detail::drop_result(std::move(task)));
    }
  }

  // Blocks the calling thread, which must not be one of the run time's, until the task ends.
  // Its result is returned and its exception rethrown.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      detail::block_on_void(executor(), std::move(task));
    } else {
      std::optional<T> out;
      detail::block_on_void(executor(), detail::keep_result(std::move(task), out));
      return std::move(*out);
    }
  }

  void stop();

 private:
  class Pool;
  std::size_t worker_count_;
  std::unique_ptr<Pool> workers_;
  std::unique_ptr<detail::BlockingPool> blocking_;
  std::mutex lanes_m_;
  std::size_t lane_count_;
  std::vector<std::unique_ptr<Pool>> lanes_;  // one thread each; under lanes_m_, made at the first ask
  bool stopped_ = false;                       // under lanes_m_
};

// Runs the task on another executor (a lane, say) and resumes the awaiting task on its own once it
// has ended, with its result or its exception: one hand-over each way.
template <class T>
Task<T> run_on(Executor ex, Task<T> task) {
  std::optional<T> out;
  co_await detail::run_on_void(std::move(ex), detail::keep_result(std::move(task), out));
  co_return std::move(*out);
}

// Hands the function to the executor's context to run later, never inside this call. Unlike
// asio::post, which always marks the work as a fork, the work keeps the executor's own
// properties.
template <class E, class F>
void post_keeping(const E& ex, F&& f) {
  asio::require(ex, asio::execution::blocking.never).execute(std::forward<F>(f));
}

namespace detail {

// A blocking job with its type erased: run() calls the function once, keeps its result or its
// exception, and destroys the function (and all it captured) before it returns.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
};

// Runs the job on the pool and hands it back, run, on the awaiting task's own executor: one
// hand-over each way.
Task<std::unique_ptr<BlockingJob>> run_job(Executor pool, std::unique_ptr<BlockingJob> job);

template <class F, class R>
class BlockingJobFor final : public BlockingJob {
 public:
  explicit BlockingJobFor(F f) : f_(std::in_place, std::move(f)) {}
  void run() noexcept override {
    F job = std::move(*f_);
    f_.reset();
    try {
      if constexpr (std::is_void_v<R>) {
        job();
      } else {
        value_.emplace(job());
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  R take() {
    if (failure_) std::rethrow_exception(failure_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  std::optional<F> f_;
  std::exception_ptr failure_;
  std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value_;
};

template <class F, class R>
Task<R> await_job(Task<std::unique_ptr<BlockingJob>> ran) {
  auto job = co_await std::move(ran);
  co_return static_cast<BlockingJobFor<F, R>&>(*job).take();
}

}  // namespace detail

// Runs a blocking function on the given pool; the awaiting task resumes on its own executor
// with the function's result (or its exception). The function, and all it captured, is gone by then.
// One hand-over each way and nothing more: no task of its own is started on the pool.
//
// Not a coroutine itself: g++ 12 destroys a coroutine's by-value parameter twice when a lambda
// inside the coroutine init-captures it by move, so the function is handed on from plain code.
template <class F>
auto run_blocking(Executor pool, F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_unique<detail::BlockingJobFor<F, R>>(std::move(f));
  return detail::await_job<F, R>(detail::run_job(std::move(pool), std::move(job)));
}

}  // namespace mavrel::rt
