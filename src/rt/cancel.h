#pragma once
// Cancellation tokens: shared handles that all see one fired state. Firing any handle fires them all;
// a handle can be tested, awaited, and raced against an operation.
#include "rt/runtime.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace mavrel::rt {

class CancellationToken {
 public:
  CancellationToken() : s_(std::make_shared<State>()) {}

  // Fires the token: every waiter wakes. Firing again does nothing.
  void cancel() const;
  bool is_cancelled() const { return s_->fired.load(std::memory_order_acquire); }

  // Completes when the token fires (at once when it has fired already). Supports per-operation
  // cancellation, so it can lose a race without leaving a waiter behind.
  Task<void> cancelled() const;

  template <class Token>
  auto async_wait(Token&& token) const {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [s = s_](auto handler) { start_wait(s, std::move(handler)); }, token);
  }

  bool same_as(const CancellationToken& o) const { return s_ == o.s_; }

  // A call made when the token fires, for as long as its subscription is kept.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) {}
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        drop();
        s_ = std::move(o.s_);
        id_ = o.id_;
      }
      return *this;
    }
    ~Subscription() { drop(); }

   private:
    friend class CancellationToken;
    Subscription(std::weak_ptr<void> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
    void drop();
    std::weak_ptr<void> s_;
    std::uint64_t id_ = 0;
  };

  // Calls `f` once when the token fires: inside cancel(), on the thread that fires it, or at once
  // on this thread when it has fired already. Dropping the subscription first stops the call; one
  // that has begun may still be running then, so `f` owns what it touches. `f` must be quick and
  // must not take a lock that the firing thread may hold (cancel() is called under the
  // Uploader's mutex): it only passes the news on.
  [[nodiscard]] Subscription on_cancel(std::function<void()> f) const;

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  struct State {
    std::atomic<bool> fired{false};
    std::mutex m;
    std::list<std::unique_ptr<Waiter>> waiters;
    // Subscriptions by number: a dropped one is found by its number, never by an address that a
    // later one may reuse.
    std::uint64_t next_call = 1;
    std::map<std::uint64_t, std::function<void()>> calls;
  };

  template <class Handler>
  struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
    void complete(boost::system::error_code ec) override {
      const auto ex = work.get_executor();
      post_keeping(ex, [h = std::move(handler), ec, w = std::move(work)]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  };

  template <class Handler>
  static void start_wait(const std::shared_ptr<State>& s, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(s->m);
    if (s->fired.load(std::memory_order_relaxed)) {
      lk.unlock();
      WaiterImpl<Handler>(std::move(handler)).complete({});
      return;
    }
    s->waiters.push_back(std::make_unique<WaiterImpl<Handler>>(std::move(handler)));
    auto it = std::prev(s->waiters.end());
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(s), it, done = false](asio::cancellation_type) mutable {
        auto st = weak.lock();
        if (!st || done) return;
        std::unique_ptr<Waiter> w;
        {
          std::lock_guard g(st->m);
          if (st->fired.load(std::memory_order_relaxed)) return;  // cancel() owns the waiters now
          w = std::move(*it);
          st->waiters.erase(it);
          done = true;
        }
        w->complete(asio::error::operation_aborted);
      });
    }
  }

  std::shared_ptr<State> s_;
};

inline Task<void> CancellationToken::cancelled() const { co_await async_wait(asio::use_awaitable); }

inline void CancellationToken::cancel() const {
  std::list<std::unique_ptr<Waiter>> ws;
  std::map<std::uint64_t, std::function<void()>> calls;
  {
    std::lock_guard g(s_->m);
    if (s_->fired.exchange(true, std::memory_order_acq_rel)) return;
    ws.swap(s_->waiters);
    calls.swap(s_->calls);
  }
  for (auto& [id, f] : calls) f();
  for (auto& w : ws) w->complete({});
}

inline CancellationToken::Subscription CancellationToken::on_cancel(std::function<void()> f) const {
  {
    std::lock_guard g(s_->m);
    if (!s_->fired.load(std::memory_order_relaxed)) {
      const std::uint64_t id = s_->next_call++;
      s_->calls.emplace(id, std::move(f));
      return Subscription(s_, id);
    }
  }
  f();
  return Subscription();
}

inline void CancellationToken::Subscription::drop() {
  auto s = std::static_pointer_cast<State>(std::exchange(s_, {}).lock());
  if (!s) return;
  std::function<void()> gone;
  std::lock_guard g(s->m);
  if (auto it = s->calls.find(id_); it != s->calls.end()) {
    gone = std::move(it->second);  // destroyed after the lock is let go
    s->calls.erase(it);
  }
}

// Sleeps for the given time on the current executor. Supports per-operation cancellation.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

namespace detail {

// A race runs on a strand of its own, launched from that strand, with both operations on it.
// Asio's parallel group cancels the loser through its cancellation slot, which is not safe while
// the loser runs on another thread of a multi-threaded pool: the signal can be lost and the race
// never ends. The awaiting task is resumed on its own executor, and a cancellation of the awaiting
// task reaches the strand through co_spawn, which dispatches it there.
template <class A, class B>
Task<std::variant<A, B>> first_of_here(Task<A> a, Task<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, ra, eb, rb] = co_await asio::experimental::make_parallel_group(
                                     asio::co_spawn(ex, std::move(a), asio::deferred),
                                     asio::co_spawn(ex, std::move(b), asio::deferred))
                                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (ea) std::rethrow_exception(ea);
    co_return std::variant<A, B>(std::in_place_index<0>, std::move(ra));
  }
  if (eb) std::rethrow_exception(eb);
  co_return std::variant<A, B>(std::in_place_index<1>, std::move(rb));
}

template <class T>
Task<std::optional<T>> until_cancelled_here(CancellationToken token, Task<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, r1, e2] = co_await asio::experimental::make_parallel_group(
                                 asio::co_spawn(ex, std::move(op), asio::deferred),
                                 asio::co_spawn(ex, token.cancelled(), asio::deferred))
                                 .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e2;
  if (order[0] == 0) {
    if (e1) std::rethrow_exception(e1);
    co_return std::optional<T>(std::move(r1));
  }
  co_return std::nullopt;
}

inline Task<bool> until_cancelled_void_here(CancellationToken token, Task<void> op) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, e2] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, std::move(op), asio::deferred),
                             asio::co_spawn(ex, token.cancelled(), asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e2;
  if (order[0] == 0) {
    if (e1) std::rethrow_exception(e1);
    co_return true;
  }
  co_return false;
}

}  // namespace detail

// Runs two tasks at once; the first to end decides and the other is cancelled and awaited.
// index 0 or 1 says which ended first. An exception of the winner is rethrown.
template <class A, class B>
Task<std::variant<A, B>> first_of(Task<A> a, Task<B> b) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = detail::first_of_here(std::move(a), std::move(b));
  auto run = asio::co_spawn(strand, std::move(race), asio::use_awaitable);
  co_return co_await std::move(run);
}

// Runs the operation raced against the token: its result, or nothing when the token fired first
// (the operation is then cancelled at once). A token fired before the start gives nothing at once.
template <class T>
Task<std::optional<T>> until_cancelled(CancellationToken token, Task<T> op) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = detail::until_cancelled_here(std::move(token), std::move(op));
  auto run = asio::co_spawn(strand, std::move(race), asio::use_awaitable);
  co_return co_await std::move(run);
}

// The same for an operation with no result: true when it ran to its end, false when cancelled.
inline Task<bool> until_cancelled(CancellationToken token, Task<void> op) {
  if (token.is_cancelled()) co_return false;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = detail::until_cancelled_void_here(std::move(token), std::move(op));
  auto run = asio::co_spawn(strand, std::move(race), asio::use_awaitable);
  co_return co_await std::move(run);
}

}  // namespace mavrel::rt
