#pragma once
// The queue file read back at start: its items parsed, each one's file looked at
// (restore_stored_item), those kept in file order, and, when asked, their JSON texts made.
#include "uploader/item.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mavrel::uploader {

struct RestoredQueue {
  std::vector<Item> items;                             // the items kept, in file order
  std::vector<std::shared_ptr<const std::string>> texts;  // beside items (Queue::Text); empty unless asked for
};

struct RestoreOptions {
  bool texts = false;      // make the kept items' JSON texts (item_text)
  unsigned threads = 0;    // at most this many threads; 0: one per processor this process may use
  std::size_t run = std::size_t{256} << 10;  // bytes of the file parsed as one piece of work
  std::size_t block = std::size_t{1} << 20;  // bytes read at a time
};

// Reads the first `size` bytes of an open file, from its current offset, as a list of items.
// The array's elements are parsed, checked and made into texts on several threads, a run of
// consecutive elements at a time, while the file is read a block at a time; the results are the
// same as restore_queue_serially's for every text: the same items in the same order, the same
// refusals (a text the splitter finds unusual is read by restore_queue_serially itself).
// Nothing when the text is not a list of items or the file cannot be read to `size` bytes.
std::optional<RestoredQueue> restore_queue(int fd, std::uint64_t size, const RestoreOptions& options);

// The same on the calling thread, the file read through read_items_json(fd, ...), the texts made
// afterwards on one thread per processor.
std::optional<RestoredQueue> restore_queue_serially(int fd, std::uint64_t size, bool texts);

}  // namespace mavrel::uploader
