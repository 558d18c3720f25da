#pragma once
// The queue: what is saved, the items in queue order with an index of the first item of each id,
// a cursor to the first queued item and each item's JSON text; and its operations. It does not lock:
// the engine keeps it behind its mutex (engine_state.h).
#include "uploader/item.h"
#include "uploader/texts.h"  // SAME_REMOTE_TEXT

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mavrel::uploader {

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
  // `texts`, when given, are the items' JSON texts.
  void assign(std::vector<Item> items, std::vector<Text> texts = {});
  // Removes every item for which `remove` holds; the others keep their order.
  void erase_if(const std::function<bool(const Item&)>& remove);

  // The first queued item, in queue order, becomes running; null when none is queued.
  const Item* start_first_queued();
  // The items that start_first_queued would start next, in that order, left as they are: at most
  // `n`.
  std::vector<const Item*> first_queued(std::size_t n) const;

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
  enum class CancelResult { NoItem, Cancelled, Removed, Kept };
  // What a press on an item's button meant, as the button showed it: the item cancelled (it was
  // queued or running) or removed (it was not); Either takes the item as it is now.
  enum class CancelAs { Either, Cancel, Remove };
  // A queued or running first item with the id becomes cancelled; any other status removes every
  // item with the id. Asked `as` the one, an item whose status calls for the other (it has ended,
  // or started again, since the press) is kept as it is.
  CancelResult cancel(std::string_view id, CancelAs as = CancelAs::Either);
  void clear_finished();
  // Every queued or running item becomes cancelled.
  void cancel_all();
  // Every queued item becomes paused; the number that did.
  std::size_t pause_queued();
  // Every paused item whose local path and destination equal those of one of `found` becomes
  // queued; the number that did.
  std::uint64_t resume_named(const std::vector<Item>& found);
  // Removes each item in error after which an item of the same local file to the same destination
  // is done or skipped: that later run says where the file stands. The number removed.
  std::size_t drop_superseded();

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
// Gives every item whose id an earlier one of `items` has a fresh id (and drops its text in
// `texts`, beside the items, when given): items read back from a file (a hand-edited or damaged
// one) are started and finished by their ids, and one that shares its id could be neither. The
// number of items that got one.
std::size_t make_ids_distinct(std::vector<Item>& items, std::vector<Queue::Text>* texts = nullptr);
// "[" + the texts joined by "," + "]" appended to `out`.
void join_item_texts(const std::vector<Queue::Text>& texts, std::string& out);

}  // namespace mavrel::uploader
