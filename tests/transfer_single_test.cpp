// Files of up to 32 MiB: one PUT each to the presigned URL, verified by MD5 against the ETag, with
// retries, cancellation and the item's final status, against the fake service and object store.
#include "support/json.h"
#include "support/upload_env.h"
#include "uploader/texts.h"
#include "uploader/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace mavrel::uploader {

namespace {

using namespace std::chrono_literals;
using testing::PutFault;
using testing::UploadEnv;

std::string file_md5(const std::filesystem::path& p) { return testing::md5_of_file(p.string()); }

TEST(SingleUpload, FilesArriveWholeWithTheirDigestAndEndDone) {
  UploadEnv env;
  const std::uint64_t sizes[] = {0, 1, FRAME_SIZE + 1, 33'554'432};
  std::vector<std::filesystem::path> files;
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    files.push_back(env.make_file("f" + std::to_string(i) + ".bin", sizes[i], static_cast<std::uint32_t>(i + 1)));
  const auto ids = env.add(files);
  ASSERT_EQ(ids.size(), files.size());
  ASSERT_TRUE(env.wait_idle()) << env.describe();

  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto item = env.item(ids[i]);
    EXPECT_EQ(item.status, ItemStatus::Done) << item.error.value_or("");
    EXPECT_TRUE(item.verified);
    EXPECT_EQ(item.loaded, sizes[i]);
    EXPECT_EQ(item.key, UploadEnv::key_of(item.name));
    const auto obj = env.store.object(UploadEnv::key_of(item.name));
    ASSERT_TRUE(obj) << item.name;
    EXPECT_EQ(obj->size, sizes[i]);
    EXPECT_EQ(obj->md5, file_md5(files[i]));
    EXPECT_EQ(obj->parts, 0u) << "a single PUT, also at exactly 32 MiB";
  }
  const auto puts = env.store.puts();
  ASSERT_EQ(puts.size(), files.size());
  for (const auto& p : puts) {
    EXPECT_EQ(p.content_length, std::optional<std::uint64_t>(env.store.size_of(p.key).value_or(~0ull)));
    EXPECT_EQ(p.header("Content-Type"), std::optional<std::string>("application/octet-stream"));
    EXPECT_FALSE(p.header("User-Agent")) << "the object-storage client sends no user agent";
    EXPECT_EQ(p.param("partNumber"), std::nullopt);
  }
  // The worker says api/upload/done just after it has cleared its running flag.
  EXPECT_TRUE(env.wait([&] { return env.service.done_count() == 1; }));
  // The worker saves the queue as its last step, after it has cleared its running flag.
  EXPECT_TRUE(env.wait([&] { return testing::read_file(env.config_dir / "pc-queue.json") == "[]"; }))
      << testing::read_file(env.config_dir / "pc-queue.json");
  const auto s = env.up().snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.speed, 0);
}

// An old card written in Latin-1: three names that are not text, each its own object, and a file
// really named like the mark of one of them, which must not overwrite that object.
TEST(SingleUpload, NamesThatAreNotTextBecomeObjectsOfTheirOwnAndNoObjectIsTakenTwice) {
  UploadEnv env;
  std::vector<std::filesystem::path> files;
  for (const char* n : {"caf\xe8.mov", "caf\xe9.mov", "caf\xea.mov", "caf%E9.mov"})
    files.push_back(env.make_file(n, 1000 + files.size(), static_cast<std::uint32_t>(files.size() + 1)));
  const auto ids = env.add(files);
  ASSERT_EQ(ids.size(), 4u);
  ASSERT_TRUE(env.wait_idle()) << env.describe();

  const char* names[] = {"caf%E8.mov", "caf%E9.mov", "caf%EA.mov"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto item = env.item(ids[i]);
    EXPECT_EQ(item.status, ItemStatus::Done) << item.error.value_or("");
    EXPECT_TRUE(item.verified);
    const auto obj = env.store.object(UploadEnv::key_of(names[i]));
    ASSERT_TRUE(obj) << names[i] << "\n" << env.describe();
    EXPECT_EQ(obj->md5, file_md5(files[i])) << names[i];
  }
  const auto refused = env.item(ids[3]);
  EXPECT_EQ(refused.status, ItemStatus::Error);
  EXPECT_EQ(refused.error, std::string(SAME_REMOTE_TEXT));
  EXPECT_EQ(env.store.objects().size(), 3u);
  EXPECT_EQ(env.store.puts().size(), 3u) << "nothing of the refused file was sent";
  const std::string report = env.up().report_text();
  EXPECT_NE(report.find("ERROR " + std::string(SAME_REMOTE_TEXT) + "\t1003\tRodaje/caf%E9.mov"), std::string::npos)
      << report;
}

// Each row: the faults the store applies to the next PUTs, then what the item must show.
struct FaultCase {
  const char* name;
  std::vector<PutFault> faults;
  std::size_t puts;
  ItemStatus status;
  std::string error;  // "" for none
  bool verified;
};

PutFault status(int code, std::string body = "") {
  PutFault f;
  f.kind = PutFault::Kind::Status;
  f.status = code;
  f.body = std::move(body);
  return f;
}
PutFault kind(PutFault::Kind k, std::uint64_t after = 0) {
  PutFault f;
  f.kind = k;
  f.after_bytes = after;
  return f;
}

TEST(SingleUpload, FailedAttemptsAreRetriedAndDigestMismatchesAreNot) {
  const std::string long_body(300, 'x');
  const std::vector<FaultCase> cases = {
      {"two 500s, then success", {status(500), status(503)}, 3, ItemStatus::Done, "", true},
      {"403 is retried like 500", {status(403), status(403), status(403), status(403)}, 5, ItemStatus::Done, "", true},
      {"five refusals", std::vector<PutFault>(5, status(403, long_body)), 5, ItemStatus::Error,
       "HTTP 403 " + long_body.substr(0, 80), false},
      {"connection dropped mid-body, then success", {kind(PutFault::Kind::Drop, 300'000)}, 2, ItemStatus::Done, "", true},
      // Five connections lost mid-body: the item waits, paused, for the connection to come back.
      {"five drops", std::vector<PutFault>(5, kind(PutFault::Kind::Drop, 1)), 5, ItemStatus::Paused, "", false},
      {"wrong ETag", {kind(PutFault::Kind::WrongEtag)}, 1, ItemStatus::Error, "La verificación MD5 no coincide", false},
      {"no ETag", {kind(PutFault::Kind::NoEtag)}, 1, ItemStatus::Error, "La verificación MD5 no coincide", false},
      {"an ETag with a blank after it", {kind(PutFault::Kind::PaddedEtag)}, 1, ItemStatus::Done, "", true},
      {"an ETag in upper-case hexadecimal", {kind(PutFault::Kind::UpperEtag)}, 1, ItemStatus::Done, "", true},
      {"a slow store is only slow", {[] { auto f = kind(PutFault::Kind::Slow); f.delay = 1ms; return f; }()}, 1,
       ItemStatus::Done, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadEnv env;
    for (const auto& f : c.faults) env.store.push_fault(f);
    const auto file = env.make_file("a.mov", 2 * FRAME_SIZE + 12345);
    const auto ids = env.add({file});
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    const auto item = env.item(ids[0]);
    EXPECT_EQ(item.status, c.status);
    if (c.error == "Red: ") {
      ASSERT_TRUE(item.error);
      EXPECT_EQ(item.error->rfind("Red: ", 0), 0u) << *item.error;
      EXPECT_GT(item.error->size(), 5u);
    } else if (c.error.empty()) {
      EXPECT_EQ(item.error, std::nullopt);
    } else {
      EXPECT_EQ(item.error, c.error);
    }
    EXPECT_EQ(item.verified, c.verified);
    const auto puts = env.store.puts();
    EXPECT_EQ(puts.size(), c.puts);
    for (const auto& p : puts) EXPECT_EQ(p.query, puts[0].query) << "every attempt goes to the same URL";
    // A body with a bad ETag still arrived; refused and dropped ones did not.
    EXPECT_EQ(env.store.object(UploadEnv::key_of("a.mov")).has_value(),
              c.status == ItemStatus::Done || c.error == "La verificación MD5 no coincide");
  }
}

TEST(SingleUpload, CancelStopsTheTransferAtOnceAndSendsNothingToTheService) {
  UploadEnv env;
  env.store.push_fault(kind(PutFault::Kind::Hold, 64 * 1024));
  const auto file = env.make_file("big.mov", 33'554'432);
  const auto ids = env.add({file});
  ASSERT_TRUE(env.wait([&] { return env.store.held() == 1; }));

  env.up().cancel(ids[0]);
  ASSERT_TRUE(env.wait_idle()) << env.describe() << "the item task ends while the store still holds the body";
  EXPECT_EQ(env.store.held(), 1u);
  env.store.release_holds();
  ASSERT_TRUE(env.wait([&] { return env.store.running_puts() == 0; }));

  const auto item = env.item(ids[0]);
  EXPECT_EQ(item.status, ItemStatus::Cancelled);
  EXPECT_EQ(item.error, std::nullopt);
  const auto puts = env.store.puts();
  ASSERT_EQ(puts.size(), 1u) << "no retry after a cancellation";
  EXPECT_FALSE(puts[0].body_complete);
  EXPECT_LT(puts[0].body_size, 33'554'432u);
  EXPECT_FALSE(env.store.object(UploadEnv::key_of("big.mov")));
  EXPECT_TRUE(env.service.aborted_uploads().empty());
}

TEST(SingleUpload, CancelDuringTheWaitBetweenAttemptsEndsTheNextAttemptBeforeItSends) {
  // A long wait, so that the cancel surely lands inside it.
  UploadEnv env({.retry_base = 1500ms});
  env.store.push_fault(status(500));
  const auto ids = env.add({env.make_file("a.mov", 1000)});
  ASSERT_TRUE(env.wait([&] {
    const auto p = env.store.puts();
    return !p.empty() && p[0].end_seq != 0;
  }));
  env.up().cancel(ids[0]);
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Cancelled);
  EXPECT_EQ(env.store.puts().size(), 1u);
}

TEST(SingleUpload, AFiredTokenOnAnItemThatIsNotCancelledPausesIt) {
  UploadEnv env;
  env.store.push_fault(kind(PutFault::Kind::Hold, 1));
  const auto ids = env.add({env.make_file("a.mov", 3 * FRAME_SIZE)});
  ASSERT_TRUE(env.wait([&] { return env.store.held() == 1; }));
  env.up().interrupt(ids[0]);
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Paused);
  const auto st = env.up().run_state();
  EXPECT_TRUE(st.cancel_tokens.empty());
  EXPECT_TRUE(st.part_progress.empty());
}

TEST(SingleUpload, ProgressFollowsTheFramesHandedOver) {
  UploadEnv env;
  // Held after the first frames: the item's progress shows what was handed to the client.
  env.store.push_fault(kind(PutFault::Kind::Hold, 1));
  const auto ids = env.add({env.make_file("a.mov", 20 * FRAME_SIZE)});
  ASSERT_TRUE(env.wait([&] { return env.store.held() == 1 && env.item(ids[0]).loaded > 0; }));
  const auto st = env.up().run_state();
  const auto item = env.item(ids[0]);
  EXPECT_EQ(item.loaded % FRAME_SIZE, 0u);
  EXPECT_LE(item.loaded, 20 * FRAME_SIZE);
  EXPECT_GE(st.sent_bytes, FRAME_SIZE);
  EXPECT_EQ(st.part_progress.count({ids[0], 0}), 1u);
  env.store.release_holds();
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(ids[0]).loaded, 20 * FRAME_SIZE);
  EXPECT_EQ(env.up().run_state().sent_bytes, 20 * FRAME_SIZE);
}

// Puts a file of `size` bytes of its own content in the file's place, as an editor saves: written
// beside it, then renamed over it.
void replace_by_rename(const std::filesystem::path& p, std::uint64_t size) {
  const auto fresh = p.parent_path() / ("." + p.filename().string() + ".new");
  testing::write_file(fresh, std::string(size, 'R'));
  std::filesystem::rename(fresh, p);
}

TEST(SingleUpload, AFileChangedWhileItIsSentGoesAgainAsItIsThen) {
  // The store holds the body after its first byte (or, `after_read`, answers only once the file
  // has changed); the file changes meanwhile. Whatever the store took of it, the item ends with
  // the file as it is on disk.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    bool after_read = false;
  };
  const Case cases[] = {
      {"cut short", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, FRAME_SIZE); }},
      {"rewritten in place, its first bytes already sent", testing::rewrite_start},
      {"replaced by rename", [](const std::filesystem::path& p) { replace_by_rename(p, 20 * FRAME_SIZE); }},
      {"rewritten once the whole body was read, before the store answers", testing::rewrite_start, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadEnv env;
    const auto file = env.make_file("a.mov", 30 * FRAME_SIZE);
    if (c.after_read) {
      PutFault change;
      change.kind = PutFault::Kind::Slow;
      change.before_answer = [&] { c.change(file); };
      env.store.push_fault(change);
    } else {
      env.store.push_fault(kind(PutFault::Kind::Hold, 1));
    }
    const auto ids = env.add({file});
    if (!c.after_read) {
      ASSERT_TRUE(env.wait([&] { return env.store.held() == 1; }));
      c.change(file);
      env.store.release_holds(true);
    }
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    const auto item = env.item(ids[0]);
    EXPECT_EQ(item.status, ItemStatus::Done) << item.error.value_or("");
    EXPECT_TRUE(item.verified);
    EXPECT_EQ(item.size, std::filesystem::file_size(file)) << "the item says what was sent";
    // Sent once more, as the file is then (once more again when the send began while the change
    // was still being made: a file cut short already reads as its new size while its truncation
    // runs).
    EXPECT_GE(env.store.puts().size(), 2u) << env.describe();
    EXPECT_LE(env.store.puts().size(), static_cast<std::size_t>(FILE_SENDS)) << env.describe();
    const auto obj = env.store.object(UploadEnv::key_of("a.mov"));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->md5, file_md5(file)) << "the store holds the file as it is";
    EXPECT_NE(env.up().report_text().find("OK verificado\t" + std::to_string(item.size) + "\t"), std::string::npos)
        << env.up().report_text();
  }
}

// Whether this process holds the file open (as the early open of a file that waits for its turn).
bool open_here(const std::filesystem::path& p) {
  std::error_code ec;
  const auto target = std::filesystem::canonical(p, ec);
  if (ec) return false;
  const std::filesystem::directory_iterator end;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec) == target) return true;
  }
  return false;
}

TEST(SingleUpload, AFileOpenedBeforeItsTurnAndReplacedMeanwhileGoesAsItIsThen) {
  // Two files take both slots, held at the store; the next one is opened (and read) ahead of its
  // turn meanwhile. Then something else takes its path. (A first file already at the destination
  // has the folder listed by then: only an item of a listed folder is opened early.)
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    std::optional<std::string> error;  // none: uploaded as it is then
  };
  const Case cases[] = {
      {"another file renamed over it", [](const std::filesystem::path& p) { replace_by_rename(p, 150'000); }},
      {"a link to another file",
       [](const std::filesystem::path& p) {
         testing::write_file(p.parent_path() / "other.bin", std::string(100'000, 'o'));
         std::filesystem::remove(p);
         std::filesystem::create_symlink(p.parent_path() / "other.bin", p);
       },
       "Lectura: no es un archivo regular"},
      {"a pipe",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "Lectura: no es un archivo regular"},
      {"a folder",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "Lectura: no es un archivo regular"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadEnv env;
    for (const char* big : {"big1.mov", "big2.mov"}) {
      PutFault f = kind(PutFault::Kind::Hold, 1);
      f.match = [big](const testing::StoreRequest& r) { return r.key == UploadEnv::key_of(big); };
      env.store.push_fault(f);
    }
    env.service.add_file(UploadEnv::key_of("there.mov"), 10);
    const auto small = env.make_file("small.mov", 100'000, 9);
    const auto ids = env.add({env.make_file("there.mov", 10), env.make_file("big1.mov", 3'000'000, 1),
                              env.make_file("big2.mov", 3'000'000, 2), small});
    ASSERT_TRUE(env.wait([&] { return env.store.held() == 2 && open_here(small); })) << env.describe();
    c.change(small);
    env.store.release_holds(true);
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Skipped);
    const auto item = env.item(ids[3]);
    const auto key = UploadEnv::key_of("small.mov");
    if (c.error) {
      EXPECT_EQ(item.status, ItemStatus::Error);
      EXPECT_EQ(item.error, c.error);
      EXPECT_FALSE(item.verified);
      for (const auto& p : env.store.puts()) EXPECT_NE(p.key, key) << "nothing of it is sent";
      EXPECT_FALSE(env.store.object(key));
      continue;
    }
    EXPECT_EQ(item.status, ItemStatus::Done) << item.error.value_or("");
    EXPECT_TRUE(item.verified);
    EXPECT_EQ(item.size, 150'000u);
    const auto obj = env.store.object(key);
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->md5, file_md5(small)) << "the file as it is at its turn, not the one opened before";
  }
}

TEST(SingleUpload, AFileThatKeepsChangingEndsInErrorAndLeavesNothingALaterRunTakesForIt) {
  // Changed in place while each of its sends is held at the store: after the last send it ends in
  // the changed-file error, and what the store took is not left there under its name and size.
  UploadEnv env;
  const auto file = env.make_file("a.mov", 3'000'000, 5);
  for (int i = 0; i < FILE_SENDS; ++i) env.store.push_fault(kind(PutFault::Kind::Hold, 1));
  const auto ids = env.add({file});
  for (std::size_t i = 0; i < static_cast<std::size_t>(FILE_SENDS); ++i) {
    // Send i is held (not the one before it, still letting go).
    ASSERT_TRUE(env.wait([&] { return env.store.puts().size() == i + 1 && env.store.held() == 1; }))
        << "send " << i << "\n" << env.describe();
    testing::rewrite_start(file);
    env.store.release_holds();
  }
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  const auto item = env.item(ids[0]);
  EXPECT_EQ(item.status, ItemStatus::Error);
  EXPECT_EQ(item.error, std::optional<std::string>("Lectura: el archivo cambió mientras se enviaba"));
  EXPECT_FALSE(item.verified);
  EXPECT_EQ(env.up().report_text().find("OK"), std::string::npos) << env.up().report_text();
  const auto obj = env.store.object(UploadEnv::key_of("a.mov"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->size, 0u) << "an empty object in the changed file's place, which no skip takes for it";

  // A later run, with a configuration of its own, uploads the file as it is now.
  env.stop();
  std::filesystem::remove_all(env.config_dir);
  env.start();
  const auto again = env.add({file});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(again[0]).status, ItemStatus::Done) << env.item(again[0]).error.value_or("");
  EXPECT_EQ(env.store.object(UploadEnv::key_of("a.mov"))->md5, file_md5(file));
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

TEST(SingleUpload, AFileIsSentAsItIsWhenItsTurnComes) {
  // Queued (and saved), then changed before its turn; the next run takes it up. It goes as it is
  // then, announced at its size, and the item says so; a link in its place is not sent at all.
  constexpr std::uint64_t kQueued = 3'000'000;
  struct Case {
    const char* name;
    std::function<void(UploadEnv&, const std::filesystem::path&)> change;
    std::optional<std::string> error;  // none: uploaded as it is
  };
  const Case cases[] = {
      {"swapped for a link to a private file of the same size",
       [](UploadEnv& env, const std::filesystem::path& p) {
         const auto key = env.make_file("id_private", kQueued, 77);
         std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
         std::filesystem::remove(p);
         std::filesystem::create_symlink(key, p);
       },
       "Lectura: no es un archivo regular"},
      {"cut to 10 bytes", [](UploadEnv&, const std::filesystem::path& p) { std::filesystem::resize_file(p, 10); }},
      {"rewritten in place, same size, later time",
       [](UploadEnv&, const std::filesystem::path& p) { testing::rewrite_start(p); }},
      {"replaced by rename", [](UploadEnv&, const std::filesystem::path& p) { replace_by_rename(p, kQueued); }},
      {"grown (still being written when queued)",
       [](UploadEnv&, const std::filesystem::path& p) {
         std::ofstream(p, std::ios::binary | std::ios::app) << std::string(500'000, 'g');
       }},
      {"grown past one PUT's size", [](UploadEnv&, const std::filesystem::path& p) {
         std::filesystem::resize_file(p, 40'000'000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadEnv env;
    const auto file = env.make_file("a.mov", kQueued, 3);
    const Item queued = paused_item_of(file);
    std::string text;
    ASSERT_TRUE(write_items_json({queued}, text));
    env.stop();
    testing::write_file(env.config_dir / "pc-queue.json", text);
    c.change(env, file);
    env.start();
    env.up().resume_paused();
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    const auto item = env.item(queued.id);
    const std::string report = env.up().report_text();
    if (c.error) {
      EXPECT_EQ(item.status, ItemStatus::Error);
      EXPECT_EQ(item.error, c.error);
      EXPECT_FALSE(item.verified);
      EXPECT_TRUE(env.service.requests_to("/api/upload/init").empty()) << "another file is not announced";
      EXPECT_TRUE(env.store.puts().empty());
      EXPECT_EQ(report.find("OK"), std::string::npos) << report;
      continue;
    }
    // The service was told the size of the file as it is, the item and the report say it, and the
    // store holds exactly that file.
    const auto size = std::filesystem::file_size(file);
    EXPECT_EQ(item.status, ItemStatus::Done) << item.error.value_or("");
    EXPECT_TRUE(item.verified);
    EXPECT_EQ(item.size, size);
    const auto inits = env.service.requests_to("/api/upload/init");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(testing::Json::parse(inits[0].body)["size"].get<std::uint64_t>(), size);
    const auto obj = env.store.object(UploadEnv::key_of("a.mov"));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->size, size);
    EXPECT_EQ(obj->md5, file_md5(file));
    EXPECT_EQ(obj->parts, size > SINGLE_PUT_LIMIT ? 2u : 0u);
    EXPECT_NE(report.find("OK verificado\t" + std::to_string(size) + "\t"), std::string::npos) << report;
  }
}

TEST(SingleUpload, ARestoredItemWhoseFileIsNoRegularFileEndsInAReadErrorAtOnce) {
  // A pipe would block the read for ever; a link to a device would feed it without end. One small
  // item (single PUT) and one large (multipart) of each.
  UploadEnv env;
  const auto dir = env.dir / "files";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "pipe.mov").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.mov");
  std::vector<Item> items;
  for (const char* name : {"pipe.mov", "zero.mov"}) {
    for (const std::uint64_t size : {std::uint64_t{1000}, std::uint64_t{40'000'000}}) {
      items.push_back(Item::make(dir / name, std::chrono::system_clock::now(), size, UploadEnv::kDest));
      items.back().status = ItemStatus::Paused;
    }
  }
  std::string text;
  ASSERT_TRUE(write_items_json(items, text));
  env.stop();
  testing::write_file(env.config_dir / "pc-queue.json", text);
  env.start();
  ASSERT_EQ(env.up().snapshot().items.size(), 4u);
  env.up().resume_paused();
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  for (const auto& it : items) {
    const auto item = env.item(it.id);
    EXPECT_EQ(item.status, ItemStatus::Error) << item.name << " " << item.size;
    EXPECT_EQ(item.error, std::optional<std::string>("Lectura: no es un archivo regular")) << item.name;
  }
  EXPECT_TRUE(env.service.requests_to("/api/upload/init").empty()) << "a file that cannot be read is not announced";
  EXPECT_TRUE(env.store.puts().empty());
}

// The service's answer to api/upload/init, replaced.
void answer_init(testing::FakeService& service, testing::Json body) {
  testing::Reply r;
  r.status = 200;
  r.body = body.dump();
  service.push_reply("/api/upload/init", r);
}

TEST(SingleUpload, WhatTheInitAnswerDecides) {
  {
    SCOPED_TRACE("an empty contentType: no Content-Type header");
    UploadEnv env;
    const auto key = UploadEnv::key_of("a.mov");
    answer_init(env.service, {{"mode", "single"}, {"key", key}, {"url", env.store.object_url(key)}, {"contentType", ""}});
    const auto ids = env.add({env.make_file("a.mov", 10)});
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Done);
    ASSERT_EQ(env.store.puts().size(), 1u);
    EXPECT_FALSE(env.store.puts()[0].header("Content-Type"));
  }
  {
    SCOPED_TRACE("mode multipart for a small file: still one PUT to the url, with the given type");
    UploadEnv env;
    const auto key = UploadEnv::key_of("a.mov");
    answer_init(env.service, {{"mode", "multipart"}, {"key", key}, {"url", env.store.object_url(key)},
                              {"uploadId", "u1"}, {"contentType", "video/quicktime"}});
    const auto ids = env.add({env.make_file("a.mov", 10)});
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    EXPECT_EQ(env.item(ids[0]).status, ItemStatus::Done);
    EXPECT_EQ(env.item(ids[0]).upload_id, std::nullopt);
    ASSERT_EQ(env.store.puts().size(), 1u);
    EXPECT_EQ(env.store.puts()[0].header("Content-Type"), std::optional<std::string>("video/quicktime"));
  }
  {
    SCOPED_TRACE("no url: unexpected answer, the key stays stored");
    UploadEnv env;
    answer_init(env.service, {{"mode", "single"}, {"key", "acme/Rodaje/elsewhere.mov"}});
    const auto ids = env.add({env.make_file("a.mov", 10)});
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    const auto item = env.item(ids[0]);
    EXPECT_EQ(item.status, ItemStatus::Error);
    EXPECT_EQ(item.error, std::optional<std::string>("Respuesta inesperada del servidor"));
    EXPECT_EQ(item.key, std::optional<std::string>("acme/Rodaje/elsewhere.mov"));
    EXPECT_TRUE(env.store.puts().empty());
  }
  {
    SCOPED_TRACE("a content type that is no header value fails as a network error, five times");
    UploadEnv env;
    const auto key = UploadEnv::key_of("a.mov");
    answer_init(env.service,
                {{"mode", "single"}, {"key", key}, {"url", env.store.object_url(key)}, {"contentType", "a\r\nX-Injected: 1"}});
    const auto ids = env.add({env.make_file("a.mov", 10)});
    ASSERT_TRUE(env.wait_idle()) << env.describe();
    const auto item = env.item(ids[0]);
    EXPECT_EQ(item.status, ItemStatus::Error);
    ASSERT_TRUE(item.error);
    EXPECT_EQ(item.error->rfind("Red: ", 0), 0u);
    EXPECT_TRUE(env.store.puts().empty());
  }
}

TEST(SingleUpload, LocalReadAndServiceFailuresBecomeTheItemsText) {
  UploadEnv env;
  const auto gone = env.make_file("gone.mov", 10);
  const auto ok = env.make_file("ok.mov", 10);
  testing::Reply refused;
  refused.status = 500;
  refused.body = R"({"error":"caído"})";
  env.service.push_reply("/api/ls", refused);
  // The first item meets the failed listing; nothing is kept, so the second lists again.
  const auto first = env.add({ok});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  EXPECT_EQ(env.item(first[0]).status, ItemStatus::Error);
  EXPECT_EQ(env.item(first[0]).error, std::optional<std::string>("Servidor: 500 caído"));

  // The file goes away after it was queued, while its folder is being listed.
  env.service.set_handler([&](const testing::RecordedRequest& r) -> std::optional<testing::Reply> {
    if (r.path == "/api/ls") std::filesystem::remove(gone);
    return std::nullopt;
  });
  const auto second = env.add({gone});
  ASSERT_TRUE(env.wait_idle()) << env.describe();
  const auto item = env.item(second[0]);
  EXPECT_EQ(item.status, ItemStatus::Error);
  EXPECT_EQ(item.error, std::optional<std::string>("Lectura: el archivo ya no existe"));
}

}  // namespace
}  // namespace mavrel::uploader
