#pragma once
// Cancellation tokens: shared handles that all see one fired state. Firing any handle fires them all;
// a handle can be tested, awaited, and raced against an operation.
//
// The waiters, the timer and the races are built in cancel.cpp: this header names no Asio timer,
// strand or parallel group.
#include "rt/runtime.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace mavrel::rt {

class CancellationToken {
 public:
  CancellationToken();

  // Fires the token: every waiter wakes. Firing again does nothing.
  void cancel() const;
  bool is_cancelled() const;

  // Completes when the token fires (at once when it has fired already). Supports per-operation
  // cancellation, so it can lose a race without leaving a waiter behind.
  Task<void> cancelled() const;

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

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Sleeps for the given time on the current executor. Supports per-operation cancellation.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {

// How a race of two tasks ended: which ended first (0 or 1) and each one's exception.
struct RaceEnd {
  int first = 0;
  std::exception_ptr a, b;
};

// Runs both tasks at once; the first to end decides and the other is cancelled and awaited.
//
// A race runs on a strand of its own, launched from that strand, with both operations on it.
// Asio's parallel group cancels the loser through its cancellation slot, which is not safe while
// the loser runs on another thread of a multi-threaded pool: the signal can be lost and the race
// never ends. The awaiting task is resumed on its own executor, and a cancellation of the awaiting
// task reaches the strand through co_spawn, which dispatches it there.
Task<RaceEnd> race(Task<void> a, Task<void> b);

}  // namespace detail

// Runs two tasks at once; the first to end decides and the other is cancelled and awaited.
// index 0 or 1 says which ended first. An exception of the winner is rethrown.
template <class A, class B>
Task<std::variant<A, B>> first_of(Task<A> a, Task<B> b) {
  std::optional<A> ra;
  std::optional<B> rb;
  const auto end = co_await detail::race(detail::keep_result(std::move(a), ra), detail::keep_result(std::move(b), rb));
  if (end.first == 0) {
    if (end.a) std::rethrow_exception(end.a);
    co_return std::variant<A, B>(std::in_place_index<0>, std::move(*ra));
  }
  if (end.b) std::rethrow_exception(end.b);
  co_return std::variant<A, B>(std::in_place_index<1>, std::move(*rb));
}

// Runs an operation with no result raced against the token: true when it ran to its end, false
// when the token fired first (the operation is then cancelled at once). A token fired before the
// start gives false at once, and the operation never starts. An exception of the operation, when
// it ends first, is rethrown.
Task<bool> until_cancelled(CancellationToken token, Task<void> op);

// The same for an operation with a result: its result, or nothing when the token fired first.
template <class T>
Task<std::optional<T>> until_cancelled(CancellationToken token, Task<T> op) {
  std::optional<T> r;
  if (!co_await until_cancelled(std::move(token), detail::keep_result(std::move(op), r))) co_return std::nullopt;
  co_return r;
}

}  // namespace mavrel::rt
