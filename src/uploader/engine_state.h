#pragma once
// The two halves of the engine's mutable state. `Queue` is what is saved: the items in queue
// order, with an index of the first item of each id so that lookups stop scanning. `RunState` is
// what lives only for a run of the process: the route, the progress, the speed, the cancellation
// tokens and the kept folder listings. Neither locks: the Uploader keeps both behind its mutex.
#include "rt/cancel.h"
#include "uploader/item.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mavrel::uploader {

struct Summary {
  std::uint64_t done = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
  std::uint64_t active = 0;
  std::uint64_t paused = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};

// The error of an item whose remote object another local file of the queue already has.
inline constexpr std::string_view SAME_REMOTE_TEXT =
    "Otro archivo de la cola ya se sube con este nombre a esta carpeta; este no se ha enviado";

// Queued, running, in error or paused: what the queue file keeps.
bool is_unfinished(ItemStatus s);

class Queue {
 public:
  // An item's JSON text (write_item_json), shared by the snapshot and the saves that use it.
  using Text = std::shared_ptr<const std::string>;

  Queue() = default;
  explicit Queue(std::vector<Item> items) { assign(std::move(items)); }

  const std::vector<Item>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }

  // The first item with the id, compared as exact bytes.
  const Item* find(std::string_view id) const;
  // Applies `change` to the first item with the id; false when there is none. Every change to an
  // item goes through here or through the operations below, which keep the index, the cursor of
  // the first queued item and the items' texts right. `change` must not queue the item.
  template <class F>
  bool edit(std::string_view id, F&& change) {
    const auto it = first_.find(id);
    if (it == first_.end()) return false;
    std::forward<F>(change)(items_[it->second]);
    texts_[it->second].reset();
    changed();
    return true;
  }

  // A number that changes with every change to the items (and only then, though a change may
  // leave them as they were): numbers are never reused in the process, by this queue or another.
  std::uint64_t version() const { return version_; }

  // Appends one item; `text` is its JSON text when the caller has it already.
  void push_back(Item item, Text text = nullptr);
  // Appends the new items except those whose local path and destination equal those of a
  // queued, running or paused item (new items are not compared with one another); the number
  // appended. `texts`, when given, are the items' JSON texts. An appended item bound for the same
  // remote object (destination and name) as an earlier item that is not cancelled, from another
  // local path, is appended in error with SAME_REMOTE_TEXT: it never sends a byte.
  std::uint64_t add_new(std::vector<Item> found, std::vector<Text> texts = {});
  void assign(std::vector<Item> items);
  // Removes every item for which `remove` holds; the others keep their order.
  void erase_if(const std::function<bool(const Item&)>& remove);

  // The first queued item, in queue order, becomes running; null when none is queued.
  const Item* start_first_queued();

  // Copies of the unfinished items, in queue order.
  std::vector<Item> unfinished() const;
  // The JSON texts of all items, made now for the items changed since they were last made.
  std::vector<Text> texts() const;
  // The same for what the queue file holds: the unfinished items.
  std::vector<Text> saved_texts() const;
  // Makes the missing texts of at most `count` items from index `from` on, so that texts() has
  // less to make; the index to go on from (size() once every text is made).
  std::size_t make_texts(std::size_t from, std::size_t count) const;
  Summary summary() const;

  // The queue operations (each needs no more than the items).
  void resume_paused();
  // The paused items for which `which` holds become queued.
  void resume_paused_if(const std::function<bool(const Item&)>& which);
  // The first item with the id becomes queued and forgets its upload, unless it is running; when
  // another local file that is neither cancelled nor in error is bound for the same remote object,
  // it is in error with SAME_REMOTE_TEXT instead.
  void retry(std::string_view id);
  enum class CancelResult { NoItem, Cancelled, Removed };
  // A queued or running first item with the id becomes cancelled; any other status removes every
  // item with the id.
  CancelResult cancel(std::string_view id);
  void clear_finished();
  // Every queued or running item becomes cancelled.
  void cancel_all();
  // Every queued item becomes paused; the number that did.
  std::size_t pause_queued();
  // Every paused item whose local path and destination equal those of one of `found` becomes
  // queued; the number that did.
  std::uint64_t resume_named(const std::vector<Item>& found);

 private:
  void reindex();
  // The id index, the text marks and the queued cursor for the items appended from `from` on.
  void index_appended(std::size_t from);
  void note_queued(std::size_t index);
  void changed() { version_ = next_version(); }
  static std::uint64_t next_version();

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Item> items_;
  mutable std::vector<Text> texts_;  // beside items_; null: to be made again
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> first_;  // id -> index of its first item
  std::size_t queued_from_ = 0;  // no item before this index is queued
  std::uint64_t version_ = next_version();
};

// The JSON text of one item as write_items_json writes it.
Queue::Text item_text(const Item& item);
// "[" + the texts joined by "," + "]" appended to `out`.
void join_item_texts(const std::vector<Queue::Text>& texts, std::string& out);

// The speed is taken over the samples of the last SPEED_WINDOW once they span more than SPEED_MIN_SPAN.
inline constexpr std::chrono::seconds SPEED_WINDOW{4};
inline constexpr std::chrono::milliseconds SPEED_MIN_SPAN{500};

// The files of a remote folder: name to size, for the skip of files already there. A folder may
// hold a million files, so the names are kept end to end in blocks of a few MiB (filled once,
// never moved), with an index sorted by name: 16 bytes per file beside its name.
class RemoteFiles {
 public:
  // A file of the listing, in the listing's order: a name met again takes the later size.
  // Throws std::length_error beyond 4 GiB of names or for a name longer than a block.
  void add(std::string_view name, std::uint64_t size);
  // Sorts the index once all files are in; find() needs it.
  void seal();
  std::optional<std::uint64_t> find(std::string_view name) const;
  std::size_t size() const { return index_.size(); }

  static constexpr std::size_t kBlock = std::size_t{4} << 20;

 private:
  struct Entry {
    std::uint64_t size;
    std::uint32_t at;  // block number * kBlock + offset in the block
    std::uint32_t length;
  };
  std::string_view name(const Entry& e) const {
    return std::string_view(blocks_[e.at / kBlock].get() + e.at % kBlock, e.length);
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = kBlock;  // of the last block
  std::vector<Entry> index_;
};

struct RunState {
  std::string route;
  std::string bucket;
  std::optional<bool> accelerate;
  bool running = false;
  std::size_t workers = 0;  // worker tasks started and not yet at their very end
  // Shared, never changed once kept: an item looks at its folder's listing without copying it.
  std::map<std::string, std::shared_ptr<const RemoteFiles>> listing_cache;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> speed_samples;
  std::map<std::pair<std::string, std::uint32_t>, std::uint64_t> part_progress;
  std::map<std::string, rt::CancellationToken> cancel_tokens;
  double speed = 0;
  std::uint64_t sent_bytes = 0;
  // An item's run lost the connection and paused the queue; cleared when the queue is asked to go
  // on (the worker is asked for) or paused for another reason.
  bool connection_lost = false;

  // The bytes of the item's bodies in flight, over all its parts.
  std::uint64_t in_flight(std::string_view item_id) const;
  // Forgets the item's parts in flight.
  void drop_progress(std::string_view item_id);
  // The worker's end: what a run keeps is dropped; sent_bytes, the samples and the tokens stay.
  void end_run();
};

// The bookkeeping of one frame handed to the HTTP client: the part's progress (capped at the
// body's length), the process-wide byte count, the speed samples of the last SPEED_WINDOW and the
// speed, recomputed once the samples span more than SPEED_MIN_SPAN.
void record_progress(RunState& st, const std::string& item_id, std::uint32_t part_number, std::uint64_t frame,
                     std::uint64_t body_length, std::chrono::steady_clock::time_point now);

}  // namespace mavrel::uploader
