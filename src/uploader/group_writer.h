#pragma once
// A writer of one file of our own on the pool for blocking work, with group commit: the queue
// file's saver, the writer of the destination setting and the writer of the account record are
// each one of these.
//
// Writes asked for while one is running are folded into the next, which takes the state at its
// own start and so holds every change made before any of them was asked for. Writes never
// overlap, so the file always holds the whole text of the write that copied last. A write that
// nobody waits for starts no sooner than the spacing after the one before it (the least gap, or
// the last text's size at the given rate when that is longer), so that many small changes rewrite
// a long file every few seconds, not once each; a waiter ends the pause at once.
#include "rt/runtime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace mavrel::uploader {

namespace detail {
struct WriterCore;
}

class GroupWriter {
 public:
  // What one write did: whether the file is on disk, and the size of the text it wrote or tried
  // (none when it found nothing to write: the spacing stays as it was).
  struct Written {
    bool ok = false;
    std::optional<std::uint64_t> bytes;
  };
  struct Spacing {
    std::chrono::steady_clock::duration least = std::chrono::milliseconds(200);
    // Bytes a second: the pause after a write is at least its text's size at this rate. 0: none.
    double bytes_per_second = 0;
  };
  struct Setup {
    rt::Executor pool;  // where writes run, one at a time
    // Writes the file once. An exception counts as a failed write.
    std::function<Written()> write;
    // What `write` reaches: taken at each ask and kept alive until the write that covers it has
    // ended. Empty: the caller keeps it alive itself.
    std::function<std::shared_ptr<const void>()> hold;
    Spacing spacing;
  };

  explicit GroupWriter(Setup setup);
  // Writes already asked for still run; nobody hears of them.
  ~GroupWriter();
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;

  // Asks for a write and returns at once.
  void ask();
  // Asks for a write and completes once a write that started after this call has ended: true
  // when it is on disk.
  rt::Task<bool> ask_and_wait();
  // Completes once every write asked for before the call has ended: whether the last one
  // succeeded (true when none was ever asked for). Asks for no write of its own.
  rt::Task<bool> ended();

 private:
  std::shared_ptr<detail::WriterCore> core_;
};

}  // namespace mavrel::uploader
