#pragma once
// The asynchronous run time: a multi-threaded executor for tasks (C++20 coroutines over Boost.Asio)
// and a separate pool for blocking work such as file reads and folder walks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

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

// Hands the function to the executor's context to run later, never inside this call. Unlike
// asio::post, which always marks the work as a fork, the work keeps the executor's own
// properties.
template <class E, class F>
void post_keeping(const E& ex, F&& f) {
  asio::require(ex, asio::execution::blocking.never).execute(std::forward<F>(f));
}

namespace detail {

// What a blocking job hands back: its result, or its exception.
template <class R>
struct JobOutcome {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::exception_ptr failure;
  std::optional<Value> value;
};

template <class R>
Task<R> unwrap_job(Task<JobOutcome<R>> job) {
  JobOutcome<R> o = co_await std::move(job);
  if (o.failure) std::rethrow_exception(o.failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*o.value);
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
  using Outcome = detail::JobOutcome<R>;
  auto job = asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [](auto handler, Executor pool, F f) {
        auto home = asio::get_associated_executor(handler);
        auto work = asio::prefer(home, asio::execution::outstanding_work.tracked);
        asio::post(pool, [h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
          Outcome o;
          {
            F job = std::move(f);
            try {
              if constexpr (std::is_void_v<R>) {
                job();
                o.value.emplace();
              } else {
                o.value.emplace(job());
              }
            } catch (...) {
              o.failure = std::current_exception();
            }
          }
          // The awaiting task's executor takes it from here (this thread is none of its own).
          auto ex = work;
          post_keeping(ex, [h = std::move(h), o = std::move(o), work = std::move(work)]() mutable {
            std::move(h)(std::move(o));
          });
        });
      },
      asio::use_awaitable, std::move(pool), std::move(f));
  return detail::unwrap_job<R>(std::move(job));
}

}  // namespace mavrel::rt
