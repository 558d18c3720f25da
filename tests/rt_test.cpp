#include "rt/cancel.h"
#include "rt/runtime.h"
#include "rt/sync.h"
#include "support/eventually.h"

#include "common/result.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <pthread.h>
#include <vector>

using namespace mavrel::rt;
using mavrel::Unit;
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

TEST(Runtime, EachPoolsThreadsAreNamedByItsRoleAndNumber) {
  // ps, top and debuggers tell the pools apart by these names.
  Runtime rt(2, 3, 2);
  // As many jobs as the pool has threads, each held until all have started: every thread takes one.
  const auto names_of = [](Executor ex, std::ptrdiff_t threads) {
    struct Shared {
      explicit Shared(std::ptrdiff_t n) : started(n) {}
      std::latch started;
      std::mutex m;
      std::set<std::string> names;
    };
    auto shared = std::make_shared<Shared>(threads);  // the last job may still be leaving when we read
    for (std::ptrdiff_t i = 0; i < threads; ++i) {
      boost::asio::post(ex, [shared] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
          std::lock_guard g(shared->m);
          shared->names.insert(name);
        }
        shared->started.arrive_and_wait();
      });
    }
    shared->started.wait();
    std::lock_guard g(shared->m);
    return shared->names;
  };
  EXPECT_EQ(names_of(rt.executor(), 2), (std::set<std::string>{"worker-0", "worker-1"}));
  EXPECT_EQ(names_of(rt.blocking_executor(), 3), (std::set<std::string>{"blocking-0", "blocking-1", "blocking-2"}));
  // The lanes start when first asked for: a run that sends no large body makes no thread for them.
  const auto lane_threads = [] {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      n += name.rfind("lane-", 0) == 0;
    }
    return n;
  };
  EXPECT_EQ(lane_threads(), 0u);
  const auto lanes = rt.lane_executors();
  ASSERT_EQ(lanes.size(), 2u);
  EXPECT_EQ(names_of(lanes[0], 1), (std::set<std::string>{"lane-0"}));
  EXPECT_EQ(names_of(lanes[1], 1), (std::set<std::string>{"lane-1"}));
  EXPECT_EQ(rt.lane_executors().size(), 2u) << "the same lanes, asked for again";
  EXPECT_EQ(lane_threads(), 2u);
  EXPECT_TRUE(Runtime(1, 1).lane_executors().empty()) << "none unless asked for";
  Runtime stopped(1, 1, 2);
  stopped.stop();
  EXPECT_TRUE(stopped.lane_executors().empty()) << "none once stopped";
}

TEST(Runtime, ALaneRunsWhatItIsHandedOnItsOneThreadInOrder) {
  Runtime rt(2, 1, 2);
  const auto lanes = rt.lane_executors();
  for (const auto& lane : lanes) {
    struct Seen {
      std::mutex m;
      std::set<std::thread::id> threads;
      std::vector<int> order;
    };
    auto seen = std::make_shared<Seen>();
    std::latch all(200);
    // Handed over from several threads at once, each thread's in its own order.
    std::vector<std::thread> givers;
    for (int g = 0; g < 2; ++g) {
      givers.emplace_back([&, g] {
        for (int i = 0; i < 100; ++i) {
          boost::asio::post(lane, [seen, &all, v = g * 1000 + i] {
            {
              std::lock_guard l(seen->m);
              seen->threads.insert(std::this_thread::get_id());
              seen->order.push_back(v);
            }
            all.count_down();
          });
        }
      });
    }
    for (auto& t : givers) t.join();
    all.wait();
    std::lock_guard l(seen->m);
    EXPECT_EQ(seen->threads.size(), 1u) << "one thread";
    for (int g = 0; g < 2; ++g) {
      std::vector<int> mine;
      for (int v : seen->order)
        if (v / 1000 == g) mine.push_back(v % 1000);
      EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "what one thread handed over, in its order";
    }
  }
}

TEST(Runtime, RunOnRunsTheTaskThereAndTheAwaitingTaskGoesOnOnItsOwnExecutor) {
  Runtime rt(2, 1, 1);
  const Executor lane = rt.lane_executors().at(0);
  struct Seen {
    std::string before, inside, after;
    int value = 0;
    std::string failure;
  };
  const auto name = [] {
    char n[16] = {};
    pthread_getname_np(pthread_self(), n, sizeof n);
    return std::string(n);
  };
  for (int i = 0; i < 20; ++i) {
    const Seen seen = rt.block_on([](Executor lane, std::function<std::string()> name) -> Task<Seen> {
      Seen s;
      s.before = name();
      s.value = co_await run_on(lane, [](std::string& inside, std::function<std::string()> name) -> Task<int> {
        inside = name();
        co_return 7;
      }(s.inside, name));
      s.after = name();
      try {
        (void)co_await run_on(lane, []() -> Task<int> { throw std::runtime_error("no lane for you"); }());
      } catch (const std::runtime_error& e) {
        s.failure = e.what();
      }
      co_return s;
    }(lane, name));
    EXPECT_TRUE(seen.before.starts_with("worker-")) << seen.before;
    EXPECT_EQ(seen.inside, "lane-0");
    EXPECT_EQ(seen.value, 7);
    EXPECT_TRUE(seen.after.starts_with("worker-")) << seen.after;
    EXPECT_EQ(seen.failure, "no lane for you");
  }
}

TEST(Runtime, ItsEndDropsEveryContextsHandlersBeforeAnyContextGoes) {
  // What a handler left unfinished holds may live on another context: a task of the workers that
  // owns an object waiting on a lane (an HTTP client driven there, say), and the other way round.
  // Each is destroyed when its context drops its handlers, and the context of what it owns must
  // still be there then (the sanitizer build turns the contrary into a failure).
  for (int round = 0; round < 20; ++round) {
    auto rt = std::make_unique<Runtime>(2, 1, 2);
    const auto lanes = rt->lane_executors();
    std::latch parked(4);
    const auto park = [&](Executor home, Executor other) {
      auto timer = std::make_shared<boost::asio::steady_timer>(other, std::chrono::hours(1));
      boost::asio::co_spawn(
          home,
          [](std::shared_ptr<boost::asio::steady_timer> timer, std::latch& parked) -> Task<void> {
            // Parked on a timer of its own context, forever, while it owns one of another.
            boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            parked.count_down();
            co_await wait.async_wait(boost::asio::use_awaitable);
            (void)timer;
          }(std::move(timer), parked),
          boost::asio::detached);
    };
    park(rt->executor(), lanes[0]);
    park(lanes[1], rt->executor());
    park(lanes[0], rt->blocking_executor());
    park(rt->blocking_executor(), lanes[1]);
    parked.wait();
    rt.reset();
  }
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

TEST(Cancellation, ASubscriptionIsCalledOnceWhenTheTokenFiresWhileItIsKept) {
  struct Case {
    const char* name;
    bool fire_first;  // the token fired before the subscription
    bool drop;        // the subscription dropped before the token fires
    int calls;
  };
  const Case cases[] = {
      {"kept", false, false, 1},
      {"dropped first", false, true, 0},
      {"after the firing: at once", true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken t;
    auto counter = std::make_shared<std::atomic<int>>(0);
    if (c.fire_first) t.cancel();
    std::optional<CancellationToken::Subscription> sub = t.on_cancel([counter] { ++*counter; });
    if (c.drop) sub.reset();
    t.cancel();
    t.cancel();
    EXPECT_EQ(*counter, c.calls) << "called inside the first cancel() only";
    sub.reset();
    EXPECT_EQ(counter.use_count(), 1) << "the call is gone with the firing or with its subscription";
  }
  // Subscriptions made and dropped on many threads while another fires the token: each call runs
  // at most once (one already begun may end after its subscription is dropped: it owns what it
  // touches), and one made after the firing runs at once.
  for (int round = 0; round < 20; ++round) {
    CancellationToken t;
    std::vector<std::thread> threads;
    std::vector<std::vector<std::shared_ptr<std::atomic<int>>>> counts(4);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([t, &mine = counts[i]] {
        for (int k = 0; k < 200; ++k) {
          auto calls = std::make_shared<std::atomic<int>>(0);
          mine.push_back(calls);
          const bool fired = t.is_cancelled();
          auto sub = t.on_cancel([calls] { ++*calls; });
          if (fired) {
            EXPECT_EQ(*calls, 1);
          }
        }
      });
    }
    threads.emplace_back([t] { t.cancel(); });
    for (auto& th : threads) th.join();
    for (const auto& mine : counts) {
      for (const auto& calls : mine) {
        EXPECT_LE(*calls, 1);
      }
    }
  }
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

// ---- Cancelling parked waiters. The deterministic cases run on an io_context driven by the test:
// poll() until nothing more can run means every waiter that can park has parked.

namespace {
void settle(boost::asio::io_context& ctx) {
  while (ctx.poll() > 0) {
  }
  ctx.restart();
}
}  // namespace

TEST(Semaphore, ACancelledParkedWaiterLeavesTheQueueAndTakesNoPermit) {
  boost::asio::io_context ctx;
  auto sem = std::make_shared<Semaphore>(1);
  auto held = sem->try_acquire();
  ASSERT_TRUE(held);
  ASSERT_FALSE(sem->try_acquire());

  struct Waiter {
    std::optional<Permit> permit;
    bool ended = false;
  } a, b, c;
  CancellationToken b_token;
  auto wait = [](std::shared_ptr<Semaphore> sem, Waiter& w) -> Task<void> {
    w.permit = co_await sem->acquire();
    w.ended = true;
  };
  auto wait_or_cancel = [](std::shared_ptr<Semaphore> sem, CancellationToken t, Waiter& w) -> Task<void> {
    auto p = co_await until_cancelled(t, sem->acquire());
    if (p) w.permit = std::move(*p);
    w.ended = true;
  };
  boost::asio::co_spawn(ctx, wait(sem, a), boost::asio::detached);
  boost::asio::co_spawn(ctx, wait_or_cancel(sem, b_token, b), boost::asio::detached);
  boost::asio::co_spawn(ctx, wait(sem, c), boost::asio::detached);
  settle(ctx);
  EXPECT_FALSE(a.ended || b.ended || c.ended) << "all three are parked";

  b_token.cancel();  // the middle waiter is cancelled while parked
  settle(ctx);
  EXPECT_TRUE(b.ended);
  EXPECT_FALSE(b.permit);
  EXPECT_FALSE(a.ended || c.ended);

  held.reset();  // the permit goes to the first waiter, not to the cancelled one, and is not lost
  settle(ctx);
  EXPECT_TRUE(a.ended && a.permit && *a.permit);
  EXPECT_FALSE(c.ended);
  a.permit.reset();
  settle(ctx);
  EXPECT_TRUE(c.ended && c.permit && *c.permit);
  c.permit.reset();
  EXPECT_EQ(sem->available(), 1u);
  EXPECT_TRUE(sem->try_acquire());
}

TEST(Channel, ACancelledParkedReceiveLosesNoValue) {
  boost::asio::io_context ctx;
  auto [tx, rx] = Channel<int>::make();
  CancellationToken token;
  bool cancelled = false;
  std::vector<int> got;
  auto first = [](Channel<int>::Receiver& rx, CancellationToken t, bool& cancelled) -> Task<void> {
    cancelled = !(co_await until_cancelled(t, rx.receive()));
  };
  boost::asio::co_spawn(ctx, first(rx, token, cancelled), boost::asio::detached);
  settle(ctx);
  token.cancel();
  settle(ctx);
  EXPECT_TRUE(cancelled);

  tx.send(1);
  tx.send(2);
  { auto gone = std::move(tx); }  // the end comes after both values
  auto rest = [](Channel<int>::Receiver& rx, std::vector<int>& got) -> Task<void> {
    while (auto v = co_await rx.receive()) got.push_back(*v);
  };
  boost::asio::co_spawn(ctx, rest(rx, got), boost::asio::detached);
  settle(ctx);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Semaphore, ManyWaitersCancelledAtEveryMomentGiveEveryPermitBack) {
  // Waiters race their tokens on a multi-threaded run time; tokens fire before, during and after
  // the wait. Whatever the interleaving, each waiter ends once, and every permit comes back.
  Runtime rt(4, 1);
  auto sem = std::make_shared<Semaphore>(3);
  struct Counts {
    std::atomic<int> got{0}, cancelled{0};
  } counts;
  constexpr int kWaiters = 3000;
  auto waiter = [](std::shared_ptr<Semaphore> sem, CancellationToken t, Counts& c) -> Task<Unit> {
    auto p = co_await until_cancelled(t, sem->acquire());
    if (p) {
      ++c.got;
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    } else {
      ++c.cancelled;
    }
    co_return Unit{};
  };
  auto firer = [](CancellationToken t, int hops) -> Task<Unit> {
    for (int i = 0; i < hops; ++i)
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    t.cancel();
    co_return Unit{};
  };
  rt.block_on([](auto waiter, auto firer, std::shared_ptr<Semaphore> sem, Counts& c) -> Task<void> {
    TaskSet<Unit> set;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < kWaiters; ++i) {
      CancellationToken t;
      set.spawn(ex, waiter(sem, t, c));
      if (i % 3 != 0) set.spawn(ex, firer(t, i % 7));
    }
    while (co_await set.join_next()) {
    }
  }(waiter, firer, sem, counts));
  EXPECT_EQ(counts.got + counts.cancelled, kWaiters);
  EXPECT_GE(counts.got, kWaiters / 3) << "uncancelled waiters all get a permit";
  EXPECT_EQ(sem->available(), 3u);
  EXPECT_EQ(sem->try_acquire().has_value(), true);
}

namespace {

// The blocking pools' threads of this process, by their names (a thread names itself first thing;
// the sanitizers have threads of their own).
long blocking_threads() {
  long n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("blocking-")) ++n;
  }
  return n;
}

// Jobs that hold their thread until released, counting how many run at once.
struct HeldJobs {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  int done = 0;
  bool released = false;

  void post_to(const Executor& pool, int n) {
    for (int i = 0; i < n; ++i)
      boost::asio::post(pool, [this] {
        std::unique_lock lock(m);
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait(lock, [this] { return released; });
        --running;
        ++done;
        cv.notify_all();
      });
  }
  bool running_at_once(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == n; });
  }
  void release_and_wait(int n) {
    std::unique_lock lock(m);
    released = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done == n; });
  }
};

}  // namespace

// Threads start as jobs need them: one at first, one more whenever a job would find none free,
// up to the pool's most; every job finds a thread of its own while there are fewer than that. (A
// pool's threads never end before the pool, so a count that comes down to a bound, once the
// threads of a pool just ended have left the process, is the count.)
TEST(BlockingPool, StartsThreadsAsWorkNeedsThemUpToItsMost) {
  using mavrel::testing::eventually;
  {
    Runtime rt(1, 10);
    EXPECT_TRUE(eventually([&] { return blocking_threads() == 1; })) << blocking_threads();
    for (int i = 0; i < 20; ++i) rt.block_on(run_blocking(rt.blocking_executor(), [] { return 0; }));
    // A job's result reaches its caller before its thread has counted it out, so the next job
    // may arrive while the last still counts: one thread more then, never the most.
    EXPECT_TRUE(eventually([&] { return blocking_threads() <= 3; }))
        << "jobs one after another need one thread, one free, and one still counting the last job out: "
        << blocking_threads();
    HeldJobs four;
    four.post_to(rt.blocking_executor(), 4);
    EXPECT_TRUE(four.running_at_once(4)) << "each job has a thread of its own";
    EXPECT_TRUE(eventually([&] { return blocking_threads() <= 5; })) << blocking_threads();
    four.release_and_wait(4);
  }
  {
    Runtime rt(1, 3);
    HeldJobs five;
    five.post_to(rt.blocking_executor(), 5);
    EXPECT_TRUE(five.running_at_once(3));
    EXPECT_TRUE(eventually([&] { return blocking_threads() == 3; })) << "never more than the most: " << blocking_threads();
    five.release_and_wait(5);
    EXPECT_EQ(five.most, 3);
  }
  EXPECT_TRUE(eventually([&] { return blocking_threads() == 0; })) << "the pools' threads end with their run time";
}

// The pool's timers (the saver's pauses) fire while jobs hold threads: a thread stays free for
// them below the pool's most.
TEST(BlockingPool, ATimerFiresWhileJobsHoldThreads) {
  Runtime rt(1, 10);
  HeldJobs held;
  held.post_to(rt.blocking_executor(), 3);
  ASSERT_TRUE(held.running_at_once(3));
  std::atomic<bool> fired{false};
  boost::asio::steady_timer timer(rt.blocking_executor(), std::chrono::milliseconds(1));
  timer.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
  EXPECT_TRUE(mavrel::testing::eventually([&] { return fired.load(); }));
  held.release_and_wait(3);
}
