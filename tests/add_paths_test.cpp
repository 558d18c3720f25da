// Adding local files and folders: real trees on disk.
#include "uploader/uploader.h"

#include "uploader/path_text.h"

#include "support/json.h"
#include "support/queue_engine.h"
#include "support/temp_dir.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace mavrel::uploader {

namespace {

using mavrel::testing::read_file;
using mavrel::testing::TempDir;
using mavrel::testing::write_file;
namespace fs = std::filesystem;

// The queue-only engine (support/queue_engine.h), its files in config/ beside the test's trees.
struct Engine : mavrel::testing::QueueEngine {
  Engine() : QueueEngine("mavrel-add", "config") {}
};

// (local path, destination) of every item, in queue order.
std::vector<std::pair<std::string, std::string>> placed(const std::vector<Item>& items) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& it : items) out.emplace_back(it.path.native(), it.dest_dir);
  return out;
}

// A multiset, so queue order no longer matters but a (path, destination) pair queued twice still
// counts twice; tests that turn it into a std::set then let such repeats collapse.
std::multiset<std::pair<std::string, std::string>> as_set(const std::vector<Item>& items) {
  auto p = placed(items);
  return {p.begin(), p.end()};
}

// With nothing given, add_paths returns 0, yet the queue file is still written (an empty JSON
// array) and the worker is started once.
TEST(AddPaths, EmptyListStillSavesAndStartsTheWorker) {
  Engine e;
  EXPECT_EQ(e.up->add_paths({}), 0u);
  EXPECT_EQ(e.saved(), "[]");
  EXPECT_EQ(e.workers_started(), 1u);
}

TEST(AddPaths, GivenFilesGoToTheDestinationItself) {
  Engine e;
  const fs::path root = e.dir / "in";
  // Of the seven paths given below, the missing file and the three system names, whatever their
  // case, are dropped; desktop.ini.bak only begins like one and is kept, so 3 are queued.
  for (const char* name : {"a.mov", ".DS_Store", "Desktop.INI", "THUMBS.db", "desktop.ini.bak", "deep/x/y/z.mov"})
    write_file(root / name, name);
  // The destination is given without its slash and stored with one, so every item below lands in
  // "Proyecto/".
  e.up->set_dest("Proyecto");
  const std::uint64_t n = e.up->add_paths({root / "a.mov", e.dir / "missing.mov", root / ".DS_Store",
                                           root / "Desktop.INI", root / "THUMBS.db", root / "desktop.ini.bak",
                                           root / "deep/x/y/z.mov"});
  // A file given directly goes to the destination itself, however deep it sits locally:
  // deep/x/y/z.mov lands in "Proyecto/", not "Proyecto/deep/x/y/".
  EXPECT_EQ(n, 3u);
  const auto items = e.items();
  EXPECT_EQ(placed(items), (std::vector<std::pair<std::string, std::string>>{
                               {(root / "a.mov").native(), "Proyecto/"},
                               {(root / "desktop.ini.bak").native(), "Proyecto/"},
                               {(root / "deep/x/y/z.mov").native(), "Proyecto/"}}));
  EXPECT_EQ(items[0].name, "a.mov");
  // 5 is the length of the content written, which is the file's own name "a.mov".
  EXPECT_EQ(items[0].size, 5u);
  EXPECT_EQ(items[0].status, ItemStatus::Queued);
  // The queue file holds exactly the items as write_items_json renders them, so the add saves the
  // whole queue.
  std::string text;
  ASSERT_TRUE(write_items_json(items, text));
  EXPECT_EQ(e.saved(), text);
  EXPECT_EQ(e.workers_started(), 1u);
}

TEST(AddPaths, SizeAndTimeComeFromTheFileSystem) {
  Engine e;
  const fs::path f = e.dir / "in" / "clip.mov";
  write_file(f, std::string(1234, 'x'));
  write_file(e.dir / "in" / "sub" / "clip2.mov", "yy");
  // UTIME_OMIT leaves the access time alone; the modification time becomes 1700000000 s plus
  // 250000000 ns, which the item holds as 1700000000.25 seconds.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  // clip.mov is queued twice, given directly into the destination and found again under "in/" by
  // the walk; the destinations differ, so neither is a duplicate, and with clip2.mov that makes 3.
  e.up->add_paths({f, e.dir / "in"});
  const auto items = e.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].size, 1234u);
  EXPECT_EQ(items[0].mtime, 1700000000.25);
  for (const auto& it : items) {
    if (it.name == "clip.mov") {
      EXPECT_EQ(it.mtime, 1700000000.25);
    }
  }
}

// The tree of a camera card, with names that are left out.
struct Card {
  fs::path media, card;
  // Ten files are written but only five are expected: Thumbs.db, desktop.ini, the hidden .thumbs
  // and .hidden folders and the hidden .keep are left out, and only_folders holds no file at all.
  explicit Card(const fs::path& base) : media(base / "Media"), card(media / "Card01") {
    for (const char* f : {"notes.txt", "DCIM/100/clip.mp4", "DCIM/100/clip2.mp4", "DCIM/101/a.mp4",
                          "DCIM/Thumbs.db", "DCIM/.thumbs/t.jpg", ".hidden/secret.mp4", "A/B/deep.mov",
                          "desktop.ini", "empty/.keep"})
      write_file(card / f, f);
    fs::create_directories(card / "only_folders" / "x" / "y");
  }
  std::set<std::pair<std::string, std::string>> expected(const std::string& dest) const {
    const std::string c = card.native();
    // Each destination is the chosen one, then the card's own folder name, then the file's folders
    // below it.
    return {{c + "/notes.txt", dest + "Card01/"},
            {c + "/DCIM/100/clip.mp4", dest + "Card01/DCIM/100/"},
            {c + "/DCIM/100/clip2.mp4", dest + "Card01/DCIM/100/"},
            {c + "/DCIM/101/a.mp4", dest + "Card01/DCIM/101/"},
            {c + "/A/B/deep.mov", dest + "Card01/A/B/"}};
  }
};

TEST(AddPaths, WalkMirrorsTheFoldersUnderTheDestination) {
  // Run with a destination and with none; with none, the mirrored folders start at "Card01/".
  for (std::string dest : {"Proyecto/", ""}) {
    Engine e;
    Card card(e.dir.path());
    if (!dest.empty()) e.up->set_dest(dest);
    EXPECT_EQ(e.up->add_paths({card.card}), 5u);
    const auto items = e.items();
    const auto got = as_set(items);
    const auto want = card.expected(dest);
    EXPECT_EQ(std::set(got.begin(), got.end()), want);
    for (const auto& it : items) EXPECT_EQ(it.name, it.path.filename().native());
  }
}

TEST(AddPaths, WalkIsDepthFirstWithEachFolderInOneBlock) {
  Engine e;
  const fs::path root = e.dir / "tree";
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int f = 0; f < 3; ++f)
        write_file(root / ("d" + std::to_string(a)) / ("s" + std::to_string(b)) / ("f" + std::to_string(f)), "x");
  for (int f = 0; f < 3; ++f) write_file(root / ("top" + std::to_string(f)), "x");
  // 4 × 4 folders of 3 files each, plus 3 at the top: 51.
  ASSERT_EQ(e.up->add_paths({root}), 4u * 4 * 3 + 3);
  // Every folder's files, at any depth, come as one run of the queue: a sub-folder is walked as
  // soon as it is met, before its parent's later entries.
  const auto items = e.items();
  std::map<std::string, std::vector<std::size_t>> positions;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string d = items[i].dest_dir;
    // Every prefix of the destination that ends at a slash records the index: "tree/d1/s2/" counts
    // for "tree/", "tree/d1/" and "tree/d1/s2/".
    for (std::size_t slash = d.find('/'); slash != std::string::npos; slash = d.find('/', slash + 1))
      positions[d.substr(0, slash + 1)].push_back(i);
  }
  // A folder's indices form one run exactly when the last minus the first, plus one, equals their
  // count; a folder walked in pieces would have a gap.
  for (const auto& [folder, pos] : positions)
    EXPECT_EQ(pos.back() - pos.front() + 1, pos.size()) << folder << " is split";
  EXPECT_EQ(positions["tree/"].size(), items.size());
}

TEST(AddPaths, VeryDeepTreesAreWalkedWhole) {
  Engine e;
  fs::path d = e.dir / "deep";
  std::string dest = "deep/";
  std::set<std::pair<std::string, std::string>> want;
  // Files are written every tenth level of 150, at levels 0 to 140, so 15 levels × 2 = 30 items,
  // the deepest 141 folders down.
  for (int level = 0; level < 150; ++level) {
    d /= "l" + std::to_string(level);
    dest += "l" + std::to_string(level) + "/";
    if (level % 10 == 0) {
      write_file(d / "a.mov", "a");
      write_file(d / "b.mov", "b");
      want.insert({(d / "a.mov").native(), dest});
      want.insert({(d / "b.mov").native(), dest});
    }
  }
  EXPECT_EQ(e.up->add_paths({e.dir / "deep"}), want.size());
  const auto got = as_set(e.items());
  EXPECT_EQ(std::set(got.begin(), got.end()), want);
}

TEST(AddPaths, TrailingSeparatorAndSkippedChosenFolders) {
  Engine e;
  Card card(e.dir.path());
  // A trailing separator still names the folder as Card01, so its name heads every destination
  // rather than being lost.
  EXPECT_EQ(e.up->add_paths({card.card.native() + "/"}), 5u);
  const auto got = as_set(e.items());
  for (const auto& [path, dest] : got) EXPECT_EQ(dest.rfind("Card01/", 0), 0u) << dest;

  Engine f;
  write_file(f.dir / ".cards" / "a.mov", "x");
  write_file(f.dir / "empty" / "sub" / ".keep", "x");
  fs::create_directories(f.dir / "bare");
  // A chosen folder with a hidden name is skipped whole, one holding only a hidden file adds
  // nothing, and an empty one adds nothing.
  EXPECT_EQ(f.up->add_paths({f.dir / ".cards", f.dir / "empty", f.dir / "bare"}), 0u);
}

TEST(AddPaths, DuplicatesOfWaitingItemsAreDropped) {
  // Which statuses block a new item is the Queue's (uploader_queue_test); here the walk's items
  // meet the queued ones.
  Engine e;
  Card card(e.dir.path());
  e.up->set_dest("P");
  // Both copies of the card go in, 5 + 5, since items added in one call are checked only against
  // the queue as it stood.
  EXPECT_EQ(e.up->add_paths({card.card, card.card}), 10u) << "new items are not compared with one another";
  // The walk's five files are all waiting already; notes.txt given directly goes to "P/", not
  // "P/Card01/", so it alone is new.
  EXPECT_EQ(e.up->add_paths({card.card, card.card / "notes.txt"}), 1u)
      << "only the given file, bound for another folder, is new";
  // The same files bound for another destination are new.
  e.up->set_dest("Otro");
  EXPECT_EQ(e.up->add_paths({card.card}), 5u);
  // Cancelled items no longer block.
  e.up->cancel_all();
  // 10 + 1 + 5 + 5 = 21 items, the cancelled ones included.
  EXPECT_EQ(e.up->add_paths({card.card}), 5u);
  EXPECT_EQ(e.items().size(), 21u);
}

TEST(AddPaths, ConcurrentDropsOfTheSameFolderQueueItOnce) {
  Engine e;
  Card card(e.dir.path());
  std::vector<std::uint64_t> counts(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < counts.size(); ++i)
    threads.emplace_back([&, i] { counts[i] = e.up->add_paths({card.card}); });
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  for (auto c : counts) total += c;
  EXPECT_EQ(total, 5u);
  EXPECT_EQ(e.items().size(), 5u);
}

TEST(AddPaths, LinksInsideAWalkAreNeitherFollowedNorQueued) {
  Engine e;
  const fs::path outside = e.dir / "outside";
  write_file(outside / "target.mov", "0123456789");
  write_file(outside / "folder" / "inner.mov", "x");
  const fs::path d = e.dir / "drop";
  write_file(d / "real.mov", "r");
  fs::create_symlink(outside / "target.mov", d / "file_link.mov");
  fs::create_symlink(outside / "folder", d / "folder_link");
  fs::create_symlink(e.dir / "nothing", d / "dangling");
  // The link to a file, the link to a folder and the dangling link are all passed over; only
  // real.mov is queued.
  EXPECT_EQ(e.up->add_paths({d}), 1u);
  EXPECT_EQ(e.items()[0].path, d / "real.mov");
}

TEST(AddPaths, GivenLinksAreFollowed) {
  Engine e;
  const fs::path outside = e.dir / "outside";
  write_file(outside / "target.mov", "0123456789");
  write_file(outside / "card" / "sub" / "c.mov", "c");
  write_file(outside / "card" / ".hidden.mov", "h");
  fs::create_symlink(outside / "target.mov", e.dir / "link.mov");
  fs::create_symlink(outside / "card", e.dir / "CardLink");
  fs::create_symlink(outside / "card", e.dir / ".dotlink");
  fs::create_symlink(e.dir / "nothing", e.dir / "dangling.mov");
  e.up->set_dest("P/");
  // The dangling link yields nothing, and .hidden.mov inside the card is skipped, so 3 of the
  // links' files are queued.
  EXPECT_EQ(e.up->add_paths({e.dir / "link.mov", e.dir / "CardLink", e.dir / ".dotlink", e.dir / "dangling.mov"}),
            3u);
  const auto items = e.items();
  ASSERT_EQ(items.size(), 3u);
  // Queued as the file it points to, which is then opened without following links, under the
  // name the user chose.
  EXPECT_EQ(items[0].path, fs::canonical(outside / "target.mov"));
  EXPECT_EQ(items[0].name, "link.mov");
  EXPECT_EQ(items[0].size, 10u);
  // Files under a chosen folder link keep the link's path, not the target's, and the link's name
  // heads their destination.
  EXPECT_EQ(placed({items[1]})[0], std::make_pair((e.dir / "CardLink/sub/c.mov").native(), std::string("P/CardLink/sub/")));
  // A chosen link with a skipped name loses only its own entry; its contents are still walked.
  EXPECT_EQ(placed({items[2]})[0], std::make_pair((e.dir / ".dotlink/sub/c.mov").native(), std::string("P/.dotlink/sub/")));
}

TEST(AddPaths, PipesAreNotFiles) {
  Engine e;
  const fs::path d = e.dir / "drop";
  write_file(d / "a.mov", "a");
  // The pipe is ignored both inside the walked folder and when given directly; only a.mov is
  // queued.
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(e.up->add_paths({d, d / "pipe"}), 1u);
}

// Runs fn on a thread that the file permissions bind even when the tests run as root: the thread
// drops its own capabilities to override them. False when that cannot be arranged.
bool run_bound_by_permissions(const std::function<void()>& fn) {
  // Without root the permissions already bind, so fn runs on the caller's thread.
  if (::geteuid() != 0) {
    fn();
    return true;
  }
  bool dropped = false;
  std::thread t([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    // Both capabilities are numbered below 32, so they sit in the first word of the data; clearing
    // them from the effective set alone makes the permission bits apply.
    const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~mask;
    if (::syscall(SYS_capset, &header, data) != 0) return;  // only this thread changes
    dropped = true;
    fn();
  });
  t.join();
  return dropped;
}

TEST(AddPaths, UnreadableFolderIsLeftOutAndTheWalkGoesOn) {
  Engine e;
  const fs::path d = e.dir / "drop";
  write_file(d / "a" / "1.mov", "1");
  write_file(d / "locked" / "2.mov", "2");
  write_file(d / "locked" / "inner" / "3.mov", "3");
  write_file(d / "z" / "4.mov", "4");
  // The locked folder's 2.mov and its inner/3.mov can't be listed, so only the walk's other
  // branches, a and z, give items: 2.
  fs::permissions(d / "locked", fs::perms::none);
  std::uint64_t n = 0;
  if (!run_bound_by_permissions([&] { n = e.up->add_paths({d}); }))
    GTEST_SKIP() << "running as root and the thread cannot drop its permission override";
  EXPECT_EQ(n, 2u);
  std::set<std::string> names;
  for (const auto& it : e.items()) names.insert(it.name);
  EXPECT_EQ(names, (std::set<std::string>{"1.mov", "4.mov"}));
}

TEST(AddPaths, NamesThatAreNotTextKeepTheirBytesAndGetRemoteNamesOfTheirOwn) {
  Engine e;
  const fs::path d = e.dir / "drop";
  write_file(d / "ok.mov", "o");
  e.up->set_dest("P");
  ASSERT_EQ(e.up->add_paths({d}), 1u);
  const std::string before = e.saved();

  const fs::path odd = e.dir / "card\xfe";
  // Each byte that is not text appears in the remote name as a percent sign and two uppercase hex
  // digits, as ".%FF" and "card%FE" below show.
  write_file(odd / "sub\xff" / ".\xff", "x");  // not text, so not skipped by its leading dot
  write_file(odd / "sub\xff" / "Thumbs.db", "x");
  EXPECT_EQ(e.up->add_paths({odd}), 1u);
  const Item it = e.items().back();
  EXPECT_EQ(it.name, ".%FF");
  EXPECT_EQ(it.dest_dir, "P/card%FE/sub%FF/") << "folders too: two such folders never become one";
  EXPECT_EQ(it.path, odd / "sub\xff" / ".\xff") << "the local path keeps its bytes";
  // The queue file holds it in a form that reads back as the same bytes, after the other items,
  // whose text is as before.
  const std::string now = e.saved();
  // The new item is appended, so all but the last character of the earlier text, the end of the
  // list, must be unchanged.
  ASSERT_EQ(now.substr(0, before.size() - 1), before.substr(0, before.size() - 1)) << now;
  const auto back = read_items_json(now);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  // Read back, the path has the same bytes as the local file.
  EXPECT_EQ((*back)[1].path, it.path);
}

TEST(AddPaths, JobTakesTheTextsAsPaths) {
  Engine e;
  write_file(e.dir / "in" / " spaced .mov", "x");
  auto up = e.up;
  // Spaces at either end of a name are kept, not trimmed; the second path names no file, so 1 is
  // queued.
  EXPECT_EQ(add_paths_job(up, {(e.dir / "in" / " spaced .mov").native(), (e.dir / "in" / "spaced.mov").native()}),
            1u);
  EXPECT_EQ(e.items()[0].name, " spaced .mov");

  // A file whose name is not text, picked in the open dialog (which hands over the file system's
  // bytes) or dropped, reaches the job as text through the page's JSON and is queued as itself.
  const fs::path odd = e.dir / "in" / "caf\xe9.mov";
  write_file(odd, "x");
  // The path's text goes through a JSON dump and parse, as it would through the page, and must
  // come back to the same bytes in the job.
  const std::string through_page =
      testing::Json::parse(testing::Json(pathtext::path_to_text(odd.native())).dump()).get<std::string>();
  EXPECT_EQ(add_paths_job(up, {through_page}), 1u);
  EXPECT_EQ(e.items()[1].path, odd);
  EXPECT_EQ(e.items()[1].name, "caf%E9.mov");
}

}  // namespace
}  // namespace mavrel::uploader
