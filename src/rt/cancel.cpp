/*
 * Builds cancellation tokens on one shared state under a mutex: an atomic fired flag, a list of
 * pending awaiters and a map of numbered callbacks. cancel() sets the flag once under the lock and
 * takes both collections out, then runs the callbacks and wakes the awaiters after letting the
 * lock go. Awaiting a token goes through async_initiate, so an operation's cancellation slot can
 * pull its own waiter out of the list. Races put two coroutines in a parallel group on a new
 * strand, and until_cancelled is one such race against the token.
 */
#include "rt/cancel.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <list>
#include <map>
#include <mutex>

namespace mavrel::rt {

namespace {

// Hides the handler's type, so one list holds awaiters of any kind.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(boost::system::error_code ec) = 0;
};

template <class Handler>
struct WaiterImpl final : Waiter {
  // The work guard keeps the handler's executor from running out of work while the waiter waits in
  // the list.
  explicit WaiterImpl(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
  void complete(boost::system::error_code ec) override {
    const auto ex = work.get_executor();
    post_keeping(ex, [h = std::move(handler), ec, w = std::move(work)]() mutable { std::move(h)(ec); });
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

}  // namespace

struct CancellationToken::State {
  std::atomic<bool> fired{false};
  std::mutex m;
  std::list<std::unique_ptr<Waiter>> waiters;
  // Subscriptions by number: a dropped one is found by its number, never by an address that a
  // later one may reuse.
  std::uint64_t next_call = 1;
  std::map<std::uint64_t, std::function<void()>> calls;
};

namespace {

template <class Handler>
void start_wait(const std::shared_ptr<CancellationToken::State>& s, Handler handler) {
  using State = CancellationToken::State;
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lk(s->m);
  // Already fired: completes at once without error, outside the lock, and registers nothing.
  if (s->fired.load(std::memory_order_relaxed)) {
    lk.unlock();
    WaiterImpl<Handler>(std::move(handler)).complete({});
    return;
  }
  s->waiters.push_back(std::make_unique<WaiterImpl<Handler>>(std::move(handler)));
  // A std::list iterator stays valid through other insertions and erasures, so the slot handler
  // can later erase exactly this entry.
  auto it = std::prev(s->waiters.end());
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(s), it, done = false](asio::cancellation_type) mutable {
      auto st = weak.lock();
      // A token whose state is gone has nothing left to erase; done stops a second cancellation
      // signal from erasing the same iterator twice.
      if (!st || done) return;
      std::unique_ptr<Waiter> w;
      {
        std::lock_guard g(st->m);
        if (st->fired.load(std::memory_order_relaxed)) return;  // cancel() owns the waiters now
        w = std::move(*it);
        st->waiters.erase(it);
        done = true;
      }
      // Completes with operation_aborted only after the lock is let go.
      w->complete(asio::error::operation_aborted);
    });
  }
}

template <class Token>
auto async_wait(const std::shared_ptr<CancellationToken::State>& state, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [s = state](auto handler) { start_wait(s, std::move(handler)); }, token);
}

}  // namespace

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

// Acquire pairs with the acq_rel exchange in cancel().
bool CancellationToken::is_cancelled() const { return s_->fired.load(std::memory_order_acquire); }

Task<void> CancellationToken::cancelled() const { co_await async_wait(s_, asio::use_awaitable); }

void CancellationToken::cancel() const {
  std::list<std::unique_ptr<Waiter>> ws;
  std::map<std::uint64_t, std::function<void()>> calls;
  {
    std::lock_guard g(s_->m);
    // Only the first caller finds false, so later calls return at once and each waiter and
    // callback is handled once.
    if (s_->fired.exchange(true, std::memory_order_acq_rel)) return;
    ws.swap(s_->waiters);
    calls.swap(s_->calls);
  }
  // Callbacks run before waiters wake, with the lock let go, so a callback can touch this token
  // again without deadlocking.
  for (auto& [id, f] : calls) f();
  for (auto& w : ws) w->complete({});
}

CancellationToken::Subscription CancellationToken::on_cancel(std::function<void()> f) const {
  {
    std::lock_guard g(s_->m);
    // Tested under the same lock as cancel(): a callback is either in the map that cancel() takes
    // or runs here.
    if (!s_->fired.load(std::memory_order_relaxed)) {
      const std::uint64_t id = s_->next_call++;
      s_->calls.emplace(id, std::move(f));
      return Subscription(s_, id);
    }
  }
  // Already fired: runs on this thread and returns an empty subscription, whose drop does nothing.
  f();
  return Subscription();
}

void CancellationToken::Subscription::drop() {
  // Clearing the weak pointer first makes a second drop do nothing.
  auto s = std::static_pointer_cast<State>(std::exchange(s_, {}).lock());
  if (!s) return;
  std::function<void()> gone;
  std::lock_guard g(s->m);
  // Not found means cancel() has already taken the call, which may be running now.
  if (auto it = s->calls.find(id_); it != s->calls.end()) {
    gone = std::move(it->second);  // destroyed after the lock is let go
    s->calls.erase(it);
  }
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

namespace detail {
namespace {

Task<RaceEnd> race_here(Task<void> a, Task<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, eb] = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                                          asio::co_spawn(ex, std::move(b), asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] holds the index of the operation that completed first.
  co_return RaceEnd{order[0] == 0 ? 0 : 1, ea, eb};
}

}  // namespace

Task<RaceEnd> race(Task<void> a, Task<void> b) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = asio::co_spawn(strand, race_here(std::move(a), std::move(b)), asio::use_awaitable);
  co_return co_await std::move(run);
}

}  // namespace detail

Task<bool> until_cancelled(CancellationToken token, Task<void> op) {
  if (token.is_cancelled()) co_return false;
  const auto end = co_await detail::race(std::move(op), token.cancelled());
  // When the token wins, an exception the cancelled operation threw is discarded.
  if (end.first == 1) co_return false;
  if (end.a) std::rethrow_exception(end.a);
  co_return true;
}

}  // namespace mavrel::rt
