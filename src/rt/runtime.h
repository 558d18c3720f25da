#pragma once
// The asynchronous run time: a multi-threaded executor for tasks (C++20 coroutines over Boost.Asio)
// and a separate pool for blocking work such as file reads and folder walks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace mavrel::rt {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

class Runtime {
 public:
  // workers == 0: one worker thread per logical processor. blocking == 0: a default size.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking = 0);
  ~Runtime();  // stops both pools and joins their threads; unfinished tasks are dropped
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return workers_.get_executor(); }
  Executor blocking_executor() { return blocking_.get_executor(); }
  std::size_t worker_count() const { return worker_count_; }

  // Starts a task that nobody waits for. An exception escaping it is dropped.
  template <class T>
  void spawn(Task<T> task) {
    asio::co_spawn(workers_, std::move(task), asio::detached);
  }

  // Blocks the calling thread, which must not be one of the run time's, until the task ends.
  // Its result is returned and its exception rethrown.
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(workers_, std::move(task), asio::use_future).get();
  }

  void stop();

 private:
  std::size_t worker_count_;
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

// Runs a blocking function on the given pool; the awaiting task resumes on its own executor
// with the function's result (or its exception). The function, and all it captured, is gone by then.
//
// Not a coroutine itself: g++ 12 destroys a coroutine's by-value parameter twice when a lambda
// inside the coroutine init-captures it by move, so the function is handed to co_spawn from plain
// code. co_spawn keeps its copy until after it has handed the result on, so the job is moved into
// the inner coroutine, whose frame ends before that.
template <class F>
auto run_blocking(Executor pool, F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return asio::co_spawn(
      std::move(pool),
      [f = std::move(f)]() mutable -> Task<R> {
        F job = std::move(f);
        co_return job();
      },
      asio::use_awaitable);
}

}  // namespace mavrel::rt
