// Files above 32 MiB: multipart uploads against the fake service and object store. Parts that
// arrive whole, the part-URL batches, the process-wide limit of eight parts, a failing part that
// stops its siblings, cancellation with its abort, and resumption with only the missing parts.
#include "support/json.h"
#include "support/upload_env.h"
#include "uploader/transfer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace mavrel::uploader {
namespace {

using namespace std::chrono_literals;
using testing::PutFault;
using testing::UploadEnv;

constexpr std::uint64_t MiB32 = 33'554'432;

PutFault on_part(PutFault::Kind kind, std::set<std::uint32_t> parts) {
  PutFault f;
  f.kind = kind;
  f.match = [parts](const testing::StoreRequest& r) { return parts.count(r.part_number()) > 0; };
  return f;
}

std::vector<std::uint32_t> part_numbers(const std::vector<testing::StoreRequest>& puts, const std::string& upload_id) {
  std::vector<std::uint32_t> out;
  for (const auto& p : puts)
    if (p.upload_id() == upload_id) out.push_back(p.part_number());
  std::sort(out.begin(), out.end());
  return out;
}

struct UrlAsk {
  std::string key, upload_id, first, last, accelerate;
  bool operator==(const UrlAsk&) const = default;
};
std::vector<UrlAsk> url_asks(const testing::FakeService& service) {
  std::vector<UrlAsk> out;
  for (const auto& r : service.requests_to("/api/upload/urls")) {
    const auto params = r.params();
    auto get = [&](const char* k) { return params.count(k) ? params.find(k)->second : std::string("(none)"); };
    out.push_back({get("key"), get("uploadId"), get("first"), get("last"), get("accelerate")});
  }
  return out;
}

TEST(MultipartUpload, LargeFilesArriveWholeInPartsOfTheProposedSize) {
  UploadEnv env;
  const auto small = env.make_file("a.mov", MiB32 + 1, 3);
  const auto large = env.make_file("b.mov", 100'000'000, 4);
  const auto ids = env.add({small, large});
  ASSERT_TRUE(env.wait_idle()) << env.describe();

  struct Expect {
    std::filesystem::path file;
    std::uint64_t size;
    std::vector<std::uint32_t> parts;
  };
  const Expect expected[] = {{small, MiB32 + 1, {1, 2}}, {large, 100'000'000, {1, 2, 3}}};
  const auto puts = env.store.puts();
  const auto completed = env.service.completed_uploads();
  ASSERT_EQ(completed.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto item = env.item(ids[i]);
    SCOPED_TRACE(item.name);
    EXPECT_EQ(item.status, ItemStatus::Done) << item.error.value_or("");
    EXPECT_TRUE(item.verified);
    EXPECT_EQ(item.loaded, expected[i].size);
    EXPECT_EQ(item.part_size, MiB32);
    EXPECT_EQ(item.etags.size(), expected[i].parts.size());
    const auto obj = env.store.object(UploadEnv::key_of(item.name));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->size, expected[i].size);
    EXPECT_EQ(obj->md5, testing::md5_of_file(expected[i].file.string()));
    EXPECT_EQ(obj->parts, expected[i].parts.size());
    ASSERT_TRUE(item.upload_id);
    EXPECT_EQ(part_numbers(puts, *item.upload_id), expected[i].parts) << "one PUT per part";

    // Completed with every ETag as received (quoted), ascending.
    auto c = std::find_if(completed.begin(), completed.end(), [&](const auto& u) { return u.upload_id == *item.upload_id; });
    ASSERT_NE(c, completed.end());
    EXPECT_EQ(c->key, *item.key);
    ASSERT_EQ(c->parts.size(), expected[i].parts.size());
    for (std::size_t p = 0; p < c->parts.size(); ++p) {
      EXPECT_EQ(c->parts[p].first, expected[i].parts[p]);
      EXPECT_EQ(c->parts[p].second, item.etags.at(c->parts[p].first));
      EXPECT_EQ(c->parts[p].second.front(), '"');
    }
  }
  for (const auto& p : puts) {
    EXPECT_FALSE(p.header("Content-Type")) << "parts carry no content type";
    EXPECT_TRUE(p.body_complete);
  }
  // The last part holds the rest: a single byte for 32 MiB + 1.
  for (const auto& p : puts) {
    if (p.key == UploadEnv::key_of("a.mov") && p.part_number() == 2) {
      EXPECT_EQ(p.body_size, 1u);
    }
  }
  // URLs come in batches from the part that missed to the last part; a part whose URL another
  // part's batch brought asks for none, so the first parts of successive asks only go down.
  for (const auto& id : {env.item(ids[0]).upload_id, env.item(ids[1]).upload_id}) {
    std::vector<int> firsts;
    for (const auto& a : url_asks(env.service)) {
      if (a.upload_id != *id) continue;
      firsts.push_back(std::stoi(a.first));
      EXPECT_EQ(a.last, id == env.item(ids[0]).upload_id ? "2" : "3");
      EXPECT_EQ(a.accelerate, "0");
    }
    ASSERT_FALSE(firsts.empty());
    EXPECT_TRUE(std::is_sorted(firsts.rbegin(), firsts.rend()) &&
                std::adjacent_find(firsts.begin(), firsts.end()) == firsts.end())
        << "asks must go down strictly";
  }
  // The worker saves the queue as its last step, after it has cleared its running flag.
  EXPECT_TRUE(env.wait([&] { return testing::read_file(env.config_dir / "pc-queue.json") == "[]"; }))
      << testing::read_file(env.config_dir / "pc-queue.json");
}

TEST(MultipartUpload, AFailingPartStopsItsSiblingsAndNothingIsCompleted) {
  UploadEnv env;
  env.store.push_fault(on_part(PutFault::Kind::Hold, {1}));
  env.store.push_fault(on_part(PutFault::Kind::Hold, {3}));
  // Part 2 is answered only once parts 1 and 3 are held, so that both are in flight when it fails.
  auto wrong = on_part(PutFault::Kind::WrongEtag, {2});
  wrong.before_answer = [&store = env.store] { store.wait_until([&store] { return store.held() == 2; }); };
  env.store.push_fault(wrong);
  const auto ids = env.add({env.make_sparse("a.mov", 100'000'000)});
  ASSERT_TRUE(env.wait_idle()) << env.describe() << "the item ends while parts 1 and 3 are still held at the store";
  EXPECT_EQ(env.store.held(), 2u);
  env.store.release_holds();
  ASSERT_TRUE(env.wait([&] { return env.store.running_puts() == 0; }));

  const auto item = env.item(ids[0]);
  EXPECT_EQ(item.status, ItemStatus::Error);
  EXPECT_EQ(item.error, std::optional<std::string>("La verificación MD5 no coincide"));
  EXPECT_FALSE(item.verified);
  EXPECT_TRUE(item.key && item.upload_id) << "the upload stays on the item";
  EXPECT_TRUE(item.etags.empty());
  const auto puts = env.store.puts();
  ASSERT_EQ(puts.size(), 3u) << "the stopped parts are not retried";
  for (const auto& p : puts) {
    if (p.part_number() == 2) continue;
    EXPECT_FALSE(p.body_complete) << "part " << p.part_number() << " was cut off";
  }
  EXPECT_TRUE(env.service.completed_uploads().empty());
  EXPECT_TRUE(env.service.aborted_uploads().empty()) << "only a cancelled upload is aborted";
}

TEST(MultipartUpload, CancellingStopsEveryPartAndAbortsTheUpload) {
  UploadEnv env;
  env.store.push_faults(3, [] {
    PutFault f;
    f.kind = PutFault::Kind::Hold;
    f.after_bytes = 1;
    return f;
  }());
  const auto ids = env.add({env.make_sparse("a.mov", 100'000'000)});
  ASSERT_TRUE(env.wait([&] { return env.store.held() == 3; }));
  env.up().cancel(ids[0]);
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  env.store.release_holds();
  ASSERT_TRUE(env.wait([&] { return env.store.running_puts() == 0; }));

  const auto item = env.item(ids[0]);
  EXPECT_EQ(item.status, ItemStatus::Cancelled);
  ASSERT_TRUE(item.key && item.upload_id);
  EXPECT_EQ(env.service.aborted_uploads(),
            (std::vector<std::pair<std::string, std::string>>{{*item.key, *item.upload_id}}));
  EXPECT_EQ(env.store.aborted_uploads(), std::vector<std::string>{*item.upload_id});
  EXPECT_TRUE(env.service.completed_uploads().empty());
  const auto puts = env.store.puts();
  EXPECT_EQ(puts.size(), 3u);
  for (const auto& p : puts) EXPECT_FALSE(p.body_complete);
}

TEST(MultipartUpload, ResumesWithOnlyTheMissingPartsAfterARestart) {
  UploadEnv env;
  env.store.push_fault(on_part(PutFault::Kind::Hold, {2}));
  const auto file = env.make_file("a.mov", 100'000'000, 9);
  const auto ids = env.add({file});
  ASSERT_TRUE(env.wait([&] { return env.item(ids[0]).etags.size() == 2 && env.store.held() == 1; }));
  const auto first = env.item(ids[0]);
  EXPECT_EQ(first.etags.count(2), 0u);
  EXPECT_GE(first.loaded, 2 * MiB32) << "finished parts count whole";
  EXPECT_LE(first.loaded, 100'000'000u);
  // Saved while part 2 is still in flight: the queue file comes to hold both finished parts (it is
  // written after the lock is released, so it may trail the memory for a moment).
  std::optional<std::vector<Item>> saved;
  ASSERT_TRUE(env.wait([&] {
    saved = read_items_json(testing::read_file(env.config_dir / "pc-queue.json"));
    return saved && saved->size() == 1 && (*saved)[0].etags == first.etags;
  })) << "saved: " << testing::read_file(env.config_dir / "pc-queue.json") << "\n" << env.describe();
  EXPECT_EQ(env.store.held(), 1u) << "saved before the held part ended";

  // The run ends with the part still in flight (as when the program goes away); the item pauses.
  env.up().interrupt(ids[0]);
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Paused);
  env.stop();
  const auto puts_before = env.store.puts().size();
  const auto inits_before = env.service.requests_to("/api/upload/init").size();

  env.start();
  const auto restored = env.item(ids[0]);
  EXPECT_EQ(restored.status, ItemStatus::Paused);
  EXPECT_EQ(restored.upload_id, first.upload_id);
  EXPECT_EQ(restored.etags, first.etags);
  EXPECT_EQ(restored.loaded, 2 * MiB32);
  env.up().resume_paused();
  ASSERT_TRUE(env.wait_idle()) << env.describe();

  const auto done = env.item(ids[0]);
  EXPECT_EQ(done.status, ItemStatus::Done) << done.error.value_or("");
  EXPECT_EQ(env.service.requests_to("/api/upload/init").size(), inits_before) << "resumed, not negotiated again";
  const auto puts = env.store.puts();
  ASSERT_EQ(puts.size(), puts_before + 1);
  EXPECT_EQ(puts.back().part_number(), 2u);
  const auto asks = url_asks(env.service);
  ASSERT_FALSE(asks.empty());
  EXPECT_EQ(asks.back(), (UrlAsk{*first.key, *first.upload_id, "2", "3", "0"}));
  const auto obj = env.store.object(UploadEnv::key_of("a.mov"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->md5, testing::md5_of_file(file.string()));
}

// A paused queue item for a file as add_paths makes it: its real size and modification time.
Item paused_item_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  auto item = Item::make(p,
                         std::chrono::system_clock::time_point{} + std::chrono::seconds(st.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec),
                         static_cast<std::uint64_t>(st.st_size), UploadEnv::kDest);
  item.status = ItemStatus::Paused;
  return item;
}

TEST(MultipartUpload, AStoredUploadThatCannotBeResumedStartsAfresh) {
  UploadEnv env;
  // Hand-edited queue entries: an upload id without a key, a part size below the minimum, and one
  // far above what the store accepts (which a part buffer of that size would not survive).
  auto no_key = paused_item_of(env.make_file("a.mov", MiB32 + 10, 1));
  no_key.upload_id = "lost";
  no_key.part_size = MiB32;
  no_key.etags[1] = "\"x\"";
  auto tiny = paused_item_of(env.make_file("b.mov", MiB32 + 20, 2));
  tiny.key = UploadEnv::key_of("b.mov");
  tiny.upload_id = env.store.create_multipart(*tiny.key);
  tiny.part_size = 1000;
  auto huge = paused_item_of(env.make_file("c.mov", MiB32 + 30, 3));
  huge.key = UploadEnv::key_of("c.mov");
  huge.upload_id = env.store.create_multipart(*huge.key);
  huge.part_size = std::uint64_t{1} << 63;
  std::string text;
  ASSERT_TRUE(write_items_json({no_key, tiny, huge}, text));
  env.stop();
  testing::write_file(env.config_dir / "pc-queue.json", text);
  env.start();
  env.up().resume_paused();
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  for (const auto& [id, name] : {std::pair{no_key.id, "a.mov"}, std::pair{tiny.id, "b.mov"}, std::pair{huge.id, "c.mov"}}) {
    const auto item = env.item(id);
    EXPECT_EQ(item.status, ItemStatus::Done) << name << ": " << item.error.value_or("");
    EXPECT_EQ(item.part_size, MiB32);
    EXPECT_EQ(item.etags.size(), 2u);
    EXPECT_NE(item.upload_id, std::optional<std::string>("lost"));
    EXPECT_EQ(env.store.object(UploadEnv::key_of(name))->md5,
              testing::md5_of_file((env.dir / "files" / name).string()));
  }
  EXPECT_EQ(env.service.requests_to("/api/upload/init").size(), 3u);
  // The stored uploads that cannot go on are given up at the service, not left behind.
  auto aborted = env.service.aborted_uploads();
  std::sort(aborted.begin(), aborted.end());
  auto expected = std::vector<std::pair<std::string, std::string>>{{*tiny.key, *tiny.upload_id}, {*huge.key, *huge.upload_id}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(aborted, expected);
}

// Puts another file of `size` bytes in the file's place, as an editor saves: written beside it,
// then renamed over it.
void replace_by_rename(UploadEnv& env, const std::filesystem::path& p, std::uint64_t size) {
  const auto fresh = env.make_file("." + p.filename().string() + ".new", size, 99);
  std::filesystem::rename(fresh, p);
}

TEST(MultipartUpload, AResumedUploadOfAFileChangedMeanwhileTakesTheFileAsItIs) {
  // The first run ends with parts 1 and 3 sent (as when the program is killed); the file changes
  // before the next run resumes it. It goes as it is then: the stored upload goes on when the file
  // kept its size (its stored parts read again, those that differ sent again), and is aborted for a
  // new one when it did not. A link in its place is not sent.
  struct Case {
    const char* name;
    std::function<void(UploadEnv&, const std::filesystem::path&)> change;
    bool resumed = false;                  // the stored upload goes on
    std::optional<std::uint64_t> uploaded;  // none: ends in error
  };
  const Case cases[] = {
      {"rewritten in place inside a part already sent",
       [](UploadEnv&, const std::filesystem::path& p) { testing::rewrite_start(p); }, true, 100'000'000},
      {"replaced by rename with a file of its size",
       [](UploadEnv& env, const std::filesystem::path& p) { replace_by_rename(env, p, 100'000'000); }, true,
       100'000'000},
      {"cut short", [](UploadEnv&, const std::filesystem::path& p) { std::filesystem::resize_file(p, 40'000'000); },
       false, 40'000'000},
      {"grown", [](UploadEnv&, const std::filesystem::path& p) { std::filesystem::resize_file(p, 120'000'000); }, false,
       120'000'000},
      {"swapped for a link to a file of its size",
       [](UploadEnv&, const std::filesystem::path& p) {
         const auto other = p.parent_path() / "other.bin";
         std::filesystem::copy_file(p, other);
         std::filesystem::remove(p);
         std::filesystem::create_symlink(other, p);
       },
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadEnv env;
    env.store.push_fault(on_part(PutFault::Kind::Hold, {2}));
    const auto file = env.make_file("a.mov", 100'000'000, 9);
    const auto ids = env.add({file});
    ASSERT_TRUE(env.wait([&] { return env.item(ids[0]).etags.size() == 2 && env.store.held() == 1; }));
    const auto first = env.item(ids[0]);
    env.up().interrupt(ids[0]);
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    env.stop();
    env.store.release_holds(true);
    c.change(env, file);
    const auto puts_before = env.store.puts().size();

    env.start();
    env.up().resume_paused();
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    auto item = env.item(ids[0]);
    const auto aborted_once = std::vector<std::pair<std::string, std::string>>{{*first.key, *first.upload_id}};
    if (!c.uploaded) {
      EXPECT_EQ(item.status, ItemStatus::Error);
      EXPECT_EQ(item.error, std::optional<std::string>("Lectura: no es un archivo regular"));
      EXPECT_FALSE(item.verified);
      EXPECT_EQ(env.store.puts().size(), puts_before) << "nothing of it is sent";
      EXPECT_EQ(env.service.requests_to("/api/upload/init").size(), 1u);
      EXPECT_FALSE(env.store.object(UploadEnv::key_of("a.mov")));
      // The stored upload holds parts of another file: given up at the service when the item is
      // retried, and once.
      env.up().retry(ids[0]);
      ASSERT_TRUE(env.wait_idle()) << env.describe();
      ASSERT_TRUE(env.wait([&] { return !env.service.aborted_uploads().empty(); }));
      EXPECT_EQ(env.service.aborted_uploads(), aborted_once);
      item = env.item(ids[0]);
      EXPECT_EQ(item.status, ItemStatus::Error);
      EXPECT_FALSE(item.upload_id) << "nothing left to abort again";
      continue;
    }
    EXPECT_EQ(item.status, ItemStatus::Done) << item.error.value_or("");
    EXPECT_TRUE(item.verified);
    EXPECT_EQ(item.size, *c.uploaded) << "the item describes the file as it is now";
    if (c.resumed) {
      EXPECT_EQ(item.upload_id, first.upload_id);
      EXPECT_TRUE(env.service.aborted_uploads().empty());
      EXPECT_EQ(env.service.requests_to("/api/upload/init").size(), 1u);
    } else {
      EXPECT_NE(item.upload_id, first.upload_id);
      EXPECT_EQ(env.service.aborted_uploads(), aborted_once);
      EXPECT_EQ(env.service.requests_to("/api/upload/init").size(), 2u);
    }
    const auto obj = env.store.object(UploadEnv::key_of("a.mov"));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->size, *c.uploaded);
    EXPECT_EQ(obj->md5, testing::md5_of_file(file.string())) << "the stored object is the file as it is";
  }
}

TEST(MultipartUpload, AResumeSendsAgainTheStoredPartsThatNoLongerHoldTheFile) {
  // Killed with parts 1 and 3 stored; then 1 MiB inside each of them is edited, the file keeping
  // its size and modification time (a tool that restores the time, a copy that keeps it).
  UploadEnv env;
  env.store.push_fault(on_part(PutFault::Kind::Hold, {2}));
  const auto file = env.make_file("a.mov", 100'000'000, 4);
  const auto ids = env.add({file});
  ASSERT_TRUE(env.wait([&] { return env.item(ids[0]).etags.size() == 2 && env.store.held() == 1; }));
  const auto first = env.item(ids[0]);
  env.up().interrupt(ids[0]);
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  env.stop();
  env.store.release_holds(true);
  const auto when = std::filesystem::last_write_time(file);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const std::string mib(1 << 20, 'e');
    f.seekp(5 << 20);
    f.write(mib.data(), static_cast<std::streamsize>(mib.size()));
    f.seekp(static_cast<std::streamoff>(2 * MiB32 + (3 << 20)));
    f.write(mib.data(), static_cast<std::streamsize>(mib.size()));
  }
  std::filesystem::last_write_time(file, when);
  const auto puts_before = env.store.puts().size();

  env.start();
  env.up().resume_paused();
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  const auto item = env.item(ids[0]);
  EXPECT_EQ(item.status, ItemStatus::Done) << item.error.value_or("");
  EXPECT_TRUE(item.verified);
  EXPECT_EQ(item.upload_id, first.upload_id) << "resumed, not started afresh";
  const auto puts = env.store.puts();
  std::vector<std::uint32_t> sent;
  for (std::size_t i = puts_before; i < puts.size(); ++i) sent.push_back(puts[i].part_number());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::uint32_t>{1, 2, 3}));
  const auto obj = env.store.object(UploadEnv::key_of("a.mov"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->md5, testing::md5_of_file(file.string())) << "one version of the file, not two";
}

TEST(MultipartUpload, AResumeOfAnUnchangedFileSendsOnlyTheMissingParts) {
  // The stored parts are read again, found to hold the file, and not sent again.
  UploadEnv env;
  env.store.push_fault(on_part(PutFault::Kind::Hold, {2}));
  const auto file = env.make_file("a.mov", 100'000'000, 6);
  const auto ids = env.add({file});
  ASSERT_TRUE(env.wait([&] { return env.item(ids[0]).etags.size() == 2 && env.store.held() == 1; }));
  env.up().interrupt(ids[0]);
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  env.stop();
  env.store.release_holds(true);
  const auto puts_before = env.store.puts().size();
  env.start();
  env.up().resume_paused();
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Done);
  const auto puts = env.store.puts();
  ASSERT_EQ(puts.size(), puts_before + 1);
  EXPECT_EQ(puts.back().part_number(), 2u);
}

TEST(MultipartUpload, RetryAfterADigestMismatchAbortsTheFailedUpload) {
  UploadEnv env;
  env.store.push_fault(on_part(PutFault::Kind::WrongEtag, {2}));
  const auto file = env.make_file("a.mov", 100'000'000, 8);
  const auto ids = env.add({file});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  const auto failed = env.item(ids[0]);
  ASSERT_EQ(failed.status, ItemStatus::Error);
  EXPECT_EQ(failed.error, std::optional<std::string>("La verificación MD5 no coincide"));
  ASSERT_TRUE(failed.key && failed.upload_id);
  EXPECT_TRUE(env.service.aborted_uploads().empty());

  env.up().retry(ids[0]);
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  const auto item = env.item(ids[0]);
  EXPECT_EQ(item.status, ItemStatus::Done) << item.error.value_or("");
  EXPECT_NE(item.upload_id, failed.upload_id);
  ASSERT_TRUE(env.wait([&] { return !env.store.aborted_uploads().empty(); }))
      << "the failed upload is not left open at the store";
  EXPECT_EQ(env.service.aborted_uploads(),
            (std::vector<std::pair<std::string, std::string>>{{*failed.key, *failed.upload_id}}));
  EXPECT_EQ(env.store.aborted_uploads(), std::vector<std::string>{*failed.upload_id});
  EXPECT_EQ(env.store.object(UploadEnv::key_of("a.mov"))->md5, testing::md5_of_file(file.string()));
}

TEST(MultipartUpload, AFileChangedDuringTheUploadIsCompletedOnlyAsItIsThen) {
  // The file changes while parts are on their way. What was sent of it is never completed as the
  // file: it goes again as it is then, and the object is that file.
  struct Case {
    const char* name;
    std::set<std::uint32_t> held;  // parts the store holds after their first byte
    bool wait_for_part_1;          // change the file once part 1 has been recorded
    std::function<void(UploadEnv&, const std::filesystem::path&)> change;
  };
  const Case cases[] = {
      {"cut short while all parts are on their way", {1, 2, 3}, false,
       [](UploadEnv&, const std::filesystem::path& p) { std::filesystem::resize_file(p, 40'000'000); }},
      {"rewritten in place inside part 1 once it was sent", {2, 3}, true,
       [](UploadEnv&, const std::filesystem::path& p) { testing::rewrite_start(p); }},
      {"replaced by rename with a file of its size once part 1 was sent", {2, 3}, true,
       [](UploadEnv& env, const std::filesystem::path& p) { replace_by_rename(env, p, 100'000'000); }},
      {"replaced by rename with a smaller file once part 1 was sent", {2, 3}, true,
       [](UploadEnv& env, const std::filesystem::path& p) { replace_by_rename(env, p, 80'000'000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadEnv env;
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      auto f = on_part(PutFault::Kind::Hold, c.held);
      f.after_bytes = 1;
      env.store.push_fault(f);
    }
    const auto file = env.make_file("a.mov", 100'000'000, 5);
    const auto ids = env.add({file});
    ASSERT_TRUE(env.wait([&] {
      return env.store.held() == c.held.size() && (!c.wait_for_part_1 || env.item(ids[0]).etags.count(1) == 1);
    }));
    c.change(env, file);
    env.store.release_holds(true);
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    const auto item = env.item(ids[0]);
    EXPECT_EQ(item.status, ItemStatus::Done) << item.error.value_or("");
    EXPECT_TRUE(item.verified);
    EXPECT_EQ(item.size, std::filesystem::file_size(file));
    // Completed as the file is (a send that began while the change was still being made is
    // completed and then sent once more).
    ASSERT_GE(env.service.completed_uploads().size(), 1u);
    const auto obj = env.store.object(UploadEnv::key_of("a.mov"));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->md5, testing::md5_of_file(file.string()));
    EXPECT_NE(env.up().report_text().find("OK verificado"), std::string::npos);
  }
}

TEST(MultipartUpload, AFileChangedAfterEachCompletionEndsInErrorAndLeavesAnEmptyObject) {
  // Each time the service completes the upload, the file has just been written to: the object
  // made of the parts is never the file. After the last send the item ends in error, and an empty
  // object takes the changed one's place, so that no run takes it for the file.
  UploadEnv env;
  const auto file = env.make_file("a.mov", MiB32 + 1000, 3);
  env.service.set_handler([&](const testing::RecordedRequest& r) -> std::optional<testing::Reply> {
    if (r.path == "/api/upload/complete") testing::rewrite_start(file);
    return std::nullopt;
  });
  const auto ids = env.add({file});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  const auto item = env.item(ids[0]);
  EXPECT_EQ(item.status, ItemStatus::Error);
  EXPECT_EQ(item.error, std::optional<std::string>("Lectura: el archivo cambió mientras se enviaba"));
  EXPECT_FALSE(item.verified);
  EXPECT_EQ(env.service.completed_uploads().size(), static_cast<std::size_t>(FILE_SENDS));
  const auto obj = env.store.object(UploadEnv::key_of("a.mov"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->size, 0u);

  // Once the file stands still, a later run uploads it.
  env.service.set_handler(nullptr);
  env.up().retry(ids[0]);
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Done) << env.item(ids[0]).error.value_or("");
  EXPECT_EQ(env.store.object(UploadEnv::key_of("a.mov"))->md5, testing::md5_of_file(file.string()));
}

TEST(MultipartUpload, CancelThenRetryAtOnceAbortsTheOldUploadAndUploadsAfresh) {
  // Retry is pressed while the cancelled run is still winding down: its parts wait for their
  // URLs (a request that a cancellation does not interrupt) until the test lets the answers go.
  UploadEnv env;
  std::mutex m;
  std::condition_variable cv;
  bool answer = false;
  env.service.set_handler([&](const testing::RecordedRequest& r) -> std::optional<testing::Reply> {
    if (r.path == "/api/upload/urls") {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return answer; });
    }
    return std::nullopt;
  });
  auto let_answers_go = [&] {
    std::lock_guard g(m);
    answer = true;
    cv.notify_all();
  };
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release_at_end{let_answers_go};

  const auto file = env.make_file("a.mov", 100'000'000, 7);
  const auto ids = env.add({file});
  ASSERT_TRUE(env.wait([&] { return !env.service.requests_to("/api/upload/urls").empty(); }));
  const auto first = env.item(ids[0]);
  ASSERT_TRUE(first.key && first.upload_id);
  env.up().cancel(ids[0]);
  env.up().retry(ids[0]);
  let_answers_go();
  ASSERT_TRUE(env.wait_idle()) << env.describe();

  const auto item = env.item(ids[0]);
  EXPECT_EQ(item.status, ItemStatus::Done) << item.error.value_or("");
  EXPECT_TRUE(item.verified);
  ASSERT_TRUE(item.upload_id);
  EXPECT_NE(*item.upload_id, *first.upload_id);
  EXPECT_EQ(env.service.aborted_uploads(),
            (std::vector<std::pair<std::string, std::string>>{{*first.key, *first.upload_id}}))
      << "the cancelled run aborts the upload it started";
  EXPECT_EQ(env.store.aborted_uploads(), std::vector<std::string>{*first.upload_id});
  const auto completed = env.service.completed_uploads();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].upload_id, *item.upload_id);
  EXPECT_EQ(env.store.object(UploadEnv::key_of("a.mov"))->md5, testing::md5_of_file(file.string()));
}

TEST(MultipartUpload, TheInitAnswerSetsThePartSizeOrIsRefused) {
  struct Size {
    std::optional<std::uint64_t> proposed;
    std::uint64_t used;
    std::size_t parts;
  };
  const Size sizes[] = {{std::nullopt, MiB32, 2},
                        {5'242'880, MiB32, 2},
                        {MiB32, MiB32, 2},
                        {MiB32 + 1, MiB32 + 1, 1},
                        // One part, streamed: nothing near 4 GiB is ever allocated.
                        {4'294'967'296, 4'294'967'296, 1},
                        {MAX_PART_SIZE, MAX_PART_SIZE, 1}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.proposed ? std::to_string(*c.proposed) : "no partSize");
    UploadEnv env;
    env.service.set_part_size(c.proposed);
    const auto ids = env.add({env.make_sparse("a.mov", MiB32 + 1)});
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    const auto item = env.item(ids[0]);
    EXPECT_EQ(item.status, ItemStatus::Done) << item.error.value_or("");
    EXPECT_EQ(item.part_size, c.used);
    EXPECT_EQ(env.store.puts().size(), c.parts);
  }

  for (const std::uint64_t proposed : {MAX_PART_SIZE + 1, std::numeric_limits<std::uint64_t>::max()}) {
    // Sizes the store refuses, one of which once made the part count wrap to 0 and the upload
    // "verified" with nothing sent.
    SCOPED_TRACE(proposed);
    UploadEnv env;
    env.service.set_part_size(proposed);
    const auto ids = env.add({env.make_sparse("a.mov", 40'000'000)});
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    const auto item = env.item(ids[0]);
    EXPECT_EQ(item.status, ItemStatus::Error);
    EXPECT_EQ(item.error, std::optional<std::string>("Respuesta inesperada del servidor"));
    EXPECT_FALSE(item.verified);
    EXPECT_FALSE(item.key || item.upload_id) << "nothing stored";
    EXPECT_TRUE(env.store.puts().empty());
    EXPECT_TRUE(env.service.completed_uploads().empty()) << "no completion, certainly none without parts";
    EXPECT_EQ(env.service.aborted_uploads().size(), 1u) << "the upload the service opened is given up";
  }

  const testing::Json refused[] = {
      {{"mode", "Multipart"}, {"key", "k"}, {"uploadId", "u"}},
      {{"mode", "multipart"}, {"key", "k"}, {"partSize", MiB32}},
  };
  for (const auto& body : refused) {
    SCOPED_TRACE(body.dump());
    UploadEnv env;
    testing::Reply r;
    r.status = 200;
    r.body = body.dump();
    env.service.push_reply("/api/upload/init", r);
    const auto ids = env.add({env.make_sparse("a.mov", MiB32 + 1)});
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    const auto item = env.item(ids[0]);
    EXPECT_EQ(item.status, ItemStatus::Error);
    EXPECT_EQ(item.error, std::optional<std::string>("Respuesta inesperada del servidor"));
    EXPECT_FALSE(item.key || item.upload_id) << "nothing stored";
    EXPECT_TRUE(env.store.puts().empty());
  }
}

TEST(MultipartUpload, PartUrlFailuresFailThePart) {
  {
    SCOPED_TRACE("an expired session: the item waits, paused with its upload, for a sign-in");
    UploadEnv env;
    // Every request for part URLs is refused, as a service that has dropped the session refuses
    // them all: both parts ask at once, and either may ask first.
    env.service.set_handler([](const testing::RecordedRequest& r) -> std::optional<testing::Reply> {
      if (r.path != "/api/upload/urls") return std::nullopt;
      testing::Reply reply;
      reply.status = 401;
      reply.body = R"({"error":"No autenticado"})";
      return reply;
    });
    const auto ids = env.add({env.make_sparse("a.mov", MiB32 + 1)});
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    const auto item = env.item(ids[0]);
    EXPECT_EQ(item.status, ItemStatus::Paused);
    EXPECT_EQ(item.error, std::nullopt);
    EXPECT_TRUE(item.key && item.upload_id) << "kept for resuming";
    EXPECT_EQ(env.up().gate(), UploadGate::SessionExpired);
    EXPECT_TRUE(env.store.puts().empty());
    EXPECT_TRUE(env.service.aborted_uploads().empty());
  }
  {
    SCOPED_TRACE("an answer without the part's URL: the others stay for their parts");
    UploadEnv env;
    env.service.set_handler([&](const testing::RecordedRequest& r) -> std::optional<testing::Reply> {
      if (r.path != "/api/upload/urls") return std::nullopt;
      const auto params = r.params();
      const auto key = params.find("key")->second;
      const auto id = params.find("uploadId")->second;
      testing::Reply reply;
      reply.status = 200;
      // Part 1 under a key that is no part number; part 2 with leading zeros.
      reply.body = testing::Json{{"urls", {{" 1", env.store.part_url(key, id, 1)}, {"002", env.store.part_url(key, id, 2)}}}}.dump();
      return reply;
    });
    const auto ids = env.add({env.make_sparse("a.mov", MiB32 + 1)});
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    EXPECT_EQ(env.item(ids[0]).error, std::optional<std::string>("Respuesta inesperada del servidor"));
    // Part 1 was never sent. Part 2 took its URL from a batch (its own, when it asked first, or
    // part 1's), unless the failure of part 1 stopped it first.
    for (const auto& p : env.store.puts()) EXPECT_EQ(p.part_number(), 2u);
    EXPECT_LE(env.service.requests_to("/api/upload/urls").size(), 2u);
  }
}

TEST(MultipartUpload, EightPartsAtMostInTheWholeProcess) {
  UploadEnv env({.sink = true});
  // Two items of five parts each: ten parts that could run at once.
  env.store.push_faults(10, [] {
    PutFault f;
    f.kind = PutFault::Kind::Hold;
    f.after_bytes = 1;
    return f;
  }());
  const auto ids = env.add({env.make_sparse("a.mov", 4 * MiB32 + 1), env.make_sparse("b.mov", 4 * MiB32 + 1)});
  ASSERT_TRUE(env.wait([&] { return env.store.held() == 8; }));
  EXPECT_EQ(env.up().engine().part_permits().available(), 0u);
  env.store.release_holds(true);
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.store.max_concurrent_puts(), 8u);
  for (const auto& id : ids) EXPECT_EQ(env.item(id).status, ItemStatus::Done);
  EXPECT_EQ(env.store.puts().size(), 10u);
  EXPECT_EQ(env.service.completed_uploads().size(), 2u);
  for (const auto& id : ids) {
    std::vector<int> firsts;
    for (const auto& a : url_asks(env.service))
      if (a.upload_id == *env.item(id).upload_id) firsts.push_back(std::stoi(a.first));
    EXPECT_TRUE(std::is_sorted(firsts.rbegin(), firsts.rend()) &&
                std::adjacent_find(firsts.begin(), firsts.end()) == firsts.end());
  }
  EXPECT_EQ(env.up().engine().part_permits().available(), 8u);
}

TEST(Lanes, EveryBodyArrivesWholeAndCheckedHoweverManyLanesThereAre) {
  // A multipart file, a single PUT of several frames (both sent from lanes, when there are any)
  // and a small file (read and hashed whole when opened, sent by the client of the tasks), all at
  // once: as the window runs them, as the command line does (one worker that drives the client of
  // the tasks), on one lane for every body, and with no lanes at all.
  struct Case {
    const char* name;
    std::size_t workers;
    std::size_t lanes;
    bool transfers_on_executor;
  };
  const Case cases[] = {
      {"window", 4, transfer_lanes(), false},
      {"command line", 1, transfer_lanes(), true},
      {"one lane", 2, 1, false},
      {"no lanes", 2, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadEnv env({.sink = true,
                   .workers = c.workers,
                   .lanes = c.lanes,
                   .configure = [&c](UploaderConfig& config) { config.transfers_on_executor = c.transfers_on_executor; }});
    const std::vector<std::filesystem::path> files{env.make_file("big.mov", 2 * MiB32 + 5, 1),
                                                   env.make_file("mid.mov", 3 * FRAME_SIZE + 7, 2),
                                                   env.make_file("small.jpg", 1000, 3)};
    const auto ids = env.add(files);
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto item = env.item(ids[i]);
      SCOPED_TRACE(item.name);
      EXPECT_EQ(item.status, ItemStatus::Done) << item.error.value_or("");
      EXPECT_TRUE(item.verified);
      EXPECT_EQ(item.loaded, item.size);
      const auto obj = env.store.object(UploadEnv::key_of(item.name));
      ASSERT_TRUE(obj);
      if (obj->parts == 0) {
        EXPECT_EQ(obj->md5, testing::md5_of_file(files[i].string()));
      }
      EXPECT_EQ(obj->size, std::filesystem::file_size(files[i]));
    }
    EXPECT_EQ(env.store.object(UploadEnv::key_of("big.mov"))->parts, 3u);
  }
}

TEST(Lanes, EveryLaneSendsOneBodyAndHashesAnotherBeforeAnyTakesASecond) {
  UploadEnv env({.lanes = 4});
  const EngineState& engine = env.up().engine();
  struct Held {
    LaneTurn send, hash;
  };
  std::vector<Held> held;
  const auto take = [&] {
    LaneTurn send = engine.take_lane();
    ASSERT_TRUE(send);
    LaneTurn hash = engine.take_hasher(*send.get());
    ASSERT_TRUE(hash);
    held.push_back({std::move(send), std::move(hash)});
  };
  // Two bodies: four threads, each body sent on one and hashed on another.
  take();
  take();
  std::set<StoreLane*> used;
  for (const auto& h : held) {
    used.insert(h.send.get());
    used.insert(h.hash.get());
  }
  EXPECT_EQ(used.size(), 4u) << "two bodies on four lanes";
  // Four bodies: every lane sends one and hashes another; the hashing, the larger cost, is not
  // piled on half of them.
  take();
  take();
  for (const auto& h : held) {
    EXPECT_NE(h.send.get(), h.hash.get());
    EXPECT_EQ(h.send->sends.load(), 1u);
    EXPECT_EQ(h.send->hashes.load(), 1u);
  }
  // Once a body has ended, its lanes are the ones with room.
  StoreLane* const freed_send = held[1].send.get();
  StoreLane* const freed_hash = held[1].hash.get();
  held.erase(held.begin() + 1);
  EXPECT_EQ(freed_send->sends.load(), 0u);
  EXPECT_EQ(freed_hash->hashes.load(), 0u);
  take();
  EXPECT_EQ(held.back().send.get(), freed_send);
  EXPECT_EQ(held.back().hash.get(), freed_hash);
  held.clear();
  for (StoreLane* lane : used) {
    EXPECT_EQ(lane->sends.load(), 0u) << "every turn given back";
    EXPECT_EQ(lane->hashes.load(), 0u) << "every turn given back";
  }

  UploadEnv one({.lanes = 1});
  const LaneTurn send = one.up().engine().take_lane();
  EXPECT_EQ(one.up().engine().take_hasher(*send.get()).get(), send.get()) << "one lane: it does both";
  UploadEnv none({.lanes = 0});
  EXPECT_FALSE(none.up().engine().take_lane()) << "no lanes: the client of the tasks sends every body";
}

}  // namespace
}  // namespace mavrel::uploader
