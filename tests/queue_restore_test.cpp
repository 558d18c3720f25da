// The queue file's reading on several threads against the reading on one: the same items, texts
// and refusals for every text, however the file is cut into runs, blocks and threads.
#include "uploader/queue_restore.h"

#include "json/array_split.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace mavrel::uploader {
namespace {

using json::ArraySplitter;

std::vector<std::string> split(std::string_view text, std::size_t run, std::size_t piece, bool* ok) {
  ArraySplitter::Limits limits;
  limits.run = run;
  ArraySplitter s(limits);
  std::vector<std::string> runs;
  for (std::size_t at = 0; at < text.size(); at += piece) s.add(text.substr(at, piece), runs);
  *ok = s.finish();
  return runs;
}

TEST(ArraySplitter, CutsOnlyAtTheArraysOwnCommasWhereverThePiecesEnd) {
  // Commas, brackets, quotes and backslashes inside strings and nested values are not the array's.
  const std::string text = " [ {\"a\":\"x,]\\\"\\\\\"} ,\n[1,[2,\"]\"]] ,\"s\\\\\",{\"b\":{\"c\":[]}},-1.5e3 ]\t";
  const std::vector<std::string> each = {"[ {\"a\":\"x,]\\\"\\\\\"} ]", "[\n[1,[2,\"]\"]] ]", "[\"s\\\\\"]",
                                         "[{\"b\":{\"c\":[]}}]", "[-1.5e3 ]"};
  for (std::size_t piece = 1; piece <= text.size(); ++piece) {
    bool ok = false;
    EXPECT_EQ(split(text, 1, piece, &ok), each) << piece;
    EXPECT_TRUE(ok) << piece;
    // Runs of at least 20 bytes: the elements as written, several to a run.
    EXPECT_EQ(split(text, 20, piece, &ok),
              (std::vector<std::string>{"[ {\"a\":\"x,]\\\"\\\\\"} ,\n[1,[2,\"]\"]] ]", "[\"s\\\\\",{\"b\":{\"c\":[]}}]",
                                        "[-1.5e3 ]"}))
        << piece;
    EXPECT_TRUE(ok) << piece;
    EXPECT_EQ(split(text, 1 << 20, piece, &ok),
              (std::vector<std::string>{"[ {\"a\":\"x,]\\\"\\\\\"} ,\n[1,[2,\"]\"]] ,\"s\\\\\",{\"b\":{\"c\":[]}},-1.5e3 ]"}));
    EXPECT_TRUE(ok) << piece;
  }
  bool ok = false;
  EXPECT_TRUE(split(" [ \n] ", 1, 1, &ok).empty());
  EXPECT_TRUE(ok);
}

TEST(ArraySplitter, LeavesToTheStrictReaderWhatItDoesNotExpect) {
  const std::string deep = "[" + std::string(1100, '[') + std::string(1100, ']') + "]";
  const std::string wide = "[1," + std::string((256 << 10) + 1, ' ') + "2]";
  const std::string long_string = "[\"" + std::string((256 << 10) + 1, 'x') + "\"]";
  const std::string cases[] = {"",    " ",    "\xEF\xBB\xBF[]", "{}",   "1",      "x[]",        "[]x",  "[],",
                               "[",   "[1,",  "[\"a]",         "[1,]", "[1,,2]", "[,1]",       "[1}",  "[1]]",
                               deep, wide, long_string, "\"[\"", "[1] " + std::string((256 << 10) + 1, ' ')};
  for (const auto& text : cases) {
    bool ok = true;
    split(text, 1, 3, &ok);
    EXPECT_FALSE(ok) << text.substr(0, 40);
  }
  // Within the bounds, a gap or a nesting is the reader's as usual.
  bool ok = false;
  split("[" + std::string(1000, '[') + std::string(1000, ']') + ",\"" + std::string(200 << 10, 'x') + "\"]", 1, 4096, &ok);
  EXPECT_TRUE(ok);
}

// What a restore gave: the items and their texts, or nothing.
struct Outcome {
  std::optional<std::vector<Item>> items;
  std::vector<std::string> texts;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome outcome(std::optional<RestoredQueue> r) {
  Outcome o;
  if (!r) return o;
  for (const auto& t : r->texts) o.texts.push_back(t ? *t : "(none)");
  o.items = std::move(r->items);
  return o;
}

class QueueRestore : public ::testing::Test {
 protected:
  QueueRestore() {
    testing::write_file(dir_ / "a.mov", "a");
    testing::write_file(dir_ / "b ,]\"\\.mov", "bb");
  }

  // An item as the queue file holds it; `path` is a JSON string's inside, `more` more members.
  std::string item(const std::string& id, const std::string& path, const std::string& status = "paused",
                   const std::string& more = "") const {
    return "{\"id\":\"" + id + "\",\"path\":\"" + dir_.path().string() + "/" + path + "\",\"name\":\"n\",\"size\":10" +
           ",\"mtime\":1.5,\"dest_dir\":\"D/\",\"status\":\"" + status + "\",\"loaded\":3,\"part_size\":4" +
           ",\"etags\":{\"1\":\"e\"}" + more + "}";
  }
  std::string a(const std::string& id, const std::string& more = "") const { return item(id, "a.mov", "paused", more); }
  std::string b(const std::string& id) const { return item(id, "b ,]\\\"\\\\.mov", "error"); }

  static int open_file(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }

  // The text restored from a file by today's single thread, and by restore_queue in each way.
  // With `split_whole`, a text that reads is one the splitter cuts (so the runs were read apart).
  void expect_same(const std::string& text, const std::vector<RestoreOptions>& ways, std::uint64_t extra = 0,
                   bool split_whole = false) {
    const auto file = dir_ / "pc-queue.json";
    testing::write_file(file, text);
    const std::uint64_t size = text.size() + extra;
    const int one = open_file(file);
    ASSERT_GE(one, 0);
    const Outcome want = outcome(restore_queue_serially(one, size, true));
    ::close(one);
    if (split_whole && want.items) {
      bool ok = false;
      split(text, 1, 7, &ok);
      EXPECT_TRUE(ok) << text;
    }
    for (const auto& way : ways) {
      const int fd = open_file(file);
      ASSERT_GE(fd, 0);
      Outcome got = outcome(restore_queue(fd, size, way));
      ::close(fd);
      if (!way.texts) got.texts = want.texts;  // texts not asked for: only the items compare
      EXPECT_EQ(got, want) << "threads " << way.threads << ", run " << way.run << ", block " << way.block << ": "
                           << text.substr(0, 300);
    }
  }

  static RestoreOptions way(bool texts, unsigned threads, std::size_t run, std::size_t block) {
    RestoreOptions o;
    o.texts = texts;
    o.threads = threads;
    o.run = run;
    o.block = block;
    return o;
  }

  const std::vector<RestoreOptions> ways_ = {way(true, 1, 1, 1), way(true, 3, 1, 7), way(false, 4, 200, 64),
                                             way(true, 2, 256 << 10, 1 << 20), way(true, 0, 500, 4096)};
  testing::TempDir dir_{"mavrel-restore-test"};
};

TEST_F(QueueRestore, EveryTextGivesTodaysItemsOrTodaysRefusal) {
  const std::string two = "[" + a("1") + "," + b("2") + "]";
  const std::string cases[] = {
      two,
      "[]",
      " \r\n\t[ \n ] \n",
      "[" + a("1") + "]",
      "[" + a("1") + "," + item("gone", "missing.mov") + "," + b("3") + "," + a("4") + "]",
      " [ " + a("1") + " ,\n " + b("2") + " \t] \n",
      "[" + a("1", ",\"x\":[1,{\"y\":\"],[\"}],\"x\":null") + "," + a("2") + "]",  // unknown members, even repeated
      R"([["i",")" + dir_.path().string() + R"(/a.mov","n",1,2.5,"d/","running"],["j","/gone","m",2,0,"","done",4]])",
      "[" + a("1", ",\"etags\":{}") + "]",  // a field twice
      "[" + a("1") + "," + item("2", "a.mov", "nope") + "]",
      "[" + a("1") + "," + a("\\u00f1\\ud83d\\ude00") + "]",
      "[" + a("1") + "," + a("\\ud800") + "]",  // a lone surrogate
      "[" + a("1") + "," + a("x\xff") + "]",    // not UTF-8
      "[" + a("1") + "," + a("x\x01") + "]",    // a control character
      "[" + a("1", ",\"size\":1e2") + "]",
      "[" + a("1", ",\"mtime\":-0") + "]",
      "[" + a("1", ",\"mtime\":01") + "]",
      "[" + a("1") + ",," + a("2") + "]",
      "[," + a("1") + "]",
      "[" + a("1") + ",]",
      "[" + a("1") + "] x",
      "[" + a("1") + "][]",
      "[" + a("1") + "],",
      "\xEF\xBB\xBF[" + a("1") + "]",
      "[" + a("1") + "\xEF\xBB\xBF]",
      "[" + a("1") + "}",
      "{\"items\":[" + a("1") + "]}",
      "[[" + a("1") + "]]",
      "[1,2]",
      "[null]",
      "null",
      "",
      " ",
      "[\"" + a("1") + "\"]",
  };
  for (const auto& text : cases) expect_same(text, ways_, 0, true);
}

TEST_F(QueueRestore, AFileCutShortAnywhereIsRefusedAsToday) {
  const std::string two = " [" + a("1") + ", " + b("2") + "] ";
  const std::vector<RestoreOptions> ways = {way(true, 1, 1, 5), way(true, 3, 1, 64 << 10)};
  for (std::size_t n = 0; n <= two.size(); ++n) expect_same(two.substr(0, n), ways);
  // The file ends before the size it was opened with.
  expect_same(two, ways, 1);
  expect_same(two.substr(0, two.size() - 2), ways, 2);
}

TEST_F(QueueRestore, LongStretchesAndDeepNestingAreLeftToTheReadersBounds) {
  const std::vector<RestoreOptions> ways = {way(true, 1, 1, 1 << 20), way(true, 3, 1000, 4096)};
  const std::string cases[] = {
      // Beyond the splitter's bounds but within the reader's: read.
      "[" + a("1") + "," + std::string(300 << 10, ' ') + a("2") + "]",
      "[" + a("1", ",\"note\":\"" + std::string(300 << 10, 'x') + "\"") + "]",
      "[" + a("1", ",\"note\":" + std::string(2000, '[') + std::string(2000, ']')) + "]",
      // Beyond the reader's own bound on a token (1 MiB): refused.
      "[" + a("1") + "," + std::string((1 << 20) + 100, ' ') + a("2") + "]",
      "[" + a("1", ",\"note\":\"" + std::string((1 << 20) + 100, 'x') + "\"") + "]",
      "[" + a("1") + "]" + std::string((1 << 20) + 100, '\n'),
  };
  for (const auto& text : cases) expect_same(text, ways);
}

TEST_F(QueueRestore, ALongQueueOnManyThreadsKeepsItsOrderAndItsRefusals) {
  std::string text = "[";
  std::vector<std::string> items;
  for (int i = 0; i < 3000; ++i) {
    const std::string id = std::to_string(i);
    items.push_back(i % 3 == 0 ? a(id) : i % 3 == 1 ? b(id) : item(id, "gone-" + id + ".mov"));
  }
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ",\n" : "") + items[i];
  const std::vector<RestoreOptions> ways = {way(true, 4, 2000, 10000), way(false, 8, 1, 1 << 20),
                                            way(true, 0, 256 << 10, 1 << 20)};
  expect_same(text + "]", ways, 0, true);

  // The same queue read, with 2,000 of its 3,000 items kept and in order.
  const auto file = dir_ / "pc-queue.json";
  const int fd = open_file(file);
  ASSERT_GE(fd, 0);
  const auto back = restore_queue(fd, text.size() + 1, way(true, 4, 2000, 10000));
  ::close(fd);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->items.size(), 2000u);
  ASSERT_EQ(back->texts.size(), 2000u);
  for (std::size_t i = 0; i < back->items.size(); ++i) {
    EXPECT_EQ(back->items[i].id, std::to_string(i / 2 * 3 + i % 2));
    EXPECT_EQ(back->items[i].status, i % 2 ? ItemStatus::Error : ItemStatus::Paused);
  }

  // One item that breaks the rules, near the end or at the start, refuses the whole file.
  for (const std::size_t bad : {std::size_t{2900}, std::size_t{0}}) {
    std::string refused = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
      refused += (i ? "," : "") + (i == bad ? item(std::to_string(i), "a.mov", "Paused") : items[i]);
    expect_same(refused + "]", ways);
  }
}

}  // namespace
}  // namespace mavrel::uploader
