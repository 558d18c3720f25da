#include "rt/cancel.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace mavrel::rt;
using namespace std::chrono_literals;

TEST(Runtime, BlockOnReturnsTheResultAndRunBlockingUsesThePool) {
  Runtime rt(2, 2);
  const auto main_id = std::this_thread::get_id();
  auto pool = rt.blocking_executor();
  int v = rt.block_on([&]() -> Task<int> {
    const auto tid = co_await run_blocking(pool, [] { return std::this_thread::get_id(); });
    EXPECT_NE(tid, main_id);
    co_return 42;
  }());
  EXPECT_EQ(v, 42);
}

TEST(Runtime, BlockOnRethrows) {
  Runtime rt(1, 1);
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
    throw std::runtime_error("x");
    co_return;
  }()),
               std::runtime_error);
}

TEST(Cancellation, AnyHandleFiresAllAndWakesWaiters) {
  // One worker runs tasks in the order they were posted: once the waiter has parked, a task run
  // after it, and another after whatever the parking posted, show that nothing woke it early.
  Runtime rt(1, 1);
  CancellationToken a;
  CancellationToken b = a;
  EXPECT_FALSE(b.is_cancelled());
  std::atomic<int> stage{0};  // 1: waiting, 2: woken
  rt.spawn([](CancellationToken t, std::atomic<int>& stage) -> Task<void> {
    stage = 1;
    co_await t.cancelled();
    stage = 2;
  }(a, stage));
  for (int turn = 0; turn < 2; ++turn) rt.block_on([]() -> Task<void> { co_return; }());
  EXPECT_EQ(stage, 1) << "the waiter has parked and is not woken before the token fires";
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(mavrel::testing::eventually([&] { return stage == 2; }));
}

TEST(Cancellation, UntilCancelledRacesAnOperation) {
  Runtime rt(2, 1);
  CancellationToken t;
  auto r = rt.block_on([](CancellationToken t) -> Task<std::optional<int>> {
    co_return co_await until_cancelled(t, []() -> Task<int> { co_return 7; }());
  }(t));
  EXPECT_EQ(r, 7);

  // A long sleep loses to a token fired meanwhile, and is cut short.
  auto start = std::chrono::steady_clock::now();
  std::thread firer([t] {
    std::this_thread::sleep_for(30ms);
    t.cancel();
  });
  auto r2 = rt.block_on([](CancellationToken t) -> Task<bool> {
    co_return co_await until_cancelled(t, sleep_for(30s));
  }(t));
  firer.join();
  EXPECT_FALSE(r2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Already fired: nothing at once, the operation never starts.
  bool ran = false;
  auto r3 = rt.block_on([](CancellationToken t, bool& ran) -> Task<std::optional<int>> {
    co_return co_await until_cancelled(t, [](bool& ran) -> Task<int> {
      ran = true;
      co_return 1;
    }(ran));
  }(t, ran));
  EXPECT_FALSE(r3);
  EXPECT_FALSE(ran);
}

TEST(Semaphore, BoundsConcurrencyAndHandsPermitsOn) {
  Runtime rt(4, 1);
  auto sem = std::make_shared<Semaphore>(3);
  struct Counters {
    std::atomic<int> inside{0}, peak{0}, done{0};
  } c;
  // Coroutine lambdas take what they use as parameters: captures would die with the lambda object.
  auto worker = [](std::shared_ptr<Semaphore> sem, Counters& c) -> Task<int> {
    auto p = co_await sem->acquire();
    int now = ++c.inside;
    int old = c.peak.load();
    while (now > old && !c.peak.compare_exchange_weak(old, now)) {
    }
    co_await sleep_for(1ms);
    --c.inside;
    ++c.done;
    co_return 0;
  };
  rt.block_on([](auto worker, std::shared_ptr<Semaphore> sem, Counters& c) -> Task<void> {
    TaskSet<int> set;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 40; ++i) set.spawn(ex, worker(sem, c));
    while (co_await set.join_next()) {
    }
  }(worker, sem, c));
  EXPECT_EQ(c.done, 40);
  EXPECT_LE(c.peak, 3);
  EXPECT_EQ(sem->available(), 3u);
}

TEST(Channel, DeliversInOrderAndClosesWhenSendersAreGone) {
  Runtime rt(2, 1);
  auto [tx, rx] = Channel<int>::make();
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(i));
  });
  auto got = rt.block_on([](Channel<int>::Receiver rx) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);

  auto [tx2, rx2] = Channel<int>::make();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

TEST(TaskSet, JoinNextRethrowsATaskFailure) {
  Runtime rt(2, 1);
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
    TaskSet<int> set;
    set.spawn(co_await boost::asio::this_coro::executor, []() -> Task<int> {
      throw std::runtime_error("boom");
      co_return 0;
    }());
    co_await set.join_next();
  }()),
               std::runtime_error);
}
