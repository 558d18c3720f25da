// The queue side of the engine: the Queue and its operations on items of every status, the
// Uploader's construction, settings, progress steps, the queue file (saver, restore, odd names)
// and its operations, the snapshot and the report. The Uploader is driven through its public
// operations; items of any status come from a restored queue file or from a Queue of the test's.
#include "uploader/texts.h"
#include "uploader/uploader.h"

#include "support/child_process.h"
#include "support/queue_engine.h"
#include "support/rng.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <optional>
#include <thread>

namespace mavrel::uploader {
namespace {

using mavrel::testing::read_file;
using mavrel::testing::TempDir;
using mavrel::testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The queue-only engine over a temporary configuration folder (support/queue_engine.h).
struct Engine : mavrel::testing::QueueEngine {
  // A restart over a queue file that holds these items.
  void restore(const std::vector<Item>& items) {
    std::string text;
    EXPECT_TRUE(write_items_json(items, text));
    write_file(queue_file(), text);
    up = make();
  }
  // A file that exists, for items that must survive a restore.
  fs::path present() const {
    const fs::path p = dir / "media" / "clip.mov";
    if (!fs::exists(p)) write_file(p, "x");
    return p;
  }
};

Item item(std::string id, ItemStatus status, fs::path path = "/nowhere/file.mov") {
  Item it = Item::make(std::move(path), std::chrono::system_clock::time_point{} + 100s, 1000, "R/");
  it.id = std::move(id);
  it.status = status;
  return it;
}

std::string items_json(const std::vector<Item>& items) {
  std::string out;
  EXPECT_TRUE(write_items_json(items, out));
  return out;
}

std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.id);
  return out;
}

const ItemStatus kAll[] = {ItemStatus::Queued, ItemStatus::Running,   ItemStatus::Done,  ItemStatus::Skipped,
                           ItemStatus::Error,  ItemStatus::Cancelled, ItemStatus::Paused};

// One item per status, named after it, each with an error text.
Queue status_queue() {
  std::vector<Item> items;
  for (ItemStatus s : kAll) {
    Item it = item(std::string(status_name(s)), s);
    it.error = "old";
    items.push_back(it);
  }
  return Queue(std::move(items));
}

std::optional<ItemStatus> status_of(const Queue& q, std::string_view id) {
  const Item* it = q.find(id);
  return it ? std::optional(it->status) : std::nullopt;
}

// ---- The Queue: its index, its operations per status, its summary.

TEST(QueueIndex, FindsTheFirstItemOfAnIdThroughAppendsAndRemovals) {
  Queue q({item("a", ItemStatus::Paused), item("b", ItemStatus::Error), item("a", ItemStatus::Done)});
  ASSERT_TRUE(q.find("a"));
  EXPECT_EQ(q.find("a")->status, ItemStatus::Paused);
  EXPECT_FALSE(q.find("A")) << "ids are exact bytes";
  EXPECT_FALSE(q.find(""));
  q.push_back(item("c", ItemStatus::Queued));
  q.push_back(item("b", ItemStatus::Queued));
  EXPECT_EQ(q.find("b")->status, ItemStatus::Error) << "a later item does not take the id over";
  q.erase_if([](const Item& it) { return it.status == ItemStatus::Paused; });
  ASSERT_TRUE(q.find("a"));
  EXPECT_EQ(q.find("a")->status, ItemStatus::Done) << "the next item with the id comes first";
  EXPECT_EQ(q.find("c"), &q.items()[2]);
  q.erase_if([](const Item& it) { return it.id == "b"; });
  EXPECT_FALSE(q.find("b"));
  EXPECT_EQ(q.find("c"), &q.items()[1]);
}

TEST(QueueIndex, FirstQueuedFollowsQueueOrderThroughEveryChange) {
  // The worker takes the first queued item again and again; what it finds must always be the
  // first in queue order, whatever was queued, run or removed meanwhile.
  Queue q({item("p0", ItemStatus::Paused), item("q1", ItemStatus::Queued), item("e2", ItemStatus::Error),
           item("q3", ItemStatus::Queued)});
  auto take = [&]() -> std::string {
    const Item* it = q.start_first_queued();
    return it ? it->id : "-";
  };
  EXPECT_EQ(take(), "q1");
  q.retry("e2");
  EXPECT_EQ(take(), "e2");
  q.resume_paused();
  EXPECT_EQ(take(), "p0") << "an item queued before the cursor is found";
  EXPECT_EQ(take(), "q3");
  EXPECT_EQ(take(), "-");
  q.push_back(item("n4", ItemStatus::Queued));
  Item failed = item("e5", ItemStatus::Error);
  q.push_back(failed);
  q.cancel("q1");  // running: cancelled, stays
  q.erase_if([](const Item& it) { return it.id == "p0"; });
  q.retry("q1");
  EXPECT_EQ(take(), "q1");
  EXPECT_EQ(take(), "n4");
  q.assign({item("x", ItemStatus::Done), item("y", ItemStatus::Queued)});
  EXPECT_EQ(take(), "y");
  EXPECT_EQ(take(), "-");
}

TEST(QueueTexts, EveryChangeIsSeenInTheItemsTexts) {
  // The texts are kept between calls and made again only for changed items: after any sequence
  // of operations and edits they must equal the texts of the items as they are.
  mavrel::testing::Rng rng(7);
  Queue q;
  auto check = [&](int step) {
    const auto texts = q.texts();
    ASSERT_EQ(texts.size(), q.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::string want;
      ASSERT_TRUE(write_item_json(q.items()[i], want));
      ASSERT_EQ(*texts[i], want) << "step " << step << ", item " << i;
    }
  };
  for (int step = 0; step < 3000; ++step) {
    const std::string id = "i" + std::to_string(rng() % 12);
    switch (rng() % 10) {
      case 0: q.push_back(item(id, kAll[rng() % 7])); break;
      case 1: q.add_new({item(id, ItemStatus::Queued, "/m/" + id)}); break;
      case 2: q.retry(id); break;
      case 3: q.cancel(id); break;
      case 4: q.resume_paused(); break;
      case 5: q.start_first_queued(); break;
      case 6: q.edit(id, [&](Item& it) { it.loaded += 1000; it.etags[static_cast<std::uint32_t>(rng() % 4)] = "\"e\""; }); break;
      case 7: q.edit(id, [&](Item& it) { it.status = kAll[rng() % 7] == ItemStatus::Queued ? ItemStatus::Paused : ItemStatus::Error; }); break;
      case 8: if (rng() % 4 == 0) q.clear_finished(); else q.cancel_all(); break;
      case 9: (void)q.saved_texts(); break;
    }
    if (step % 7 == 0) check(step);
  }
  check(-1);
}

TEST(QueueOperations, ResumePausedQueuesOnlyPausedItems) {
  Queue q = status_queue();
  q.resume_paused();
  for (ItemStatus s : kAll)
    EXPECT_EQ(status_of(q, status_name(s)), s == ItemStatus::Paused ? ItemStatus::Queued : s) << status_name(s);
}

TEST(QueueOperations, CancelPerStatus) {
  for (ItemStatus s : kAll) {
    Queue q = status_queue();
    const std::string id(status_name(s));
    const auto r = q.cancel(id);
    const bool active = s == ItemStatus::Queued || s == ItemStatus::Running;
    EXPECT_EQ(r, active ? Queue::CancelResult::Cancelled : Queue::CancelResult::Removed) << id;
    if (active) {
      EXPECT_EQ(status_of(q, id), ItemStatus::Cancelled);
      EXPECT_FALSE(q.find(id)->error) << id;
    } else {
      EXPECT_FALSE(q.find(id)) << id << " is removed";
    }
    EXPECT_EQ(q.size(), active ? 7u : 6u);
  }
  Queue q = status_queue();
  EXPECT_EQ(q.cancel("nobody"), Queue::CancelResult::NoItem);
}

// A press that showed "Cancelar" (the item queued or running) or "Quitar" acts only while the item
// is still of that kind: an item that has ended, or started again, since is kept as it is.
TEST(QueueOperations, CancelAsThePressShowedKeepsAnItemThatChangedSince) {
  for (const auto as : {Queue::CancelAs::Cancel, Queue::CancelAs::Remove}) {
    for (ItemStatus s : kAll) {
      Queue q = status_queue();
      const std::string id(status_name(s));
      const bool active = s == ItemStatus::Queued || s == ItemStatus::Running;
      const bool meant = active == (as == Queue::CancelAs::Cancel);
      const auto r = q.cancel(id, as);
      SCOPED_TRACE(id + (as == Queue::CancelAs::Cancel ? " as cancel" : " as remove"));
      if (!meant) {
        EXPECT_EQ(r, Queue::CancelResult::Kept);
        EXPECT_EQ(status_of(q, id), s);
        EXPECT_EQ(q.size(), 7u);
      } else {
        EXPECT_EQ(r, active ? Queue::CancelResult::Cancelled : Queue::CancelResult::Removed);
        EXPECT_EQ(q.size(), active ? 7u : 6u);
      }
    }
  }
  Queue q = status_queue();
  EXPECT_EQ(q.cancel("nobody", Queue::CancelAs::Remove), Queue::CancelResult::NoItem);
}

TEST(QueueOperations, CancelLooksAtTheFirstItemWithTheId) {
  Queue q({item("a", ItemStatus::Done), item("b", ItemStatus::Paused), item("a", ItemStatus::Queued),
           item("c", ItemStatus::Queued), item("c", ItemStatus::Queued)});
  q.cancel("a");  // the first "a" is done: every "a" goes
  q.cancel("c");  // the first "c" is queued: only it is cancelled
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q.items()[0].id, "b");
  EXPECT_EQ(q.items()[1].status, ItemStatus::Cancelled);
  EXPECT_EQ(q.items()[2].status, ItemStatus::Queued);
}

TEST(QueueOperations, ClearFinishedKeepsQueuedRunningAndPaused) {
  Queue q = status_queue();
  q.clear_finished();
  EXPECT_EQ(ids(q.items()), (std::vector<std::string>{"queued", "running", "paused"}));
}

TEST(QueueOperations, CancelAllCancelsQueuedAndRunningAndKeepsTheirTexts) {
  Queue q = status_queue();
  q.cancel_all();
  for (ItemStatus s : kAll) {
    const bool active = s == ItemStatus::Queued || s == ItemStatus::Running;
    EXPECT_EQ(status_of(q, status_name(s)), active ? ItemStatus::Cancelled : s);
    EXPECT_EQ(q.find(status_name(s))->error, "old") << "the error text is left alone";
  }
}

TEST(QueueOperations, RetryRequeuesAndForgetsTheUpload) {
  for (ItemStatus s : kAll) {
    std::vector<Item> items = status_queue().items();
    for (auto& it : items) {
      it.loaded = 10;
      it.key = "k";
      it.upload_id = "u";
      it.part_size = 8;
      it.verified = true;
      it.etags = {{1, "e"}};
    }
    Queue q(items);
    const std::string id(status_name(s));
    const Item before = *q.find(id);
    q.retry(id);
    const Item after = *q.find(id);
    if (s == ItemStatus::Running) {
      // Its task is still uploading it: a second upload of the same file must not start.
      EXPECT_EQ(after, before);
    } else {
      Item want = before;
      want.status = ItemStatus::Queued;
      want.error.reset();
      want.loaded = 0;
      want.etags.clear();
      want.key.reset();
      want.upload_id.reset();
      EXPECT_EQ(after, want) << id << ": part_size, verified and the rest stay";
    }
  }
  Queue q({item("x", ItemStatus::Error), item("x", ItemStatus::Error)});
  q.retry("x");
  q.retry("nobody");
  EXPECT_EQ(q.items()[0].status, ItemStatus::Queued);
  EXPECT_EQ(q.items()[1].status, ItemStatus::Error) << "only the first item with the id";
}

TEST(QueueOperations, NewItemsAreDroppedOnlyWhenAWaitingItemHasTheirPathAndDestination) {
  for (ItemStatus s : kAll) {
    Queue q({item("old", s, "/m/a.mov")});
    std::vector<Item> found = {item("n1", ItemStatus::Queued, "/m/a.mov"), item("n2", ItemStatus::Queued, "/m/a.mov"),
                               item("n3", ItemStatus::Queued, "/m/b.mov")};
    found[2].dest_dir = "Otro/";
    Item elsewhere = item("n4", ItemStatus::Queued, "/m/a.mov");
    elsewhere.dest_dir = "Otro/";
    found.push_back(elsewhere);
    const bool waiting = s == ItemStatus::Queued || s == ItemStatus::Running || s == ItemStatus::Paused;
    EXPECT_EQ(q.add_new(found), waiting ? 2u : 4u) << status_name(s) << ": new items are not compared with one another";
    EXPECT_EQ(q.size(), waiting ? 3u : 5u);
    EXPECT_EQ(q.start_first_queued()->id, s == ItemStatus::Queued ? "old" : waiting ? "n3" : "n1");
  }
  // Paths are compared as bytes: two names that are not text and differ are two files.
  Queue q({item("old", ItemStatus::Paused, "/m/caf\xe9.mov")});
  EXPECT_EQ(q.add_new({item("n", ItemStatus::Queued, "/m/caf\xe8.mov")}), 1u);
}

// Two different local files never become one remote object: the later one (in queue order) is in
// error before anything of it is sent.
TEST(QueueOperations, ADifferentFileBoundForTheSameRemoteObjectIsInError) {
  // A real file named like the mark of a name that is not text, and that name.
  const fs::path literal = "/card/caf%E9.mov", latin1 = "/card/caf\xe9.mov";
  ASSERT_EQ(item("x", ItemStatus::Queued, literal).name, item("y", ItemStatus::Queued, latin1).name);
  for (ItemStatus s : kAll) {
    Queue q({item("old", s, literal)});
    EXPECT_EQ(q.add_new({item("new", ItemStatus::Queued, latin1)}), 1u);
    const Item& added = *q.find("new");
    if (s == ItemStatus::Cancelled) {
      EXPECT_EQ(added.status, ItemStatus::Queued) << "a cancelled item sends nothing";
    } else {
      EXPECT_EQ(added.status, ItemStatus::Error) << status_name(s);
      EXPECT_EQ(added.error, std::string(SAME_REMOTE_TEXT));
    }
    EXPECT_EQ(q.find("old")->status, s) << "the earlier item keeps its object";
  }
  // The same file again is no conflict, and neither is another destination; within one drop the
  // later one is refused, and the one after it too.
  Queue q({item("done", ItemStatus::Done, literal)});
  Item elsewhere = item("elsewhere", ItemStatus::Queued, latin1);
  elsewhere.dest_dir = "Otro/";
  EXPECT_EQ(q.add_new({item("again", ItemStatus::Queued, literal), elsewhere, item("n1", ItemStatus::Queued, "/a/x.mov"),
                       item("n2", ItemStatus::Queued, "/b/x.mov"), item("n3", ItemStatus::Queued, "/c/x.mov")}),
            5u);
  for (const char* id : {"again", "elsewhere", "n1"}) EXPECT_EQ(status_of(q, id), ItemStatus::Queued) << id;
  for (const char* id : {"n2", "n3"}) EXPECT_EQ(status_of(q, id), ItemStatus::Error) << id;
  std::string saved;
  join_item_texts(q.saved_texts(), saved);
  const auto back = read_items_json(saved);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[3].error, std::string(SAME_REMOTE_TEXT)) << "the saved text is the refused item's";

  // A retry is refused the same way while the other file keeps the object.
  q.retry("n2");
  EXPECT_EQ(status_of(q, "n2"), ItemStatus::Error);
  q.cancel("n1");
  q.retry("n2");
  EXPECT_EQ(status_of(q, "n2"), ItemStatus::Queued) << "the other file was cancelled";
  q.retry("n3");
  EXPECT_EQ(status_of(q, "n3"), ItemStatus::Error) << "now n2 is bound for it";
}

TEST(QueueOperations, AnEmptyQueueTakesWhatWasFoundAndALaterDropIsAddedBehindIt) {
  Queue q(std::vector<Item>{});
  EXPECT_EQ(q.add_new({}), 0u);
  EXPECT_EQ(q.add_new({item("a", ItemStatus::Queued, "/m/a.mov"), item("odd", ItemStatus::Queued, "/m/caf\xe9.mov"),
                       item("b", ItemStatus::Queued, "/m/b.mov")}),
            3u);
  for (const char* id : {"a", "odd", "b"}) EXPECT_NE(q.find(id), nullptr) << id;
  std::string saved;
  join_item_texts(q.saved_texts(), saved);
  EXPECT_EQ(ids(*read_items_json(saved)), (std::vector<std::string>{"a", "odd", "b"}));

  EXPECT_EQ(q.start_first_queued()->id, "a");
  // Behind what is there: a file still waiting is not queued twice.
  EXPECT_EQ(q.add_new({item("a2", ItemStatus::Queued, "/m/a.mov"), item("c", ItemStatus::Queued, "/m/c.mov")}), 1u);
  EXPECT_EQ(q.find("a2"), nullptr);
  ASSERT_NE(q.find("c"), nullptr);
  EXPECT_EQ(ids(q.items()), (std::vector<std::string>{"a", "odd", "b", "c"}));
  EXPECT_EQ(q.start_first_queued()->id, "odd");
  EXPECT_EQ(q.start_first_queued()->id, "b");
  EXPECT_EQ(q.start_first_queued()->id, "c");
  EXPECT_EQ(q.start_first_queued(), nullptr);
}

TEST(QueueSummary, CountsEachStatusAndTheBytesDone) {
  std::vector<Item> items = status_queue().items();
  Item second_done = item("d2", ItemStatus::Done);
  second_done.size = 24;
  items.push_back(second_done);
  const Queue q(items);
  EXPECT_EQ(q.summary(), (Summary{.done = 2, .bytes = 1024, .skipped = 1, .errors = 1, .active = 2, .paused = 1}));
  EXPECT_EQ(ids(q.unfinished()), (std::vector<std::string>{"queued", "running", "error", "paused"}));
  std::string saved;
  join_item_texts(q.saved_texts(), saved);
  EXPECT_EQ(ids(*read_items_json(saved)), ids(q.unfinished()));
}

// ---- The Uploader.

TEST(UploaderCreate, StartsFromStoredDestinationAndEmptyQueue) {
  Engine e;
  EXPECT_EQ(e.up->dest_dir(), "");
  const auto snap = e.up->snapshot();
  EXPECT_TRUE(snap.items.empty());
  EXPECT_FALSE(snap.running);
  EXPECT_EQ(snap.speed, 0);
  EXPECT_EQ(snap.route, "");
  EXPECT_EQ(e.workers_started(), 0) << "construction starts no worker";
  EXPECT_EQ(e.up->settings_path(), e.settings_file());

  // A hand-edited destination without its slash is taken as stored.
  write_file(e.settings_file(), R"({"server":null,"email":"a@b","dest_dir":"Rodaje"})");
  EXPECT_EQ(e.make()->dest_dir(), "Rodaje");
  EXPECT_EQ(e.make()->snapshot().dest_dir, "Rodaje");
}

TEST(UploaderCreate, CreatesTheConfigurationFolder) {
  TempDir dir;
  rt::Runtime pool(1, 1);
  rt::asio::io_context ctx;
  UploaderConfig c;
  c.executor = ctx.get_executor();
  c.blocking_executor = pool.blocking_executor();
  const auto nested = dir / "a" / "Mavrel";
  auto up = Uploader::create(nullptr, nested, c);
  EXPECT_TRUE(fs::is_directory(nested));
  up->set_dest("x");
  pool.block_on(up->settings_written());
  EXPECT_TRUE(fs::exists(nested / "pc-settings.json"));
}

TEST(UploaderSetDest, NormalisesAndRewritesTheSettingsFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/", "a/b/"}, {"a", "a/"},     {"a/b", "a/b/"},   {"///", ""},
      {"", ""},          {"a//b", "a//b/"}, {" a ", " a /"}, {"a\\", "a\\/"},
      {"/ñ/", "ñ/"},     {"a\xff", "a\xEF\xBF\xBD/"},
  };
  Engine e;
  for (const auto& [given, stored] : cases) {
    e.up->set_dest(given);
    EXPECT_EQ(e.up->dest_dir(), stored) << given;
    e.settle_settings();
    EXPECT_EQ(read_settings(e.settings_file()).dest_dir, stored) << given;
  }
  e.up->set_dest("/");
  e.settle_settings();
  EXPECT_EQ(read_file(e.settings_file()).size(), 55u) << "the root is stored as the empty text";

  // Rewritten on every call, and the e-mail address survives.
  update_settings_email(e.settings_file(), "ana@x");
  fs::remove(e.settings_file());
  e.up->set_dest("");
  e.settle_settings();
  EXPECT_TRUE(fs::exists(e.settings_file()));
  update_settings_email(e.settings_file(), "ana@x");
  e.up->set_dest("P");
  e.settle_settings();
  EXPECT_EQ(read_settings(e.settings_file()), (Settings{std::nullopt, "ana@x", "P/"}));

  // Many calls in a row from several threads: the file ends with the destination set last.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) e.up->set_dest("T" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  e.up->set_dest("Final");
  e.settle_settings();
  EXPECT_EQ(read_settings(e.settings_file()), (Settings{std::nullopt, "ana@x", "Final/"}));
}

TEST(UploaderSetDest, FailedSettingsWriteStillChangesTheDestination) {
  Engine e;
  fs::create_directory(e.settings_file());  // a folder where the file should be
  e.up->set_dest("x");
  EXPECT_EQ(e.up->dest_dir(), "x/");
}

TEST(UploaderProgress, LoadedIsFinishedPartsPlusTheBodiesInFlight) {
  // The transfers' steps: each frame handed over counts for its part (never beyond the body), a
  // finished part counts whole, a new attempt of a part starts again from nothing.
  Engine e;
  constexpr std::uint64_t kPart = 33'554'432;
  Item multi = item("m", ItemStatus::Paused, e.present());
  multi.size = 200'000'000;
  multi.part_size = kPart;
  multi.etags = {{1, "a"}, {2, "b"}, {3, "c"}};
  Item small = multi;
  small.id = "m2";
  small.size = 100'000'000;
  Item single = item("s", ItemStatus::Paused, e.present());
  single.size = 5000;
  single.part_size = kPart;  // kept by a retry: without ETags it does not count
  Item twin = item("m", ItemStatus::Paused, e.present());
  e.restore({multi, small, single, twin});

  e.up->engine().attempt_started("m", 4);
  e.up->engine().frame_sent({"m", 4, 600, kPart});
  e.up->engine().attempt_started("m", 5);
  e.up->engine().frame_sent({"m", 5, 400, kPart});
  e.up->engine().frame_sent({"m2", 4, 1000, kPart});
  e.up->engine().frame_sent({"s", 0, 1234, 5000});
  e.up->engine().frame_sent({"gone", 1, 99, 99});
  auto items = e.items();
  EXPECT_EQ(items[0].loaded, 3 * kPart + 1000);
  EXPECT_EQ(items[1].loaded, 100'000'000u) << "never more than the size";
  EXPECT_EQ(items[2].loaded, 1234u);
  EXPECT_EQ(items[3].loaded, 0u) << "only the first item with the id";

  e.up->engine().part_finished("m", 4, "\"d\"");
  EXPECT_EQ(e.up->get_item("m")->loaded, 4 * kPart + 400);
  EXPECT_EQ(e.up->get_item("m")->etags.at(4), "\"d\"") << "stored as received";
  e.up->engine().attempt_started("m", 5);  // a retry of part 5
  EXPECT_EQ(e.up->run_state().in_flight("m"), 0u);
  e.up->engine().update_loaded("m");
  EXPECT_EQ(e.up->get_item("m")->loaded, 4 * kPart);
  e.up->engine().frame_sent({"s", 0, 10'000, 5000});  // more than the body: the part holds the body
  EXPECT_EQ(e.up->get_item("s")->loaded, 5000u);

  const RunState run = e.up->run_state();
  EXPECT_EQ(run.sent_bytes, 600u + 400 + 1000 + 1234 + 99 + 10'000) << "every frame counts for the speed";
  EXPECT_EQ(run.in_flight("s"), 5000u);

  // What get_state answers follows every step, as the snapshot does.
  std::string from_snapshot, answered;
  ASSERT_TRUE(write_snapshot_json(e.up->snapshot(), from_snapshot));
  ASSERT_TRUE(e.up->write_state_json(answered));
  EXPECT_EQ(answered, from_snapshot);
}

TEST(UploaderGetItem, CopiesTheFirstItemWithTheId) {
  Engine e;
  const Item a = item("x", ItemStatus::Paused, e.present());
  Item b = item("x", ItemStatus::Error, e.present());
  b.error = "Pendiente de reintento";
  e.restore({a, b});
  auto got = e.up->get_item("x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, ItemStatus::Paused);
  got->status = ItemStatus::Done;
  EXPECT_EQ(e.items()[0].status, ItemStatus::Paused) << "changing the copy leaves the queue alone";
  EXPECT_FALSE(e.up->get_item("X"));
  EXPECT_FALSE(e.up->get_item(""));
}

TEST(UploaderWorker, EnsureWorkerStartsAtMostOne) {
  Engine e;
  e.up->ensure_worker();
  e.up->ensure_worker();
  EXPECT_EQ(e.workers_started(), 1);
  EXPECT_TRUE(e.up->snapshot().running);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { e.up->ensure_worker(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(e.workers_started(), 1) << "a call while a worker runs starts none";
}

TEST(UploaderOperations, EachOperationSavesOrStartsTheWorkerAsItShould) {
  Engine e;
  const fs::path p = e.present();
  std::vector<Item> stored;
  for (const char* id : {"p1", "p2", "p3"}) stored.push_back(item(id, ItemStatus::Paused, p));
  stored.push_back(item("e1", ItemStatus::Error, p));
  e.restore(stored);

  e.up->cancel("p3");  // paused: removed
  ASSERT_TRUE(e.flush());
  EXPECT_EQ(ids(*read_items_json(read_file(e.queue_file()))), (std::vector<std::string>{"p1", "p2", "e1"}));
  EXPECT_EQ(e.workers_started(), 0);

  e.up->resume_paused();
  EXPECT_EQ(e.workers_started(), 1);
  EXPECT_EQ(e.up->get_item("p1")->status, ItemStatus::Queued);
  e.up->cancel("p1");  // queued: cancelled, and no longer in the file
  ASSERT_TRUE(e.flush());
  EXPECT_EQ(ids(*read_items_json(read_file(e.queue_file()))), (std::vector<std::string>{"p2", "e1"}));

  e.up->cancel_all();
  ASSERT_TRUE(e.flush());
  EXPECT_EQ(ids(*read_items_json(read_file(e.queue_file()))), (std::vector<std::string>{"e1"}));

  e.up->clear_finished();  // the cancelled items and the one in error
  ASSERT_TRUE(e.flush());
  EXPECT_EQ(read_file(e.queue_file()), "[]");
  EXPECT_TRUE(e.items().empty());

  e.up->retry("nobody");
  EXPECT_EQ(e.workers_started(), 1) << "the worker was already marked as starting";
  EXPECT_TRUE(mavrel::testing::temporary_files(e.dir.path()).empty());
}

TEST(UploaderWorker, AnItemsEndIsWrittenOnlyWhereItsRunStillStands) {
  // A run's end is told with the run's token; cancel and retry may come at any moment before it.
  struct Case {
    const char* name;
    bool cancel, retry, restart;  // what the user and the worker did before the end
    ItemOutcome outcome;
    RunStanding standing;
    ItemStatus status;
    std::optional<std::string> error;
  };
  const ItemOutcome done{ItemOutcome::Uploaded{}};
  const ItemOutcome skipped{ItemOutcome::AlreadyThere{}};
  const ItemOutcome failed{ItemOutcome::Failed{"Red: caída"}};
  const ItemOutcome stopped{ItemOutcome::Stopped{}};
  const ItemOutcome expired{ItemOutcome::SessionExpired{}};
  const Case cases[] = {
      {"done", false, false, false, done, RunStanding::Current, ItemStatus::Done, std::nullopt},
      {"skipped", false, false, false, skipped, RunStanding::Current, ItemStatus::Skipped, std::nullopt},
      {"failed", false, false, false, failed, RunStanding::Current, ItemStatus::Error, "Red: caída"},
      {"stopped", false, false, false, stopped, RunStanding::Current, ItemStatus::Paused, std::nullopt},
      {"session ran out", false, false, false, expired, RunStanding::Current, ItemStatus::Paused, std::nullopt},
      {"cancelled, session ran out", true, false, false, expired, RunStanding::Cancelled, ItemStatus::Cancelled,
       std::nullopt},
      {"cancelled, done", true, false, false, done, RunStanding::Cancelled, ItemStatus::Done, std::nullopt},
      {"cancelled, failed", true, false, false, failed, RunStanding::Cancelled, ItemStatus::Cancelled, std::nullopt},
      {"retried, done", true, true, false, done, RunStanding::Elsewhere, ItemStatus::Queued, std::nullopt},
      {"retried, failed", true, true, false, failed, RunStanding::Elsewhere, ItemStatus::Queued, std::nullopt},
      {"restarted, done", true, true, true, done, RunStanding::Elsewhere, ItemStatus::Running, std::nullopt},
      {"restarted, stopped", true, true, true, stopped, RunStanding::Elsewhere, ItemStatus::Running, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    e.restore({item("a", ItemStatus::Paused, e.present())});
    e.up->resume_paused();
    ASSERT_EQ(e.up->engine().next_item(false).id, std::optional<std::string>("a"));
    const rt::CancellationToken first = e.up->engine().item_token("a");
    if (c.cancel) e.up->cancel("a");
    EXPECT_EQ(first.is_cancelled(), c.cancel);
    if (c.retry) e.up->retry("a");
    if (c.restart) {
      ASSERT_EQ(e.up->engine().next_item(false).id, std::optional<std::string>("a"));
    }
    const rt::CancellationToken now = e.up->engine().item_token("a");

    EXPECT_EQ(e.up->engine().finish_item("a", first, c.outcome), c.standing);
    const auto it = e.up->get_item("a");
    ASSERT_TRUE(it);
    EXPECT_EQ(it->status, c.status);
    EXPECT_EQ(it->error, c.error);
    if (c.status == ItemStatus::Done || c.status == ItemStatus::Skipped) {
      EXPECT_EQ(it->loaded, it->size);
    }
    // The run's token is dropped with its end; a later run's stays.
    EXPECT_EQ(e.up->engine().item_token("a").same_as(now), c.restart);
  }
}

// ---- The queue file.

TEST(QueueFile, ItemsWhosePathsAreNotTextAreSavedAndFindTheirOwnFilesAfterARestart) {
  Engine e;
  // An old card written in Latin-1.
  const fs::path card = e.dir / "card";
  write_file(card / "ok_file.mov", "ok");
  for (const char* n : {"caf\xe8.mov", "caf\xe9.mov", "caf\xea.mov"}) write_file(card / n, n);
  e.up->set_dest("R");
  ASSERT_EQ(e.up->add_paths({card}), 4u);

  // Each shows with its own name, the same in the page and the report.
  std::string json;
  ASSERT_TRUE(write_snapshot_json(e.up->snapshot(), json));
  const std::string report = e.up->report_text();
  for (const char* n : {"caf%E8.mov", "caf%E9.mov", "caf%EA.mov", "ok_file.mov"}) {
    EXPECT_NE(json.find("\"name\":\"" + std::string(n) + "\""), std::string::npos) << n;
    EXPECT_NE(report.find("\tR/card/" + std::string(n)), std::string::npos) << n << "\n" << report;
  }

  ASSERT_TRUE(e.flush());
  const auto saved = read_items_json(read_file(e.queue_file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 4u);
  const auto before = e.items();

  // A restart finds each item with the very bytes of its own file.
  e.up = e.make();
  const auto after = e.items();
  ASSERT_EQ(after.size(), 4u);
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].path, before[i].path);
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].status, ItemStatus::Paused);
    EXPECT_EQ(read_file(after[i].path), after[i].name == "ok_file.mov" ? "ok" : after[i].path.filename().string());
  }
  // A file that has gone meanwhile is dropped, as any other.
  fs::remove(card / "caf\xe9.mov");
  e.up = e.make();
  EXPECT_EQ(e.items().size(), 3u);
}

std::string state_json(Uploader& up) {
  std::string out;
  EXPECT_TRUE(up.write_state_json(out));
  return out;
}

TEST(QueueFile, AFailedSaveIsToldOnceShownAndTriedAgainByTheNextSave) {
  Engine e;
  fs::create_directory(e.queue_file());  // nothing can be renamed over a folder
  write_file(e.dir / "in" / "a.mov", "a");
  write_file(e.dir / "in" / "b.mov", "b");
  ASSERT_EQ(e.up->add_paths({e.dir / "in" / "a.mov"}), 1u);
  EXPECT_FALSE(e.flush());
  EXPECT_TRUE(fs::is_directory(e.queue_file()));
  EXPECT_TRUE(mavrel::testing::temporary_files(e.dir.path()).empty()) << "no half file is left";
  EXPECT_EQ(e.items().size(), 1u);
  const std::string why = "en lugar del archivo hay una carpeta";
  EXPECT_EQ(e.up->status().save_error, "No se pudo guardar la cola: " + why);
  EXPECT_NE(state_json(*e.up).find(",\"save_error\":\"No se pudo guardar la cola: " + why + "\"}"), std::string::npos)
      << state_json(*e.up);
  const auto stamp = e.up->state_stamp();

  // Further failures are not told again; the page keeps showing the one text.
  ASSERT_EQ(e.up->add_paths({e.dir / "in" / "b.mov"}), 1u);
  EXPECT_FALSE(e.flush());
  EXPECT_FALSE(e.pool.block_on(e.up->flush()));
  ASSERT_EQ(e.told_lines().size(), 1u);
  EXPECT_EQ(e.told_lines()[0], "Mavrel: No se pudo guardar la cola de subida: " + why + " (" + e.queue_file().string() +
                                   "); se volverá a intentar\n");

  // The next change saves the whole queue again, and the page hears that all is well.
  fs::remove(e.queue_file());
  e.up->cancel("nothing");
  EXPECT_TRUE(e.flush());
  EXPECT_EQ(read_items_json(read_file(e.queue_file()))->size(), 2u);
  EXPECT_EQ(e.up->status().save_error, "");
  EXPECT_EQ(state_json(*e.up).find("save_error"), std::string::npos);
  EXPECT_NE(e.up->state_stamp(), stamp) << "a poll must see the text go";
  EXPECT_EQ(e.told_lines().size(), 1u);

  // A new failure after a success is told again.
  fs::remove(e.queue_file());
  fs::create_directory(e.queue_file());
  e.up->cancel("nothing");
  EXPECT_FALSE(e.flush());
  EXPECT_EQ(e.told_lines().size(), 2u);
}

TEST(QueueFile, TheEndsFlushWritesASaveThatWaitsInTheGroupCommit) {
  // A cancel and at once a clear: the second save waits behind the first for the saver's pause.
  // What a process runs before it ends puts it on disk; a queue nothing asked to save is left as
  // it is (an item whose file is out of reach stays in the file).
  Engine e;
  e.restore({item("gone", ItemStatus::Paused), item("err", ItemStatus::Error, e.present()),
             item("p", ItemStatus::Paused, e.present())});
  const std::string restored = read_file(e.queue_file());
  EXPECT_TRUE(e.pool.block_on(e.up->flush()));
  EXPECT_EQ(read_file(e.queue_file()), restored);

  e.up->cancel("p");
  e.up->clear_finished();
  EXPECT_TRUE(e.pool.block_on(e.up->flush()));
  EXPECT_EQ(read_file(e.queue_file()), "[]");
}

TEST(QueueFile, OnAFullDiskTheLastWholeSaveStaysAndTheUserIsTold) {
  Engine e;
  mavrel::testing::SmallDisk disk(e.dir / "disk");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here (root only)";
  const fs::path config = disk.at / "Mavrel";
  auto up = e.make_at(config);
  write_file(e.dir / "in" / "a.mov", "a");
  write_file(e.dir / "in" / "b.mov", "b");
  ASSERT_EQ(up->add_paths({e.dir / "in" / "a.mov"}), 1u);
  ASSERT_TRUE(e.pool.block_on(up->save_queue_durably()));
  const std::string whole = read_file(config / "pc-queue.json");

  disk.fill();
  ASSERT_EQ(up->add_paths({e.dir / "in" / "b.mov"}), 1u);
  EXPECT_FALSE(e.pool.block_on(up->save_queue_durably()));
  EXPECT_EQ(read_file(config / "pc-queue.json"), whole);
  EXPECT_TRUE(mavrel::testing::temporary_files(config).empty());
  EXPECT_EQ(up->status().save_error, "No se pudo guardar la cola: no queda espacio en el disco");
  ASSERT_EQ(e.told_lines().size(), 1u);

  // Space again: the end's flush writes what the failed save could not.
  disk.free_space();
  EXPECT_TRUE(e.pool.block_on(up->flush()));
  EXPECT_EQ(read_items_json(read_file(config / "pc-queue.json"))->size(), 2u);
  EXPECT_EQ(up->status().save_error, "");
}

TEST(UploaderCreate, AConfigurationFolderThatCannotBeWrittenIsSaidAtOnce) {
  Engine e;
  write_file(e.dir / "cfg" / "Mavrel", "a file where the folder should be");
  auto up = e.make_at(e.dir / "cfg" / "Mavrel");
  const std::string why = "en lugar de la carpeta hay un archivo";
  EXPECT_EQ(up->status().save_error, "No se guardará la cola: " + why);
  ASSERT_EQ(e.told_lines().size(), 1u);
  EXPECT_EQ(e.told_lines()[0], "Mavrel: no se puede escribir en la carpeta de configuración " +
                                   (e.dir / "cfg" / "Mavrel").string() + " (" + why +
                                   "): la sesión, el destino y la cola de subida no se guardarán\n");
  // The saves that fail after it add nothing to what the user was told.
  write_file(e.dir / "in" / "a.mov", "a");
  ASSERT_EQ(up->add_paths({e.dir / "in" / "a.mov"}), 1u);
  EXPECT_FALSE(e.pool.block_on(up->flush()));
  EXPECT_EQ(e.told_lines().size(), 1u);
  EXPECT_EQ(up->snapshot().items.size(), 1u) << "the queue works all the same";
  // A folder that can be written tells nothing.
  EXPECT_EQ(e.make()->status().save_error, "");
  EXPECT_EQ(e.told_lines().size(), 1u);
}

// The window's engine makes the restored items' texts at start, on several threads at once: the
// state it answers is the one an engine that makes them when asked answers, item for item.
TEST(QueueFile, TextsMadeAtTheRestoreAreThoseOfTheRestoredItems) {
  Engine e;
  std::vector<Item> items;
  for (int i = 0; i < 20000; ++i) {
    Item it = item("id-" + std::to_string(i), kAll[i % std::size(kAll)], e.present());
    it.name = "clip " + std::to_string(i) + (i % 3 ? ".mov" : " «ñ».mp4");
    if (it.status == ItemStatus::Error) it.error = "Servidor: " + std::to_string(500 + i % 4);
    items.push_back(std::move(it));
  }
  e.restore(items);
  std::string asked;
  ASSERT_TRUE(e.up->write_state_json(asked));
  e.texts_at_restore = true;
  e.up = e.make();
  std::string made;
  ASSERT_TRUE(e.up->write_state_json(made));
  EXPECT_EQ(made, asked);
  EXPECT_NE(asked.find("clip 19999.mov"), std::string::npos);
}

TEST(QueueFile, RestoreTable) {
  Engine e;
  const fs::path present = e.dir / "media" / "clip.mov";
  write_file(present, "x");
  const fs::path folder = e.dir / "media";
  const fs::path link = e.dir / "link.mov";
  fs::create_symlink(present, link);
  const fs::path dangling = e.dir / "dangling.mov";
  fs::create_symlink(e.dir / "nothing", dangling);

  struct Case {
    Item stored;
    std::optional<Item> restored;  // nothing: dropped
  };
  std::vector<Case> cases;
  auto add = [&](Item stored, auto change) {
    Item want = stored;
    change(want);
    cases.push_back({std::move(stored), std::move(want)});
  };
  Item multi = item("multi2", ItemStatus::Running, present);
  multi.size = 100'000'000;
  multi.part_size = 33'554'432;
  multi.key = "k";
  multi.upload_id = "u";
  multi.loaded = 5;
  multi.etags = {{1, "\"a\""}, {2, "\"b\""}};
  add(multi, [](Item& i) {
    i.status = ItemStatus::Paused;
    i.loaded = 67'108'864;
  });
  multi.id = "multi3";
  multi.etags[3] = "\"c\"";
  add(multi, [](Item& i) {
    i.status = ItemStatus::Paused;
    i.loaded = 100'000'000;
  });
  Item single = item("single", ItemStatus::Running, present);
  single.loaded = 500;
  add(single, [](Item& i) {
    i.status = ItemStatus::Paused;
    i.loaded = 0;
  });
  Item failed = item("error", ItemStatus::Error, present);
  failed.loaded = 7;
  failed.error = "Red: caída";
  add(failed, [](Item& i) { i.error = "Pendiente de reintento"; });
  for (ItemStatus s : {ItemStatus::Queued, ItemStatus::Paused, ItemStatus::Done, ItemStatus::Skipped,
                       ItemStatus::Cancelled}) {
    Item it = item(std::string(status_name(s)), s, present);
    it.verified = true;
    it.error = "kept";
    add(it, [](Item& i) { i.status = ItemStatus::Paused; });
  }
  add(item("folder", ItemStatus::Paused, folder), [](Item&) {});
  add(item("link", ItemStatus::Paused, link), [](Item&) {});
  cases.push_back({item("deleted", ItemStatus::Paused, e.dir / "gone.mov"), std::nullopt});
  cases.push_back({item("dangling", ItemStatus::Error, dangling), std::nullopt});
  cases.push_back({item("card", ItemStatus::Queued, "/media/no-card/clip.mov"), std::nullopt});

  std::vector<Item> stored, want;
  for (const auto& c : cases) {
    stored.push_back(c.stored);
    if (c.restored) want.push_back(*c.restored);
  }
  const std::string text = items_json(stored) + "\n";
  write_file(e.queue_file(), text);
  auto up = e.make();
  EXPECT_EQ(up->snapshot().items, want);
  EXPECT_EQ(read_file(e.queue_file()), text) << "the restore does not rewrite the file";
  EXPECT_FALSE(up->snapshot().running) << "the worker is not started";
}

// The files kept aside beside the queue file, by name.
std::vector<std::string> kept_aside(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().native().starts_with("pc-queue.json.bad-")) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(QueueFile, UnreadableFileIsKeptAsideAndTheQueueStartsEmpty) {
  Engine e;
  const fs::path present = e.present();
  const std::string good = items_json({item("a", ItemStatus::Paused, present)});
  std::string missing_mtime = items_json({item("a", ItemStatus::Paused, present), item("b", ItemStatus::Paused, present)});
  missing_mtime.replace(missing_mtime.rfind("\"mtime\":100.0,"), 14, "");
  std::string wrong_type = good;
  wrong_type.replace(wrong_type.find("\"paused\""), 8, "7");
  std::string deep = good;
  deep.replace(deep.find("\"etags\":{}"), 10, "\"etags\":" + std::string(100000, '[') + std::string(100000, ']'));
  const std::pair<const char*, std::string> cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"text after the list", good + "x"},
      {"empty", ""},
      {"not a list", "{}"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"an item without its mtime", missing_mtime},
      {"a status of the wrong type", wrong_type},
      {"deep nesting", deep},
      {"garbage", std::string("\x00\xff\x01 n" "\xe9" "ant", 9)},
      // Commas and colons with no element, which the splitter that cuts long files once let pass
      // as an empty queue.
      {"an empty element", "[,]"},
      {"empty elements and a colon", "[,,:,]"},
      {"a colon alone", "[:]"},
      // The parser takes a NUL byte for the text's end.
      {"a NUL byte after the list", std::string("[]\0junk", 7)},
      {"a NUL byte after the items", good + std::string("\0]", 2)},
  };
  std::vector<std::string> seen;
  for (const auto& [what, text] : cases) {
    write_file(e.queue_file(), text);
    e.up = e.make();
    EXPECT_TRUE(e.items().empty()) << what;
    ASSERT_TRUE(e.up->unreadable_queue().has_value()) << what;
    const fs::path aside = *e.up->unreadable_queue();
    EXPECT_EQ(aside.parent_path(), e.dir.path()) << what;
    EXPECT_EQ(read_file(aside), text) << what << ": kept as it was";
    EXPECT_FALSE(fs::exists(e.queue_file())) << what;
    seen.push_back(aside.filename());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(kept_aside(e.dir.path()), seen) << "each under a name of its own, none replaced";

  // Something that cannot be opened as a file (as a file without read access would be), and a
  // file far larger than any queue (sparse: refused by its size, never read).
  fs::create_directory(e.queue_file());
  e.up = e.make();
  EXPECT_TRUE(e.items().empty());
  ASSERT_TRUE(e.up->unreadable_queue().has_value());
  EXPECT_TRUE(fs::is_directory(*e.up->unreadable_queue()));
  write_file(e.queue_file(), good);
  fs::resize_file(e.queue_file(), std::uintmax_t{513} << 20);
  e.up = e.make();
  EXPECT_TRUE(e.items().empty());
  ASSERT_TRUE(e.up->unreadable_queue().has_value());
  EXPECT_EQ(fs::file_size(*e.up->unreadable_queue()), std::uintmax_t{513} << 20);
  EXPECT_EQ(kept_aside(e.dir.path()).size(), std::size(cases) + 2);

  // The first save writes the queue as it stands and leaves what was kept aside alone.
  ASSERT_TRUE(e.flush());
  EXPECT_EQ(read_file(e.queue_file()), "[]");
  EXPECT_EQ(kept_aside(e.dir.path()).size(), std::size(cases) + 2);

  write_file(e.queue_file(), good + " \r\n");
  e.up = e.make();
  EXPECT_EQ(e.items().size(), 1u);
  EXPECT_FALSE(e.up->unreadable_queue().has_value());
  EXPECT_EQ(read_file(e.queue_file()), good + " \r\n") << "a readable file stays as it is";
}

TEST(QueueFile, StartRemovesTheTemporaryFilesOfEndedProcessesOnly) {
  Engine e;
  // A process that has ended: nothing runs under its number (until the system gives it out again).
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string ended = "pc-queue." + std::to_string(child) + "-3.tmp";
  const std::vector<std::string> kept = {
      "pc-queue." + std::to_string(::getpid()) + "-9.tmp",  // this process's own
      "pc-queue.1-0.tmp",                                     // a process that runs
      "pc-queue.x-1.tmp",
      "pc-queue." + std::to_string(child) + ".tmp",
      "pc-settings." + std::to_string(child) + "-1.tmp",
  };
  write_file(e.dir / ended, "[");
  for (const auto& name : kept) write_file(e.dir / name, "[");
  e.up = e.make();
  EXPECT_FALSE(fs::exists(e.dir / ended));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(e.dir / name)) << name;
}

TEST(QueueFile, SaveOfAnUnchangedQueueWritesNothing) {
  Engine e;
  const fs::path present = e.present();
  const std::string text = items_json({item("a", ItemStatus::Running, present), item("b", ItemStatus::Paused, present)});
  write_file(e.queue_file(), text);
  e.up = e.make();
  auto inode = [&] {
    struct stat st {};
    return ::stat(e.queue_file().c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto restored = inode();
  // Nothing changed since the file was read (it reads back as the same queue): not rewritten.
  e.up->save_queue();
  ASSERT_TRUE(e.flush());
  EXPECT_EQ(inode(), restored);
  EXPECT_EQ(read_file(e.queue_file()), text);

  // A change is written, once.
  e.up->cancel("b");
  ASSERT_TRUE(e.flush());
  const auto written = inode();
  EXPECT_NE(written, restored);
  ASSERT_TRUE(e.flush());
  EXPECT_EQ(inode(), written);

  // A file removed or replaced behind the program's back is written again.
  fs::remove(e.queue_file());
  ASSERT_TRUE(e.flush());
  EXPECT_EQ(read_items_json(read_file(e.queue_file()))->size(), 1u);
  write_file(e.queue_file(), "[]");
  ASSERT_TRUE(e.flush());
  EXPECT_EQ(read_items_json(read_file(e.queue_file()))->size(), 1u);
}

TEST(QueueFile, ConcurrentSavesLeaveTheLastCopy) {
  // Each thread removes its items one by one; every removal asks for a save. Whatever the
  // interleaving, the file ends with the queue as it stands after the last removal.
  Engine e;
  const fs::path p = e.present();
  constexpr int kThreads = 16, kPerThread = 25;
  std::vector<Item> items;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      items.push_back(item("t" + std::to_string(t) + "-" + std::to_string(i), ItemStatus::Paused, p));
  e.restore(items);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 1; i < kPerThread; ++i) e.up->cancel("t" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  std::vector<Item> left;
  for (int t = 0; t < kThreads; ++t) left.push_back(items[static_cast<std::size_t>(t * kPerThread)]);
  ASSERT_TRUE(e.flush());
  EXPECT_EQ(e.items(), left);
  EXPECT_EQ(read_file(e.queue_file()), items_json(left));
  EXPECT_TRUE(mavrel::testing::temporary_files(e.dir.path()).empty());
}

// The queue that the saving child starts from, over a file that exists: 300 paused items.
std::vector<Item> queue_to_save(const fs::path& present) {
  std::vector<Item> items;
  for (int i = 0; i < 300; ++i) items.push_back(item("a" + std::to_string(i), ItemStatus::Paused, present));
  return items;
}

constexpr const char* kSavingChildDir = "MAVREL_SAVING_CHILD_DIR";
constexpr const char* kSavingChildDelay = "MAVREL_SAVING_CHILD_DELAY_US";

// The child of KilledWhileSavingLeavesAWholeFile, started afresh from this test program (a child
// forked from a process that runs threads may hang in malloc and then save nothing at all): over
// the restored queue it saves two queues in turn without end (every item queued, then none), and
// once its first save is done it kills itself (SIGKILL) after the given delay, wherever the saving
// is then.
TEST(QueueFile, SavingChild) {
  const char* dir = std::getenv(kSavingChildDir);
  const char* delay = std::getenv(kSavingChildDelay);
  if (!dir || !delay) GTEST_SKIP() << "runs only as the child of QueueFile.KilledWhileSavingLeavesAWholeFile";
  rt::Runtime pool(1, 1);
  rt::asio::io_context never_run;
  UploaderConfig c;
  c.executor = never_run.get_executor();
  c.blocking_executor = pool.blocking_executor();
  auto up = Uploader::create(nullptr, dir, std::move(c));
  const auto stored = queue_to_save(fs::path(dir) / "clip.mov");
  std::optional<std::thread> killer;
  for (;;) {
    for (const auto& it : stored) up->retry(it.id);
    pool.block_on(up->save_queue_durably());
    if (!killer) {
      std::fputs("saving\n", stderr);
      killer.emplace([us = std::stoul(delay)] {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        ::kill(::getpid(), SIGKILL);
      });
    }
    up->cancel_all();
    up->save_queue();  // not awaited: the writer pauses between such saves
  }
}

TEST(QueueFile, KilledWhileSavingLeavesAWholeFile) {
  // A child process saves one of two queues again and again and is killed at a random moment;
  // pc-queue.json must then hold one whole save.
  TempDir dir;
  const fs::path present = dir / "clip.mov";
  write_file(present, "x");
  const auto stored = queue_to_save(present);
  auto queued = stored;
  for (auto& it : queued) it.status = ItemStatus::Queued;
  const std::string first = items_json(stored);
  // A save the child made: the queue as it stood at one moment, every item whole. The child queues
  // the items again one by one, so a save can come between two of them and hold only the first
  // ones; with the writer's pause between saves it is mostly all or none.
  std::vector<std::string> item_texts;
  for (const auto& it : queued) {
    const std::string one = items_json({it});
    item_texts.push_back(one.substr(1, one.size() - 2));
  }
  auto whole_save = [&](const std::string& text) {
    std::string expected = "[";
    for (const auto& one : item_texts) {
      if (text == expected + "]") return true;
      if (expected.size() > 1) expected += ',';
      expected += one;
    }
    return text == expected + "]";
  };

  mavrel::testing::ChildOptions options;
  for (char** v = environ; *v; ++v) options.env.emplace_back(*v);
  options.env.push_back(std::string(kSavingChildDir) + "=" + dir.path().string());
  options.env.emplace_back();
  const std::vector<std::string> args = {fs::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=QueueFile.SavingChild"};
  mavrel::testing::Rng rng(2024);
  for (int round = 0; round < 40; ++round) {
    write_file(dir / "pc-queue.json", first);
    options.env.back() = std::string(kSavingChildDelay) + "=" + std::to_string(rng() % 20000);
    const auto child = mavrel::testing::run_child(args, options);
    ASSERT_EQ(child.signal, SIGKILL) << "exit " << child.exit_code << "\n" << child.out << child.err;
    ASSERT_NE(child.err.find("saving\n"), std::string::npos) << "the child never saved";
    const std::string text = read_file(dir / "pc-queue.json");
    ASSERT_TRUE(whole_save(text)) << "round " << round << ": " << text.size() << " bytes";
  }
}

// ---- Snapshot, report and sizes.

TEST(Snapshot, CopiesTheQueueAndCountsTheSummary) {
  Engine e;
  Item err = item("e", ItemStatus::Error, e.present());
  err.size = 7;
  e.restore({item("p", ItemStatus::Paused, e.present()), err});
  e.up->set_dest("R");
  const StateSnapshot snap = e.up->snapshot();
  EXPECT_EQ(ids(snap.items), (std::vector<std::string>{"p", "e"}));
  EXPECT_EQ(snap.items[1].error, "Pendiente de reintento");
  EXPECT_FALSE(snap.running);
  EXPECT_EQ(snap.dest_dir, "R/");
  EXPECT_EQ(snap.summary, (Summary{.errors = 1, .paused = 1}));
  const StateSnapshot status = e.up->status();
  EXPECT_TRUE(status.items.empty()) << "no copy of the queue";
  EXPECT_EQ(status.summary, snap.summary);
  EXPECT_EQ(status.dest_dir, "R/");
}

TEST(Snapshot, JsonForm) {
  StateSnapshot s;
  s.items = {item("a", ItemStatus::Running)};
  s.running = true;
  s.speed = 1500;
  s.route = "Ruta acelerada (70 ms)";
  s.dest_dir = "R/\"x\"/";
  s.summary = {1, 2, 3, 4, 5, 6};
  s.connection_lost = true;
  std::string out;
  ASSERT_TRUE(write_snapshot_json(s, out));
  EXPECT_EQ(out, "{\"items\":" + items_json(s.items) +
                     ",\"running\":true,\"speed\":1500.0,\"route\":\"Ruta acelerada (70 ms)\","
                     "\"dest_dir\":\"R/\\\"x\\\"/\",\"summary\":{\"done\":1,\"bytes\":2,\"skipped\":3,\"errors\":4,"
                     "\"active\":5,\"paused\":6},\"connection_lost\":true}");

  s = {};
  s.speed = std::numeric_limits<double>::quiet_NaN();
  out.clear();
  ASSERT_TRUE(write_snapshot_json(s, out));
  EXPECT_EQ(out,
            "{\"items\":[],\"running\":false,\"speed\":null,\"route\":\"\",\"dest_dir\":\"\",\"summary\":{\"done\":0,"
            "\"bytes\":0,\"skipped\":0,\"errors\":0,\"active\":0,\"paused\":0},\"connection_lost\":false}");

  // A path that is not text is written in the form that keeps its bytes; it stops nothing.
  s.items = {item("odd", ItemStatus::Done, "/m/\xff.mov")};
  out.clear();
  ASSERT_TRUE(write_snapshot_json(s, out));
  EXPECT_NE(out.find("\"path\":\"\\u0000/m/%FF.mov\",\"name\":\"%FF.mov\""), std::string::npos) << out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

TEST(Report, EmptyQueueAtTheRoot) {
  Engine e;
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string text = e.up->report_text();  // the Uploader's own: now, and its destination
  const auto after = std::chrono::system_clock::now();
  const auto l = lines(text);
  ASSERT_EQ(l.size(), 5u) << text;
  const std::string title = "Mavrel \xE2\x80\x94 informe de subida ";
  ASSERT_EQ(l[0].substr(0, title.size()), title);
  const std::string stamp_text = l[0].substr(title.size());
  ASSERT_EQ(stamp_text.size(), 20u) << stamp_text;
  std::tm tm{};
  char tail = 0;
  ASSERT_EQ(std::sscanf(stamp_text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail),
            7)
      << stamp_text;
  EXPECT_EQ(tail, 'Z');
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(stamp_text[i], '-');
  for (std::size_t i : {13u, 16u}) EXPECT_EQ(stamp_text[i], ':');
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const auto stamp = std::chrono::system_clock::from_time_t(::timegm(&tm));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(l[1], "Destino: /");
  EXPECT_EQ(l[2], "");
  EXPECT_EQ(l[3], "");
  EXPECT_EQ(l[4], "0 subidos, 0 ya existían, 0 errores, 0 bytes");
}

// Names, folders and error texts are written with their control characters spelled out, so each
// line between the two empty ones is one item, whatever a name says.
TEST(Report, EveryLineIsOneItemWhateverTheNamesSay) {
  struct Case {
    const char* what;
    std::string dest, name, error;
    std::string line;  // the item's line
  };
  const Case cases[] = {
      {"a name that forges a line", "", "evil\nOK verificado\t999999\tforged.mov", "",
       "OK verificado\t5\tevil\\nOK verificado\\t999999\\tforged.mov"},
      {"a carriage return and other C0 controls", "R/", "a\rb\x01" "c\x1b[2Jd\x7f", "",
       "OK verificado\t5\tR/a\\rb\\x01c\\x1B[2Jd\\x7F"},
      {"a backslash stays as it is", "R/", "a\\n.mov", "", "OK verificado\t5\tR/a\\n.mov"},
      {"C1 controls, line separators, bidirectional overrides", "Ca\u2028p/", "x\u0085y\u202Egpj.exe", "",
       "OK verificado\t5\tCa\\u2028p/x\\u0085y\\u202Egpj.exe"},
      {"a store's error text with a line break", "R/", "a.mov", "HTTP 403 no\nOK verificado\t1\tforged.mov",
       "ERROR HTTP 403 no\\nOK verificado\\t1\\tforged.mov\t5\tR/a.mov"},
      {"accents and other text stay as they are", "Año/", "cámara 1 · ñ.mov", "",
       "OK verificado\t5\tAño/cámara 1 · ñ.mov"},
  };
  for (const Case& c : cases) {
    Item it = item("i", c.error.empty() ? ItemStatus::Done : ItemStatus::Error);
    it.verified = true;
    it.size = 5;
    it.dest_dir = c.dest;
    it.name = c.name;
    if (!c.error.empty()) it.error = c.error;
    const auto l = lines(write_report({it}, "Dest\n/", std::chrono::system_clock::now()));
    ASSERT_EQ(l.size(), 6u) << c.what;
    EXPECT_EQ(l[1], "Destino: Dest\\n/") << c.what;
    EXPECT_EQ(l[3], c.line) << c.what;
  }
}

TEST(Report, ItemLinesAndSummary) {
  auto mk = [](ItemStatus s, std::uint64_t size, std::string dest, std::string name) {
    Item it = item("i", s);
    it.size = size;
    it.dest_dir = std::move(dest);
    it.name = std::move(name);
    return it;
  };
  std::vector<Item> items = {mk(ItemStatus::Done, 1'048'576, "Rodaje/", "a.mov"),
                             mk(ItemStatus::Done, 2'000'000, "", "b.mov"),
                             mk(ItemStatus::Skipped, 5, "R/", "c"),
                             mk(ItemStatus::Error, 6, "R/", "d"),
                             mk(ItemStatus::Error, 7, "R/", "e"),
                             mk(ItemStatus::Queued, 8, "R/", "f"),
                             mk(ItemStatus::Running, 9, "R/", "g"),
                             mk(ItemStatus::Cancelled, 10, "R/", "h"),
                             mk(ItemStatus::Paused, 11, "R/", "i")};
  items[0].verified = true;
  items[3].error = "Red: caída";
  const auto l = lines(write_report(items, "Proyecto/", std::chrono::system_clock::now()));
  const std::vector<std::string> want = {"Destino: Proyecto/",
                                         "",
                                         "OK verificado\t1048576\tRodaje/a.mov",
                                         "OK\t2000000\tb.mov",
                                         "ya existía\t5\tR/c",
                                         "ERROR Red: caída\t6\tR/d",
                                         "ERROR \t7\tR/e",
                                         "queued\t8\tR/f",
                                         "running\t9\tR/g",
                                         "cancelled\t10\tR/h",
                                         "paused\t11\tR/i",
                                         "",
                                         "2 subidos, 1 ya existían, 2 errores, 3.0 MB"};
  EXPECT_EQ(std::vector<std::string>(l.begin() + 1, l.end()), want);

  using namespace std::chrono;
  EXPECT_EQ(lines(write_report({}, "", system_clock::time_point{} + 86400s * 19876 + 3723s))[0],
            "Mavrel \xE2\x80\x94 informe de subida 2024-06-02T01:02:03Z");
  EXPECT_EQ(lines(write_report({}, "", system_clock::time_point{} - 5s))[0],
            "Mavrel \xE2\x80\x94 informe de subida 1970-01-01T00:00:00Z")
      << "a clock set before 1970 reads as 1970";
}

TEST(FormatSize, Table) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {999, "999 bytes"},
      {1000, "1.0 KB"},
      {1050, "1.1 KB"},
      {1250, "1.2 KB"},  // an exact tie goes to the even digit
      {1350, "1.4 KB"},
      {999'949, "999.9 KB"},
      {999'999, "1000.0 KB"},
      {1'000'000, "1.0 MB"},
      {1'048'576, "1.0 MB"},
      {33'554'432, "33.6 MB"},
      {5'000'000'000, "5.0 GB"},
      {999'999'999'999'999, "1000.0 TB"},
      {1'000'000'000'000'000, "1000.0 TB"},
      {18'446'744'073'709'551'615ull, "18446744.1 TB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_size(n), text) << n;
}

TEST(FormatSize, SpeedAsWholeBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::uint64_t> cases[] = {
      {999.9, 999}, {0.5, 0}, {-3, 0}, {nan, 0}, {-inf, 0}, {inf, UINT64_MAX}, {1e30, UINT64_MAX}, {1234.0, 1234},
  };
  for (const auto& [v, n] : cases) EXPECT_EQ(whole_bytes(v), n) << v;
  EXPECT_EQ(format_size(whole_bytes(999.9)), "999 bytes");
  EXPECT_EQ(format_size(whole_bytes(nan)), "0 bytes");
}

}  // namespace
}  // namespace mavrel::uploader
