// run_blocking with jobs that own heap data: the job's captures must be handed over and destroyed
// exactly once (the sanitizer build turns a double destruction into a failure).
#include "rt/runtime.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace mavrel::rt;

Task<std::size_t> total_length(Executor pool, std::vector<std::string> words, std::shared_ptr<int> extra) {
  auto job = [w = std::move(words), extra]() mutable {
    std::size_t n = static_cast<std::size_t>(*extra);
    for (const auto& s : w) n += s.size();
    w.clear();
    return n;
  };
  co_return co_await run_blocking(pool, std::move(job));
}

TEST(RunBlocking, HandsTheJobsCapturesOverOnce) {
  Runtime rt(2, 2);
  auto extra = std::make_shared<int>(1);
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> words{std::string(40, 'a'), std::string(60, 'b')};
    EXPECT_EQ(rt.block_on(total_length(rt.blocking_executor(), std::move(words), extra)), 101u);
  }
  // Every copy the jobs held goes; the last ones with the jobs' frames on the pool, which may end
  // just after the awaiting task has been resumed.
  EXPECT_TRUE(mavrel::testing::eventually([&] { return extra.use_count() == 1; }));
}

TEST(RunBlocking, TheAwaitingTaskResumesOnItsOwnExecutorWithTheResultOrTheFailure) {
  Runtime rt(2, 2);
  const auto pool = rt.blocking_executor();
  struct Seen {
    std::thread::id job, after;
    std::string failure;
  };
  for (int i = 0; i < 50; ++i) {
    const Seen seen = rt.block_on([](Executor pool) -> Task<Seen> {
      Seen s;
      co_await run_blocking(pool, [&s] { s.job = std::this_thread::get_id(); });
      s.after = std::this_thread::get_id();
      try {
        co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
      } catch (const std::runtime_error& e) {
        s.failure = e.what();
      }
      co_return s;
    }(pool));
    EXPECT_NE(seen.job, seen.after) << "the job ran on the pool, the task went on off it";
    EXPECT_EQ(seen.failure, "disk gone");
  }
}

}  // namespace
