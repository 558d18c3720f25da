// The group-commit writer on its own, over a file of the test's: asks folded into the write after
// the one that runs, the spacing of writes nobody waits for (and waiters that end it), durable
// waits that end only with a write that started after them, and failures told to every waiter.
#include "uploader/group_writer.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace mavrel::uploader {
namespace {

using namespace std::chrono_literals;
using mavrel::testing::eventually;
using Clock = std::chrono::steady_clock;

// What the writer writes: a write copies `value` at its start and puts that copy "on disk" when
// it ends. Writes can be held after the copy until released, one at a time.
struct FakeFile {
  std::mutex m;
  std::condition_variable cv;
  int value = 0;
  int on_disk = -1;
  std::vector<int> copies;  // each write's copy, in order
  std::vector<Clock::time_point> starts;
  std::size_t released = SIZE_MAX;  // writes numbered below this may end
  bool fails = false;
  bool throws = false;
  std::optional<std::uint64_t> bytes;

  GroupWriter::Written write() {
    std::unique_lock lk(m);
    starts.push_back(Clock::now());
    const int copy = value;
    const std::size_t number = copies.size();
    copies.push_back(copy);
    cv.wait(lk, [&] { return number < released; });
    if (throws) throw std::runtime_error("out of memory");
    if (!fails) on_disk = copy;
    return GroupWriter::Written{!fails, bytes};
  }
  void set(int v) {
    std::lock_guard g(m);
    value = v;
  }
  // Every write from now on waits for a release.
  void hold() {
    std::lock_guard g(m);
    released = copies.size();
  }
  void release_one() {
    std::lock_guard g(m);
    ++released;
    cv.notify_all();
  }
  void release_all() {
    std::lock_guard g(m);
    released = SIZE_MAX;
    cv.notify_all();
  }
  int disk() {
    std::lock_guard g(m);
    return on_disk;
  }
  std::size_t writes() {
    std::lock_guard g(m);
    return copies.size();
  }
  std::vector<int> all_copies() {
    std::lock_guard g(m);
    return copies;
  }
};

struct Fixture {
  rt::Runtime rt{1, 2};
  std::shared_ptr<FakeFile> file = std::make_shared<FakeFile>();

  std::unique_ptr<GroupWriter> make(GroupWriter::Spacing spacing = {}) {
    return std::make_unique<GroupWriter>(
        GroupWriter::Setup{rt.blocking_executor(), [f = file] { return f->write(); }, nullptr, spacing});
  }
  std::future<bool> start(rt::Task<bool> task) {
    return rt::asio::co_spawn(rt.executor(), std::move(task), rt::asio::use_future);
  }
  bool wait(rt::Task<bool> task) { return rt.block_on(std::move(task)); }
};

bool ready(std::future<bool>& f) { return f.wait_for(0s) == std::future_status::ready; }

TEST(GroupWriter, AsksMadeWhileAWriteRunsAreFoldedIntoOneWriteOfTheLatestState) {
  Fixture fx;
  auto w = fx.make(GroupWriter::Spacing{0ms, 0});
  fx.file->hold();
  fx.file->set(1);
  w->ask();
  ASSERT_TRUE(eventually([&] { return fx.file->writes() == 1; }));
  for (int v = 2; v <= 20; ++v) {
    fx.file->set(v);
    w->ask();
  }
  fx.file->release_all();
  EXPECT_TRUE(fx.wait(w->ended()));
  EXPECT_EQ(fx.file->all_copies(), (std::vector<int>{1, 20})) << "19 asks, one write after the running one";
  EXPECT_EQ(fx.file->disk(), 20);
}

TEST(GroupWriter, ADurableWaitEndsOnlyOnceAWriteThatStartedAfterItIsOnDisk) {
  Fixture fx;
  auto w = fx.make();
  fx.file->hold();
  fx.file->set(1);
  w->ask();
  ASSERT_TRUE(eventually([&] { return fx.file->writes() == 1; }));
  // Asked while the first write, which copied the state before the change, is running.
  fx.file->set(2);
  auto durable = fx.start(w->ask_and_wait());
  auto ended = fx.start(w->ended());
  fx.file->release_one();
  ASSERT_TRUE(eventually([&] { return fx.file->writes() == 2; }));
  EXPECT_EQ(fx.file->disk(), 1);
  EXPECT_FALSE(ready(durable)) << "the first write did not cover the change";
  fx.file->release_one();
  ASSERT_TRUE(durable.get());
  EXPECT_EQ(fx.file->disk(), 2);
  EXPECT_TRUE(ended.get());
  EXPECT_EQ(fx.file->all_copies(), (std::vector<int>{1, 2}));

  // Nothing asked since: ended() has nothing to wait for and asks for no write.
  EXPECT_TRUE(fx.wait(w->ended()));
  EXPECT_EQ(fx.file->writes(), 2u);
}

TEST(GroupWriter, FailuresReachEveryWaiterOfThatWriteAndTheNextSuccessClearsThem) {
  Fixture fx;
  auto w = fx.make();
  EXPECT_TRUE(fx.wait(w->ended())) << "no write asked for yet";
  struct Case {
    const char* name;
    bool fails, throws, want;
  };
  const Case cases[] = {
      {"written", false, false, true},
      {"failed", true, false, false},
      {"threw", false, true, false},
      {"written again", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(fx.file->m);
      fx.file->fails = c.fails;
      fx.file->throws = c.throws;
    }
    const std::size_t before = fx.file->writes();
    fx.file->hold();
    // Two waiters of the same write hear the same outcome.
    auto first = fx.start(w->ask_and_wait());
    ASSERT_TRUE(eventually([&] { return fx.file->writes() == before + 1; }));
    auto second = fx.start(w->ended());
    fx.file->release_all();
    EXPECT_EQ(first.get(), c.want);
    EXPECT_EQ(second.get(), c.want);
    EXPECT_EQ(fx.wait(w->ended()), c.want) << "ended() tells how the last write went";
  }
}

TEST(GroupWriter, WritesNobodyWaitsForAreSpacedAndAWaiterEndsThePause) {
  {
    // The least gap: the second write starts no sooner than 300 ms after the first.
    Fixture fx;
    auto w = fx.make(GroupWriter::Spacing{300ms, 0});
    const auto asked = Clock::now();  // no later than the first write's start, which the gap counts from
    w->ask();
    ASSERT_TRUE(eventually([&] { return fx.file->writes() == 1; }));
    w->ask();
    ASSERT_TRUE(eventually([&] { return fx.file->writes() == 2; }));
    std::lock_guard g(fx.file->m);
    EXPECT_GE(fx.file->starts[1] - asked, 300ms);
  }
  {
    // A long text spaces the next write by its size at the rate: 600 bytes at 1000 B/s.
    Fixture fx;
    fx.file->bytes = 600;
    auto w = fx.make(GroupWriter::Spacing{1ms, 1000});
    const auto asked = Clock::now();
    w->ask();
    ASSERT_TRUE(eventually([&] { return fx.file->writes() == 1; }));
    w->ask();
    ASSERT_TRUE(eventually([&] { return fx.file->writes() == 2; }));
    std::lock_guard g(fx.file->m);
    EXPECT_GE(fx.file->starts[1] - asked, 600ms);
  }
  {
    // A pause of an hour: a waiter (durable or not) has the pending write start at once.
    Fixture fx;
    auto w = fx.make(GroupWriter::Spacing{1h, 0});
    w->ask();
    ASSERT_TRUE(eventually([&] { return fx.file->writes() == 1; }));
    fx.file->set(7);
    w->ask();
    EXPECT_TRUE(fx.wait(w->ended()));
    EXPECT_EQ(fx.file->all_copies(), (std::vector<int>{0, 7}));
    w->ask();
    EXPECT_TRUE(fx.wait(w->ask_and_wait()));
    EXPECT_EQ(fx.file->writes(), 3u) << "the two asks in the pause share one write";
  }
}

TEST(GroupWriter, WhatTheWriteReachesStaysAliveUntilItsWriteHasEnded) {
  Fixture fx;
  auto owner = std::make_shared<int>(5);
  std::weak_ptr<int> weak = owner;
  std::promise<bool> alive_in_write;
  auto writer = std::make_unique<GroupWriter>(GroupWriter::Setup{
      fx.rt.blocking_executor(),
      [&, f = fx.file] {
        auto w = f->write();
        alive_in_write.set_value(!weak.expired());
        return w;
      },
      [&weak] { return std::shared_ptr<const void>(weak.lock()); }, {}});
  fx.file->hold();
  writer->ask();
  ASSERT_TRUE(eventually([&] { return fx.file->writes() == 1; }));
  // The owner and the writer go away while their write is running.
  owner.reset();
  writer.reset();
  fx.file->release_all();
  EXPECT_TRUE(alive_in_write.get_future().get());
  EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "released once the write has ended";
}

}  // namespace
}  // namespace mavrel::uploader
