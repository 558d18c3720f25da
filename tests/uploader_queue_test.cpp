// The queue side of the Uploader: construction, settings, progress, the queue file and its
// restore, the queue operations, the snapshot and the report.
#include "uploader/uploader.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

namespace mavrel::uploader {

class UploaderTestAccess {
 public:
  template <class F>
  static auto with_state(Uploader& u, F f) {
    std::lock_guard g(u.mutex_);
    return f(u.state_);
  }
};

namespace {

using mavrel::testing::read_file;
using mavrel::testing::TempDir;
using mavrel::testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An Uploader over a temporary configuration folder. Its worker starts go to an executor that never
// runs, so a test sees each start (as a reference held by the pending task) without any transfer.
struct Engine {
  TempDir dir;
  rt::asio::io_context never_run;
  std::shared_ptr<Uploader> up;

  Engine() { up = make(); }
  ~Engine() { up.reset(); }

  std::shared_ptr<Uploader> make() {
    UploaderConfig c;
    c.executor = never_run.get_executor();
    c.blocking_executor = never_run.get_executor();
    return Uploader::create(nullptr, dir.path(), std::move(c));
  }
  // Worker tasks started and not yet run.
  long workers_started() const { return up.use_count() - 1; }

  fs::path queue_file() const { return dir / "pc-queue.json"; }
  fs::path settings_file() const { return dir / "pc-settings.json"; }

  template <class F>
  auto with_state(F f) {
    return UploaderTestAccess::with_state(*up, std::move(f));
  }
  void set_items(std::vector<Item> items) {
    with_state([&](UploaderState& s) { s.items = std::move(items); });
  }
  std::vector<Item> items() {
    return with_state([](UploaderState& s) { return s.items; });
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

TEST(UploaderCreate, StartsFromStoredDestinationAndEmptyQueue) {
  Engine e;
  EXPECT_EQ(e.up->dest_dir(), "");
  EXPECT_TRUE(e.up->snapshot().items.empty());
  EXPECT_FALSE(e.up->snapshot().running);
  EXPECT_EQ(e.workers_started(), 0) << "construction starts no worker";
  EXPECT_EQ(e.up->settings_path(), e.settings_file());

  // A hand-edited destination without its slash is taken as stored.
  write_file(e.settings_file(), R"({"server":null,"email":"a@b","dest_dir":"Rodaje"})");
  EXPECT_EQ(e.make()->dest_dir(), "Rodaje");
}

TEST(UploaderCreate, CreatesTheConfigurationFolder) {
  TempDir dir;
  rt::asio::io_context ctx;
  UploaderConfig c;
  c.executor = ctx.get_executor();
  c.blocking_executor = ctx.get_executor();
  const auto nested = dir / "a" / "Mavrel";
  auto up = Uploader::create(nullptr, nested, c);
  EXPECT_TRUE(fs::is_directory(nested));
  up->set_dest("x");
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
    EXPECT_EQ(read_settings(e.settings_file()).dest_dir, stored) << given;
  }
  e.up->set_dest("/");
  EXPECT_EQ(read_file(e.settings_file()).size(), 55u) << "the root is stored as the empty text";

  // Rewritten on every call, and the e-mail address survives.
  update_settings_email(e.settings_file(), "ana@x");
  fs::remove(e.settings_file());
  e.up->set_dest("");
  EXPECT_TRUE(fs::exists(e.settings_file()));
  update_settings_email(e.settings_file(), "ana@x");
  e.up->set_dest("P");
  EXPECT_EQ(read_settings(e.settings_file()), (Settings{std::nullopt, "ana@x", "P/"}));
}

TEST(UploaderSetDest, FailedSettingsWriteStillChangesTheDestination) {
  Engine e;
  fs::create_directory(e.settings_file());  // a folder where the file should be
  e.up->set_dest("x");
  EXPECT_EQ(e.up->dest_dir(), "x/");
}

TEST(UploaderProgress, LoadedIsFinishedPartsPlusPartsInFlight) {
  Engine e;
  Item multi = item("m", ItemStatus::Running);
  multi.size = 200'000'000;
  multi.etags = {{1, "a"}, {2, "b"}, {3, "c"}};
  Item small = item("m2", ItemStatus::Running);
  small.size = 100'000'000;
  small.etags = multi.etags;
  Item single = item("s", ItemStatus::Running);
  single.size = 5000;
  e.set_items({multi, small, single, item("m", ItemStatus::Running)});
  e.with_state([](UploaderState& s) {
    s.part_progress[{"m", 4}] = 600;
    s.part_progress[{"m", 5}] = 400;
    s.part_progress[{"m2", 4}] = 1000;
    s.part_progress[{"s", 0}] = 1234;
    s.part_progress[{"other", 1}] = 99;
  });
  e.up->set_progress("m", 33'554'432);
  e.up->set_progress("m2", 33'554'432);
  e.up->set_progress("s", 33'554'432);  // a single PUT has no ETags: the part size does not count
  e.up->set_progress("gone", 1);
  const auto items = e.items();
  EXPECT_EQ(items[0].loaded, 100'664'296u);
  EXPECT_EQ(items[1].loaded, 100'000'000u) << "never more than the size";
  EXPECT_EQ(items[2].loaded, 1234u);
  EXPECT_EQ(items[3].loaded, 0u) << "only the first item with the id";
}

TEST(UploaderGetItem, CopiesTheFirstItemWithTheId) {
  Engine e;
  Item a = item("x", ItemStatus::Paused);
  Item b = item("x", ItemStatus::Error);
  e.set_items({a, b});
  auto got = e.up->get_item("x");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a);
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
  // Once the worker has ended (running cleared), the next call starts a new one.
  e.with_state([](UploaderState& s) { s.running = false; });
  e.up->ensure_worker();
  EXPECT_EQ(e.workers_started(), 2);

  std::vector<std::thread> threads;
  e.with_state([](UploaderState& s) { s.running = false; });
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { e.up->ensure_worker(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(e.workers_started(), 3) << "concurrent calls start one worker";
}

// ---- The queue file.

TEST(QueueFile, SavesTheUnfinishedItemsInOrder) {
  Engine e;
  const std::vector<Item> all = {item("q", ItemStatus::Queued),  item("d", ItemStatus::Done),
                                 item("r", ItemStatus::Running), item("s", ItemStatus::Skipped),
                                 item("e", ItemStatus::Error),   item("c", ItemStatus::Cancelled),
                                 item("p", ItemStatus::Paused)};
  e.set_items(all);
  e.up->save_queue();
  EXPECT_EQ(read_file(e.queue_file()), items_json({all[0], all[2], all[4], all[6]}));
  EXPECT_TRUE(mavrel::testing::temporary_files(e.dir.path()).empty());

  e.set_items({item("d", ItemStatus::Done), item("c", ItemStatus::Cancelled)});
  e.up->save_queue();
  EXPECT_EQ(read_file(e.queue_file()), "[]");
}

TEST(QueueFile, ItemThatCannotBeWrittenKeepsTheLastSave) {
  Engine e;
  e.set_items({item("a", ItemStatus::Paused)});
  e.up->save_queue();
  const std::string before = read_file(e.queue_file());
  e.set_items({item("a", ItemStatus::Paused), item("bad", ItemStatus::Paused, "/m/\xff.mov")});
  e.up->cancel("a");
  EXPECT_EQ(read_file(e.queue_file()), before);
  // A finished item with such a path is not written, so it does not block the save.
  e.set_items({item("bad", ItemStatus::Done, "/m/\xff.mov")});
  e.up->save_queue();
  EXPECT_EQ(read_file(e.queue_file()), "[]");
}

TEST(QueueFile, FailedWriteIsIgnored) {
  Engine e;
  fs::create_directory(e.queue_file());  // nothing can be renamed over a folder
  e.set_items({item("a", ItemStatus::Paused)});
  e.up->save_queue();
  EXPECT_TRUE(fs::is_directory(e.queue_file()));
  EXPECT_TRUE(mavrel::testing::temporary_files(e.dir.path()).empty());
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
  EXPECT_EQ(UploaderTestAccess::with_state(*up, [](UploaderState& s) { return s.items; }), want);
  EXPECT_EQ(read_file(e.queue_file()), text) << "the restore does not rewrite the file";
  EXPECT_FALSE(up->snapshot().running) << "the worker is not started";
}

TEST(QueueFile, UnreadableFileRestoresNothingAndStays) {
  Engine e;
  const fs::path present = e.dir / "clip.mov";
  write_file(present, "x");
  const std::string good = items_json({item("a", ItemStatus::Paused, present)});
  std::string missing_mtime = items_json({item("a", ItemStatus::Paused, present), item("b", ItemStatus::Paused, present)});
  missing_mtime.replace(missing_mtime.rfind("\"mtime\":100.0,"), 14, "");
  const std::string cases[] = {"\xEF\xBB\xBF" + good, good + "x", "", "{}", missing_mtime};
  for (const auto& text : cases) {
    write_file(e.queue_file(), text);
    auto up = e.make();
    EXPECT_TRUE(up->snapshot().items.empty()) << text;
    EXPECT_EQ(read_file(e.queue_file()), text);
  }
  write_file(e.queue_file(), good + " \r\n");
  EXPECT_EQ(e.make()->snapshot().items.size(), 1u);
}

TEST(QueueFile, ConcurrentSavesLeaveTheLastCopy) {
  // Each thread removes its items one by one; every removal saves. Whatever the interleaving, the
  // save that copied last holds the final queue, and that save is the one that stays.
  Engine e;
  constexpr int kThreads = 16, kPerThread = 25;
  std::vector<Item> items;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      items.push_back(item("t" + std::to_string(t) + "-" + std::to_string(i), ItemStatus::Paused));
  e.set_items(items);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 1; i < kPerThread; ++i) e.up->cancel("t" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  std::vector<Item> left;
  for (int t = 0; t < kThreads; ++t) left.push_back(items[static_cast<std::size_t>(t * kPerThread)]);
  EXPECT_EQ(e.items(), left);
  EXPECT_EQ(read_file(e.queue_file()), items_json(left));
  EXPECT_TRUE(mavrel::testing::temporary_files(e.dir.path()).empty());
}

// The two queues that the saving child writes in turn, over a file that exists.
std::pair<std::vector<Item>, std::vector<Item>> queues_to_save(const fs::path& present) {
  std::vector<Item> a, b;
  for (int i = 0; i < 300; ++i) a.push_back(item("a" + std::to_string(i), ItemStatus::Paused, present));
  for (int i = 0; i < 200; ++i) b.push_back(item("b" + std::to_string(i), ItemStatus::Error, present));
  return {a, b};
}

constexpr const char* kSavingChildDir = "MAVREL_SAVING_CHILD_DIR";
constexpr const char* kSavingChildDelay = "MAVREL_SAVING_CHILD_DELAY_US";

// The child of KilledWhileSavingLeavesAWholeFile, started afresh from this test program (a child
// forked from a process that runs threads may hang in malloc and then save nothing at all): it
// saves the two queues in turn without end, and once its first save is done it kills itself
// (SIGKILL) after the given delay, wherever the saving is then.
TEST(QueueFile, SavingChild) {
  const char* dir = std::getenv(kSavingChildDir);
  const char* delay = std::getenv(kSavingChildDelay);
  if (!dir || !delay) GTEST_SKIP() << "runs only as the child of QueueFile.KilledWhileSavingLeavesAWholeFile";
  rt::asio::io_context never_run;
  UploaderConfig c;
  c.executor = never_run.get_executor();
  c.blocking_executor = never_run.get_executor();
  auto up = Uploader::create(nullptr, dir, std::move(c));
  const auto [a, b] = queues_to_save(fs::path(dir) / "clip.mov");
  std::optional<std::thread> killer;
  for (unsigned n = 0;; ++n) {
    UploaderTestAccess::with_state(*up, [&](UploaderState& s) { s.items = n % 2 ? a : b; });
    up->save_queue();
    if (!killer) {
      std::fputs("saving\n", stderr);
      killer.emplace([us = std::stoul(delay)] {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        ::kill(::getpid(), SIGKILL);
      });
    }
  }
}

TEST(QueueFile, KilledWhileSavingLeavesAWholeFile) {
  // A child process saves one of two queues again and again and is killed at a random moment;
  // pc-queue.json must then hold one whole save.
  Engine e;
  const fs::path present = e.dir / "clip.mov";
  write_file(present, "x");
  const auto [a, b] = queues_to_save(present);
  const std::string text_a = items_json(a), text_b = items_json(b);
  e.set_items(a);
  e.up->save_queue();

  mavrel::testing::ChildOptions options;
  for (char** v = environ; *v; ++v) options.env.emplace_back(*v);
  options.env.push_back(std::string(kSavingChildDir) + "=" + e.dir.path().string());
  options.env.emplace_back();
  const std::vector<std::string> args = {fs::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=QueueFile.SavingChild"};
  std::mt19937 rng(2024);
  for (int round = 0; round < 40; ++round) {
    options.env.back() = std::string(kSavingChildDelay) + "=" + std::to_string(rng() % 20000);
    const auto child = mavrel::testing::run_child(args, options);
    ASSERT_EQ(child.signal, SIGKILL) << "exit " << child.exit_code << "\n" << child.out << child.err;
    ASSERT_NE(child.err.find("saving\n"), std::string::npos) << "the child never saved";
    const std::string text = read_file(e.queue_file());
    ASSERT_TRUE(text == text_a || text == text_b) << "round " << round << ": " << text.size() << " bytes";
    ASSERT_TRUE(read_items_json(text).has_value());
  }
}

// ---- The queue operations.

const ItemStatus kAll[] = {ItemStatus::Queued, ItemStatus::Running,   ItemStatus::Done,  ItemStatus::Skipped,
                           ItemStatus::Error,  ItemStatus::Cancelled, ItemStatus::Paused};

// One item per status, each with an error text, and a token for the running one.
struct StatusQueue : Engine {
  rt::CancellationToken running_token;
  StatusQueue() {
    std::vector<Item> items;
    for (ItemStatus s : kAll) {
      Item it = item(std::string(status_name(s)), s);
      it.error = "old";
      items.push_back(it);
    }
    set_items(items);
    with_state([&](UploaderState& s) { s.cancel_tokens["running"] = running_token; });
  }
  std::optional<ItemStatus> status_of(std::string_view id) {
    auto it = up->get_item(id);
    return it ? std::optional(it->status) : std::nullopt;
  }
};

TEST(QueueOperations, ResumePausedQueuesOnlyPausedItemsAndStartsTheWorker) {
  StatusQueue q;
  q.up->resume_paused();
  for (ItemStatus s : kAll)
    EXPECT_EQ(q.status_of(status_name(s)), s == ItemStatus::Paused ? ItemStatus::Queued : s) << status_name(s);
  EXPECT_EQ(q.workers_started(), 1);
  EXPECT_FALSE(fs::exists(q.queue_file())) << "resuming does not save";

  Engine empty;
  empty.up->resume_paused();
  EXPECT_EQ(empty.workers_started(), 1) << "started even with nothing paused";
}

TEST(QueueOperations, CancelPerStatus) {
  for (ItemStatus s : kAll) {
    StatusQueue q;
    const std::string id(status_name(s));
    q.up->cancel(id);
    const bool active = s == ItemStatus::Queued || s == ItemStatus::Running;
    if (active) {
      auto it = q.up->get_item(id);
      ASSERT_TRUE(it);
      EXPECT_EQ(it->status, ItemStatus::Cancelled);
      EXPECT_FALSE(it->error) << id;
    } else {
      EXPECT_FALSE(q.up->get_item(id)) << id << " is removed";
    }
    EXPECT_EQ(q.running_token.is_cancelled(), s == ItemStatus::Running) << id;
    EXPECT_EQ(q.items().size(), active ? 7u : 6u);
    EXPECT_TRUE(fs::exists(q.queue_file())) << "always saved";
    EXPECT_EQ(q.with_state([](UploaderState& st) { return st.cancel_tokens.size(); }), 1u) << "the token stays";
  }
}

TEST(QueueOperations, CancelLooksAtTheFirstItemWithTheId) {
  Engine e;
  e.set_items({item("a", ItemStatus::Done), item("b", ItemStatus::Paused), item("a", ItemStatus::Queued),
               item("c", ItemStatus::Queued), item("c", ItemStatus::Queued)});
  e.up->cancel("a");  // the first "a" is done: every "a" goes
  e.up->cancel("c");  // the first "c" is queued: only it is cancelled
  e.up->cancel("nobody");
  const auto items = e.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "b");
  EXPECT_EQ(items[1].status, ItemStatus::Cancelled);
  EXPECT_EQ(items[2].status, ItemStatus::Queued);
  EXPECT_EQ(e.workers_started(), 0);

  Engine f;
  f.up->cancel("nobody");
  EXPECT_EQ(read_file(f.queue_file()), "[]") << "an unknown id still saves";
}

TEST(QueueOperations, ClearFinishedKeepsQueuedRunningAndPaused) {
  StatusQueue q;
  q.up->clear_finished();
  std::vector<std::string> left;
  for (const auto& it : q.items()) left.push_back(it.id);
  EXPECT_EQ(left, (std::vector<std::string>{"queued", "running", "paused"}));
  EXPECT_EQ(read_file(q.queue_file()), items_json(q.items()));
}

TEST(QueueOperations, CancelAllCancelsWaitingItemsAndFiresEveryToken) {
  StatusQueue q;
  rt::CancellationToken stale;
  q.with_state([&](UploaderState& s) { s.cancel_tokens["done"] = stale; });
  q.up->cancel_all();
  for (ItemStatus s : kAll) {
    const bool active = s == ItemStatus::Queued || s == ItemStatus::Running;
    auto it = q.up->get_item(status_name(s));
    ASSERT_TRUE(it);
    EXPECT_EQ(it->status, active ? ItemStatus::Cancelled : s);
    EXPECT_EQ(it->error, "old") << "the error text is left alone";
  }
  EXPECT_TRUE(q.running_token.is_cancelled());
  EXPECT_TRUE(stale.is_cancelled());
  EXPECT_EQ(q.with_state([](UploaderState& st) { return st.cancel_tokens.size(); }), 2u);
  EXPECT_EQ(read_file(q.queue_file()), items_json({*q.up->get_item("error"), *q.up->get_item("paused")}));
}

TEST(QueueOperations, RetryRequeuesAndForgetsTheUpload) {
  for (ItemStatus s : kAll) {
    StatusQueue q;
    const std::string id(status_name(s));
    q.with_state([&](UploaderState& st) {
      for (auto& it : st.items) {
        it.loaded = 10;
        it.key = "k";
        it.upload_id = "u";
        it.part_size = 8;
        it.verified = true;
        it.etags = {{1, "e"}};
      }
    });
    const Item before = *q.up->get_item(id);
    q.up->retry(id);
    const Item after = *q.up->get_item(id);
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
    EXPECT_EQ(q.workers_started(), 1) << id;
    EXPECT_FALSE(fs::exists(q.queue_file())) << "retry does not save";
  }

  Engine e;
  e.set_items({item("x", ItemStatus::Error), item("x", ItemStatus::Error)});
  e.up->retry("x");
  e.up->retry("nobody");
  EXPECT_EQ(e.items()[0].status, ItemStatus::Queued);
  EXPECT_EQ(e.items()[1].status, ItemStatus::Error) << "only the first item with the id";
  EXPECT_EQ(e.workers_started(), 1) << "the worker was already marked as starting";
}

// ---- Snapshot, report and sizes.

TEST(Snapshot, CopiesTheStateAndCountsTheSummary) {
  StatusQueue q;
  q.with_state([](UploaderState& s) {
    s.items.push_back(s.items[2]);  // a second done item
    s.items.back().size = 24;
    s.speed = 1234.5;
    s.route = "Ruta directa (45 ms)";
    s.dest_dir = "R/";
    s.running = true;
  });
  const StateSnapshot snap = q.up->snapshot();
  EXPECT_EQ(snap.items, q.items());
  EXPECT_TRUE(snap.running);
  EXPECT_EQ(snap.speed, 1234.5);
  EXPECT_EQ(snap.route, "Ruta directa (45 ms)");
  EXPECT_EQ(snap.dest_dir, "R/");
  EXPECT_EQ(snap.summary, (Summary{.done = 2, .bytes = 1024, .skipped = 1, .errors = 1, .active = 2, .paused = 1}));
}

TEST(Snapshot, JsonForm) {
  StateSnapshot s;
  s.items = {item("a", ItemStatus::Running)};
  s.running = true;
  s.speed = 1500;
  s.route = "Ruta acelerada (70 ms)";
  s.dest_dir = "R/\"x\"/";
  s.summary = {1, 2, 3, 4, 5, 6};
  std::string out;
  ASSERT_TRUE(write_snapshot_json(s, out));
  EXPECT_EQ(out, "{\"items\":" + items_json(s.items) +
                     ",\"running\":true,\"speed\":1500.0,\"route\":\"Ruta acelerada (70 ms)\","
                     "\"dest_dir\":\"R/\\\"x\\\"/\",\"summary\":{\"done\":1,\"bytes\":2,\"skipped\":3,\"errors\":4,"
                     "\"active\":5,\"paused\":6}}");

  s = {};
  s.speed = std::numeric_limits<double>::quiet_NaN();
  out.clear();
  ASSERT_TRUE(write_snapshot_json(s, out));
  EXPECT_EQ(out,
            "{\"items\":[],\"running\":false,\"speed\":null,\"route\":\"\",\"dest_dir\":\"\",\"summary\":{\"done\":0,"
            "\"bytes\":0,\"skipped\":0,\"errors\":0,\"active\":0,\"paused\":0}}");

  s.items = {item("bad", ItemStatus::Done, "/m/\xff")};
  out = "kept";
  EXPECT_FALSE(write_snapshot_json(s, out));
  EXPECT_EQ(out, "kept");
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
  const std::string text = e.up->report_text();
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

TEST(Report, ItemLinesAndSummary) {
  Engine e;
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
  e.set_items(items);
  e.up->set_dest("Proyecto");
  const auto l = lines(e.up->report_text());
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
