#include "uploader/group_writer.h"

#include "common/result.h"
#include "rt/sync.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace mavrel::uploader {
namespace detail {

// Shared by the writer and its jobs on the pool, so a job that is already on its way finishes
// after the writer is gone.
struct WriterCore : std::enable_shared_from_this<WriterCore> {
  explicit WriterCore(GroupWriter::Setup s) : setup(std::move(s)) {}

  GroupWriter::Setup setup;
  std::mutex m;  // held for counters and waiters only, never around a write
  std::uint64_t asked = 0;    // writes asked for, numbered from 1
  std::uint64_t written = 0;  // every write up to this number has ended (done or failed)
  bool writing = false;       // the writer is queued, running or pausing
  std::vector<std::pair<std::uint64_t, rt::Channel<bool>::Sender>> waiters;
  std::optional<std::chrono::steady_clock::time_point> last_start;  // of the last write, once there is one
  std::chrono::steady_clock::duration gap = setup.spacing.least;  // the least pause before the next write
  std::shared_ptr<rt::asio::steady_timer> pause;     // while the writer pauses between writes
  bool last_ok = true;  // how the last write ended

  // Numbers a write and starts the writer when it is idle; the waiter hears whether that write
  // (or a later one that covered it) succeeded.
  void ask(std::optional<rt::Channel<bool>::Sender> waiter) {
    bool start;
    {
      std::lock_guard g(m);
      const std::uint64_t ticket = ++asked;
      if (waiter) {
        waiters.emplace_back(ticket, std::move(*waiter));
        if (pause) pause->cancel();  // the writer goes on at once
      }
      start = !std::exchange(writing, true);
    }
    if (!start) return;
    auto held = setup.hold ? setup.hold() : nullptr;
    rt::asio::post(setup.pool, [core = shared_from_this(), held = std::move(held)] { core->run(held); });
  }

  void run(const std::shared_ptr<const void>& held) {
    for (;;) {
      std::uint64_t target;
      {
        std::lock_guard g(m);
        pause.reset();
        if (written == asked) {
          writing = false;
          return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (waiters.empty() && last_start && now - *last_start < gap) {
          auto timer = std::make_shared<rt::asio::steady_timer>(setup.pool, *last_start + gap);
          pause = timer;
          timer->async_wait([core = shared_from_this(), held, timer](boost::system::error_code) { core->run(held); });
          return;  // still writing: later asks gather for the write after the pause
        }
        last_start = now;
        target = asked;
      }
      GroupWriter::Written w;
      try {
        w = setup.write();
      } catch (const std::exception&) {
        w = GroupWriter::Written{};  // out of memory: the next write tries again
      }
      std::vector<rt::Channel<bool>::Sender> done;
      {
        std::lock_guard g(m);
        written = target;
        last_ok = w.ok;
        if (w.bytes && setup.spacing.bytes_per_second > 0) {
          // A long text is rewritten less often, so that the bytes written over a run stay in
          // proportion to the file rather than to the number of changes.
          gap = std::max<std::chrono::steady_clock::duration>(
              setup.spacing.least,
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                  static_cast<double>(*w.bytes) / setup.spacing.bytes_per_second)));
        }
        for (auto it = waiters.begin(); it != waiters.end();) {
          if (it->first <= target) {
            done.push_back(std::move(it->second));
            it = waiters.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& d : done) d.send(w.ok);
    }
  }
};

}  // namespace detail

GroupWriter::GroupWriter(Setup setup) : core_(std::make_shared<detail::WriterCore>(std::move(setup))) {}

GroupWriter::~GroupWriter() = default;

void GroupWriter::ask() { core_->ask(std::nullopt); }

rt::Task<bool> GroupWriter::ask_and_wait() {
  auto [tx, rx] = rt::Channel<bool>::make();
  core_->ask(std::move(tx));
  co_return (co_await rx.receive()).value_or(false);
}

rt::Task<bool> GroupWriter::ended() {
  auto [tx, rx] = rt::Channel<bool>::make();
  {
    std::lock_guard g(core_->m);
    if (core_->written >= core_->asked) co_return core_->last_ok;
    core_->waiters.emplace_back(core_->asked, std::move(tx));
    if (core_->pause) core_->pause->cancel();  // the writer goes on at once
  }
  co_return (co_await rx.receive()).value_or(false);
}

}  // namespace mavrel::uploader
