#include "uploader/queue_restore.h"

#include "json/array_split.h"
#include "uploader/engine_state.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace mavrel::uploader {
namespace {

static_assert(std::is_same_v<Queue::Text, std::shared_ptr<const std::string>>);

// The processors this process may run on (a `taskset` narrows them).
unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The items' JSON texts, made on as many threads as there are processors (a hundred thousand
// take about half a second on one). Each text depends on its item alone.
std::vector<Queue::Text> make_texts(const std::vector<Item>& items) {
  std::vector<Queue::Text> texts(items.size());
  constexpr std::size_t kLeast = 4096;  // fewer are not worth a thread
  const std::size_t threads =
      std::clamp<std::size_t>(items.size() / kLeast, 1, processors());
  auto make = [&](std::size_t part) {
    for (std::size_t i = part * items.size() / threads; i < (part + 1) * items.size() / threads; ++i)
      texts[i] = item_text(items[i]);
  };
  std::vector<std::thread> others;
  try {
    for (std::size_t part = 1; part < threads; ++part) others.emplace_back(make, part);
  } catch (const std::system_error&) {
    // no thread to be had: this one makes what the others would have
    for (std::size_t part = others.size() + 1; part < threads; ++part) make(part);
  }
  make(0);
  for (auto& t : others) t.join();
  return texts;
}

// A run of consecutive elements: its array text until it is parsed, then what it gave.
struct Run {
  std::string text;
  std::vector<Item> items;
  std::vector<Queue::Text> texts;
};

// The runs of one file, parsed by the thread that reads the file and by up to `threads - 1`
// helpers, started as the runs come. The reading thread hands each run on as it is cut and parses
// one itself whenever more are waiting than the helpers can soon take, so the file is never read
// far ahead of the parsing. Each run is parsed by one thread; its results are read once all the
// threads have been joined.
class Runs {
 public:
  Runs(unsigned threads, bool texts) : helpers_(threads - 1), waiting_most_(2 * std::size_t{threads - 1}), texts_(texts) {}
  ~Runs() { finish(); }
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;

  void add(std::string text) {
    Run* here = nullptr;
    {
      std::lock_guard lock(m_);
      runs_.emplace_back();
      runs_.back().text = std::move(text);
      waiting_.push_back(&runs_.back());
      if (waiting_.size() > waiting_most_) {
        here = waiting_.front();
        waiting_.pop_front();
      }
    }
    if (here) {
      parse(*here);
      return;
    }
    if (threads_.size() < helpers_) {
      try {
        threads_.emplace_back([this, n = threads_.size() + 1] {
          const std::string name = "restore-" + std::to_string(n);
          ::pthread_setname_np(::pthread_self(), name.c_str());
          help();
        });
      } catch (const std::system_error&) {
        helpers_ = threads_.size();  // no more threads to be had: the runs wait for those there are
      }
    }
    cv_.notify_one();
  }

  // Some run was refused: the file is.
  bool refused() const { return refused_.load(std::memory_order_relaxed); }

  // Drops the runs not parsed yet.
  void abandon() {
    refused_ = true;
    finish();
  }

  // Parses what waits, with the helpers, and joins them. The runs in order, or nothing when one
  // was refused.
  std::optional<RestoredQueue> results() {
    finish();
    if (refused()) return std::nullopt;
    std::size_t total = 0;
    for (const Run& r : runs_) total += r.items.size();
    RestoredQueue out;
    out.items.reserve(total);
    if (texts_) out.texts.reserve(total);
    while (!runs_.empty()) {
      Run& r = runs_.front();
      std::move(r.items.begin(), r.items.end(), std::back_inserter(out.items));
      std::move(r.texts.begin(), r.texts.end(), std::back_inserter(out.texts));
      runs_.pop_front();
    }
    return out;
  }

 private:
  void finish() {
    {
      std::lock_guard lock(m_);
      ended_ = true;
    }
    cv_.notify_all();
    while (Run* r = next(false)) parse(*r);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // The next run waiting; with `wait`, waits for one until the runs have ended.
  Run* next(bool wait) {
    std::unique_lock lock(m_);
    if (wait) cv_.wait(lock, [&] { return !waiting_.empty() || ended_; });
    if (waiting_.empty()) return nullptr;
    Run* r = waiting_.front();
    waiting_.pop_front();
    return r;
  }

  void help() {
    while (Run* r = next(true)) parse(*r);
  }

  void parse(Run& r) {
    if (refused()) return;
    const std::function<void(Item&)> keep = [&](Item& it) {
      if (restore_stored_item(it, false)) r.items.push_back(std::move(it));
    };
    // Our own lexer first; what it leaves is read again by nlohmann's parser, from the start.
    std::optional<bool> read = read_plain_items_json(r.text, keep);
    if (!read) {
      r.items.clear();
      read = read_items_json(r.text, keep);
    }
    const bool ok = *read;
    std::string().swap(r.text);
    if (!ok) {
      refused_ = true;
      return;
    }
    if (texts_) {
      r.texts.reserve(r.items.size());
      for (const Item& it : r.items) r.texts.push_back(item_text(it));
    }
  }

  std::size_t helpers_;
  const std::size_t waiting_most_;
  const bool texts_;
  std::vector<std::thread> threads_;  // touched by the reading thread only
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Run> runs_;       // all runs, in file order (a deque: added ones never move)
  std::deque<Run*> waiting_;   // under m_
  bool ended_ = false;         // under m_
  std::atomic<bool> refused_ = false;
};

}  // namespace

std::optional<RestoredQueue> restore_queue_serially(int fd, std::uint64_t size, bool texts) {
  RestoredQueue out;
  const auto keep = [&](Item& it) {
    if (restore_stored_item(it, false)) out.items.push_back(std::move(it));
  };
  if (!read_items_json(fd, size, keep)) return std::nullopt;
  out.items.shrink_to_fit();
  if (texts) out.texts = make_texts(out.items);
  return out;
}

std::optional<RestoredQueue> restore_queue(int fd, std::uint64_t size, const RestoreOptions& options) {
  // Read with pread from where the file stands, so that restore_queue_serially can read it again
  // from there.
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  if (start < 0) return restore_queue_serially(fd, size, options.texts);
  json::ArraySplitter::Limits limits;
  limits.run = std::max<std::size_t>(options.run, 1);
  json::ArraySplitter splitter(limits);
  Runs runs(options.threads ? options.threads : processors(), options.texts);
  std::vector<char> block(std::max<std::size_t>(options.block, 1));
  std::vector<std::string> cut;
  std::uint64_t done = 0;
  while (done < size && splitter.usual() && !runs.refused()) {
    const ssize_t n = ::pread(fd, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done)),
                              start + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read failure, or the file ended early: it is refused, as the serial reading refuses it.
      runs.abandon();
      return std::nullopt;
    }
    done += static_cast<std::uint64_t>(n);
    splitter.add({block.data(), static_cast<std::size_t>(n)}, cut);
    for (auto& text : cut) runs.add(std::move(text));
    cut.clear();
  }
  if (runs.refused()) {
    // A run that is not a list of items: had the text been one array, the run would have been a
    // run of its elements, and one of them broke the item's rules.
    runs.abandon();
    return std::nullopt;
  }
  if (!splitter.finish()) {
    runs.abandon();
    return restore_queue_serially(fd, size, options.texts);
  }
  return runs.results();
}

}  // namespace mavrel::uploader
