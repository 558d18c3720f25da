// run_blocking with jobs that own heap data: the job's captures must be handed over and destroyed
// exactly once (the sanitizer build turns a double destruction into a failure).
#include "rt/runtime.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
