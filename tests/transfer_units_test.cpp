// The transfer engine's small rules, each on its own: the route decision, the progress and speed
// bookkeeping, the file-range bodies of PUTs, ETags, part numbers and counts, opening an item's
// file, and the part-URL cache.
#include "support/eventually.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"
#include "uploader/transfer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace mavrel::uploader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RouteChoice, AcceleratesOnlyWhenDirectIsSlowAndAcceleratedMarkedlyFaster) {
  struct Case {
    double direct, accel;
    bool accelerate;
    const char* route;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {100.4, 70.9, true, "Ruta acelerada (70 ms)"},
      {60.0, 1.0, false, "Ruta directa (60 ms)"},      // direct must be above 60 ms
      {60.001, 1.0, true, "Ruta acelerada (1 ms)"},
      {100.0, 80.0, false, "Ruta directa (100 ms)"},   // exactly 0.8 of the direct time
      {100.0, 79.999, true, "Ruta acelerada (79 ms)"},
      {45.0, 0.5, false, "Ruta directa (45 ms)"},
      {5000.7, inf, false, "Ruta directa (5000 ms)"},  // an accelerated endpoint that never answered
      {0.2, 0.1, false, "Ruta directa (0 ms)"},
  };
  for (const auto& c : cases) {
    const RouteChoice r = choose_route(c.direct, c.accel);
    EXPECT_EQ(r.accelerate, c.accelerate) << c.direct << " / " << c.accel;
    EXPECT_EQ(r.route, c.route) << c.direct << " / " << c.accel;
  }
}

TEST(RouteProbe, BucketNames) {
  const std::pair<std::string_view, bool> cases[] = {
      {"acme-media", true},   {"a.b.c", true},        {"127", true},         {"my.bucket-01", true},
      {std::string_view("abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabc"), true},  // 63
      {"ab", false},          {"", false},            {"Acme", false},       {"acme_media", false},
      {"-acme", false},       {"acme-", false},       {".acme", false},      {"acme.", false},
      {"a..b", false},        {"192.168.5.4", false}, {"127.0.0.1:42740/#", false},
      {"acme/x", false},      {"acme x", false},      {"acme\xc3\xb1", false},
      {std::string_view("abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcd"), false},  // 64
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(valid_bucket_name(name), valid) << name;
}

class SpeedTest : public ::testing::Test {
 protected:
  void frame(std::uint64_t n, Clock::time_point at, std::uint64_t body = 100 * FRAME_SIZE) {
    record_progress(st, {"item", 1, n, body}, at);
  }
  RunState st;
  Clock::time_point t0 = Clock::now();
};

TEST_F(SpeedTest, SpeedNeedsMoreThanHalfASecondOfSamples) {
  frame(1000, t0);
  frame(1000, t0 + 200ms);
  frame(1000, t0 + 400ms);
  EXPECT_EQ(st.speed, 0);  // 0.4 s of samples: not yet
  frame(1000, t0 + 600ms);
  EXPECT_DOUBLE_EQ(st.speed, 3000 / 0.6);
  EXPECT_EQ(st.sent_bytes, 4000u);
  EXPECT_EQ(st.speed_samples.size(), 4u);
}

TEST_F(SpeedTest, AFrameAfterALongPauseKeepsTheSpeedUntilNewSamplesSpanHalfASecond) {
  for (int i = 0; i <= 10; ++i) frame(1000, t0 + i * 100ms);
  const double before = st.speed;
  EXPECT_GT(before, 0);
  const auto t1 = t0 + 10s;
  frame(5000, t1);  // every older sample is dropped; one sample spans 0 s
  EXPECT_EQ(st.speed_samples.size(), 1u);
  EXPECT_EQ(st.speed, before);
  frame(5000, t1 + 200ms);
  frame(5000, t1 + 400ms);
  EXPECT_EQ(st.speed, before);
  frame(5000, t1 + 600ms);  // the fourth frame
  EXPECT_DOUBLE_EQ(st.speed, 15000 / 0.6);
}

TEST_F(SpeedTest, WindowKeepsASampleExactlyFourSecondsOldAndCountsFutureSamplesAsNew) {
  frame(1000, t0);
  frame(1000, t0 + 4s);
  EXPECT_EQ(st.speed_samples.size(), 2u);  // exactly 4 s old stays
  EXPECT_DOUBLE_EQ(st.speed, 1000 / 4.0);
  frame(1000, t0 + 4s + 1ns);
  EXPECT_EQ(st.speed_samples.size(), 2u);
  EXPECT_EQ(st.speed_samples.front().first, t0 + 4s);

  RunState later;
  record_progress(later, {"x", 0, 10, 100}, t0 + 10s);
  record_progress(later, {"x", 0, 10, 100}, t0);  // an instant before the oldest sample
  EXPECT_EQ(later.speed_samples.size(), 2u);
  EXPECT_EQ(later.speed, 0);  // span 0 s: no speed yet
}

TEST_F(SpeedTest, PartProgressIsCappedAtTheBodyWhileTheByteCountKeepsGrowing) {
  frame(FRAME_SIZE, t0, FRAME_SIZE + 1);
  frame(FRAME_SIZE, t0, FRAME_SIZE + 1);  // reported twice as much as the body holds
  EXPECT_EQ((st.part_progress[{"item", 1}]), FRAME_SIZE + 1);
  EXPECT_EQ(st.sent_bytes, 2 * FRAME_SIZE);
}

// A file whose every byte depends on its offset, so a frame from the wrong place shows.
std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

// Pulls a body as the HTTP client does: when nothing is ready, waits for the body's resume call.
// The frames' bytes, or the exception that pull() threw.
struct Drained {
  std::string bytes;
  std::vector<std::size_t> frames;
  std::optional<std::string> failure;
  int pauses = 0;
};
Drained drain(ProgressBody& body) {
  std::mutex m;
  std::condition_variable cv;
  bool resumed = false;
  body.set_resume([&] {
    std::lock_guard g(m);
    resumed = true;
    cv.notify_all();
  });
  Drained d;
  try {
    for (;;) {
      const auto f = body.pull();
      if (net::BodyStream::is_not_ready(f)) {
        ++d.pauses;
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return resumed; })) {
          d.failure = "never resumed";
          break;
        }
        resumed = false;
        continue;
      }
      if (f.empty()) break;
      d.frames.push_back(f.size());
      d.bytes.append(reinterpret_cast<const char*>(f.data()), f.size());
    }
  } catch (const std::exception& e) {
    d.failure = e.what();
  }
  return d;
}

// What the frame hook was told, in order: each frame's length and whether it was the last.
struct HookLog {
  std::mutex m;
  std::vector<std::pair<std::uint64_t, bool>> calls;
  FrameHook hook() {
    return [this](std::uint64_t n, bool last) {
      std::lock_guard g(m);
      calls.emplace_back(n, last);
    };
  }
  // The calls a body of these frame lengths makes.
  static std::vector<std::pair<std::uint64_t, bool>> of(const std::vector<std::size_t>& frames) {
    std::vector<std::pair<std::uint64_t, bool>> v;
    for (std::size_t i = 0; i < frames.size(); ++i) v.emplace_back(frames[i], i + 1 == frames.size());
    return v;
  }
};

class FileBodies : public ::testing::Test {
 protected:
  std::shared_ptr<const platform::OpenFile> open(const std::string& content) {
    testing::write_file(dir / "f.bin", content);
    auto f = open_item_file(dir / "f.bin");
    EXPECT_TRUE(f.ok());
    return f.ok() ? f.value() : nullptr;
  }
  rt::Runtime runtime{2, 2};
  testing::TempDir dir;
};

TEST_F(FileBodies, FramesOfTheRangeInOrderWithTheirLengthsAndTheDigestOfExactlyThoseBytes) {
  const std::string content = patterned(9 * FRAME_SIZE + 77);
  const auto file = open(content);
  struct Case {
    std::uint64_t offset, length;
    std::vector<std::size_t> frames;
  };
  const Case cases[] = {
      {0, 0, {}},
      {5, 1, {1}},
      {0, FRAME_SIZE, {FRAME_SIZE}},
      {3, FRAME_SIZE + 1, {FRAME_SIZE, 1}},
      {FRAME_SIZE / 2, 3 * FRAME_SIZE - 5, {FRAME_SIZE, FRAME_SIZE, FRAME_SIZE - 5}},
      // More frames than a body holds at once: each frame of the ring is read again.
      {0, content.size(), {FRAME_SIZE, FRAME_SIZE, FRAME_SIZE, FRAME_SIZE, FRAME_SIZE, FRAME_SIZE, FRAME_SIZE,
                           FRAME_SIZE, FRAME_SIZE, 77}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    HookLog log;
    auto [body, digest] = ProgressBody::start(FileRange{file, c.offset, c.length}, std::nullopt,
                                              runtime.blocking_executor(), runtime.executor(), log.hook());
    const Drained d = drain(*body);
    ASSERT_EQ(d.failure, std::nullopt);
    EXPECT_EQ(d.frames, c.frames);
    const std::string expected = content.substr(c.offset, c.length);
    EXPECT_TRUE(d.bytes == expected) << "the bytes of the range, in order";
    EXPECT_EQ(log.calls, HookLog::of(c.frames)) << "one call per frame, the last one marked";
    body.reset();  // as the client does when the transfer ends; the digest still comes
    EXPECT_EQ(runtime.block_on(digest.wait()), std::optional<std::string>(md5_hex(expected)));
    EXPECT_EQ(digest.read_error(), std::nullopt);
  }
}

TEST_F(FileBodies, AFileCutShortFailsTheBodyWithAReadErrorAndNoDigest) {
  const auto file = open(patterned(2 * FRAME_SIZE + 10));
  for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{3} * FRAME_SIZE}) {
    SCOPED_TRACE(offset);
    // The range reaches beyond the end, as a part planned for a longer file does.
    auto [body, digest] = ProgressBody::start(FileRange{file, offset, 3 * FRAME_SIZE}, std::nullopt,
                                              runtime.blocking_executor(), runtime.executor(), FrameHook());
    const Drained d = drain(*body);
    EXPECT_EQ(d.failure, std::optional<std::string>("el archivo cambió mientras se enviaba"));
    EXPECT_LT(d.bytes.size(), 3 * FRAME_SIZE);
    EXPECT_EQ(runtime.block_on(digest.wait()), std::nullopt);
    const auto e = digest.read_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(item_text(*e), std::optional<std::string>("Lectura: el archivo cambió mientras se enviaba"));
  }
}

TEST_F(FileBodies, FramesAreReusedAndADroppedBodyGivesThemBack) {
  const std::string content = patterned(6 * FRAME_SIZE);
  const auto file = open(content);
  auto run_one = [&](bool whole) {
    auto [body, digest] = ProgressBody::start(FileRange{file, 0, content.size()}, std::nullopt,
                                              runtime.blocking_executor(), runtime.executor(), FrameHook());
    if (whole) {
      EXPECT_EQ(drain(*body).failure, std::nullopt);
      body.reset();
      EXPECT_EQ(runtime.block_on(digest.wait()), std::optional<std::string>(md5_hex(content)));
    } else {
      body.reset();  // dropped at once, as a cancelled transfer is, while its frames are being read
      EXPECT_EQ(runtime.block_on(digest.wait()), std::nullopt);
    }
  };
  for (int i = 0; i < 50; ++i) run_one(i % 2 == 0);
  // Every frame comes back once the jobs of a body have ended (wait for them, not for a time),
  // and fifty bodies, one after the other, took only a few frames in all.
  EXPECT_TRUE(testing::eventually([&] { return FramePool::shared().in_use() == 0; }))
      << FramePool::shared().in_use() << " frames still in use";
  EXPECT_LT(FramePool::shared().allocated(), 5 * BODY_FRAMES);
}

TEST_F(FileBodies, ARangeReadAheadIsSentAsItWasReadWithItsDigest) {
  const std::string content = patterned(FRAME_SIZE);
  for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1000}, FRAME_SIZE}) {
    SCOPED_TRACE(length);
    const auto file = open(content.substr(0, length));
    auto ahead = read_ahead(FileRange{file, 0, length});
    ASSERT_TRUE(ahead.ok());
    const std::string expected = content.substr(0, length);
    EXPECT_EQ(ahead.value().digest(), md5_hex(expected));
    // Changed on disk after the read: the body is what was read, not read again.
    testing::write_file(dir / "f.bin", std::string(length, 'z'));
    HookLog log;
    auto [body, digest] = ProgressBody::start(FileRange{file, 0, length}, std::move(ahead.value()),
                                              runtime.blocking_executor(), runtime.executor(), log.hook());
    const Drained d = drain(*body);
    ASSERT_EQ(d.failure, std::nullopt);
    EXPECT_TRUE(d.bytes == expected);
    EXPECT_EQ(d.pauses, 0) << "nothing left to wait for";
    EXPECT_EQ(log.calls, HookLog::of(d.frames));
    body.reset();
    EXPECT_EQ(runtime.block_on(digest.wait()), std::optional<std::string>(md5_hex(expected)));
  }
  // A file shorter than the range fails the read ahead as a body's read does.
  const auto cut = open("short");
  const auto failed = read_ahead(FileRange{cut, 0, 1000});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(item_text(failed.error()), std::optional<std::string>("Lectura: el archivo cambió mientras se enviaba"));
  EXPECT_TRUE(testing::eventually([&] { return FramePool::shared().in_use() == 0; })) << "every frame given back";
}

TEST(StreamedBodies, AStreamThatIsNotReadyPausesTheTransferUntilItResumes) {
  // A body of three frames whose second and third are held back until the test lets them go,
  // sent by the real client to the fake store: the network thread is free meanwhile (a second
  // request completes), and the body arrives whole.
  struct Held final : net::BodyStream {
    std::mutex m;
    int ready = 1;
    int pulled = 0;
    int not_ready_answers = 0;
    std::function<void()> resume;
    std::string data = patterned(3 * 1000);
    void set_resume(std::function<void()> r) override {
      std::lock_guard g(m);
      resume = std::move(r);
    }
    void release() {
      std::function<void()> r;
      {
        std::lock_guard g(m);
        ++ready;
        r = resume;
      }
      if (r) r();
    }
    std::span<const std::uint8_t> pull() override {
      std::lock_guard g(m);
      if (pulled == 3) return {};
      if (pulled == ready) {
        ++not_ready_answers;
        return not_ready();
      }
      return {reinterpret_cast<const std::uint8_t*>(data.data()) + 1000 * pulled++, 1000};
    }
  };
  testing::FakeStore store;
  rt::Runtime runtime(2, 2);
  net::Client client({});
  auto held = std::make_unique<Held>();
  Held* h = held.get();
  net::Request put;
  put.method = net::Method::Put;
  put.url = store.object_url("held.bin");
  put.content_length = 3000;
  put.body = std::move(held);
  auto sent = rt::asio::co_spawn(runtime.executor(), client.send(std::move(put)), rt::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard g(h->m);
    return h->not_ready_answers > 0;
  }));
  // Meanwhile the same client (its one network thread) completes another request.
  net::Request other;
  other.method = net::Method::Put;
  other.url = store.object_url("other.bin");
  other.body = std::string("x");
  const auto r = runtime.block_on(client.send(std::move(other)));
  EXPECT_EQ(r.status, 200) << r.error.value_or("");
  h->release();
  h->release();
  const auto done = sent.get();
  EXPECT_EQ(done.status, 200) << done.error.value_or("");
  const auto obj = store.object("held.bin", true);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->data, patterned(3000));
}

TEST(Etags, QuotesAreTrimmedAndTheRestComparedWithoutRegardToCase) {
  const std::string d = "9e107d9d372bb6826bd81d3542a419d6";
  EXPECT_TRUE(etag_matches("\"" + d + "\"", d));
  EXPECT_TRUE(etag_matches(d, d));
  EXPECT_TRUE(etag_matches("\"\"\"" + d + "\"\"", d));
  // Upper-case hexadecimal is the same digest.
  EXPECT_TRUE(etag_matches("\"9E107D9D372BB6826BD81D3542A419D6\"", d));
  EXPECT_FALSE(etag_matches("\"9E107D9D372BB6826BD81D3542A419D7\"", d));
  EXPECT_FALSE(etag_matches("", d));
  EXPECT_FALSE(etag_matches("W/\"" + d + "\"", d));
  EXPECT_FALSE(etag_matches("\" " + d + "\"", d));
}

TEST(Etags, OnlyAVisibleAsciiValueOfTheFirstEtagHeaderCounts) {
  auto reply = [](std::vector<net::Header> h) {
    net::Response r;
    r.status = 200;
    r.headers = std::move(h);
    return r;
  };
  EXPECT_EQ(reply_etag(reply({{"ETag", "\"abc\""}})), "\"abc\"");
  // Blanks around the value are the header's, not the ETag's.
  EXPECT_EQ(reply_etag(reply({{"ETag", "\"abc\" "}})), "\"abc\"");
  EXPECT_EQ(reply_etag(reply({{"ETag", "\t \"abc\"\t "}})), "\"abc\"");
  EXPECT_EQ(reply_etag(reply({{"etag", "a\tb"}, {"ETag", "second"}})), "a\tb");
  EXPECT_EQ(reply_etag(reply({{"Etag", "caf\xc3\xa9"}})), "");
  EXPECT_EQ(reply_etag(reply({{"ETag", "a\x7f"}})), "");
  EXPECT_EQ(reply_etag(reply({{"Content-Type", "x"}})), "");
  EXPECT_TRUE(valid_header_value("application/octet-stream; a=\tb"));
  EXPECT_FALSE(valid_header_value("text/plain\r\nX-Evil: 1"));
  EXPECT_FALSE(valid_header_value(std::string("a\x7f")));
}

TEST(PartNumbers, KeysOfTheUrlMapAndOfTheQueueFile) {
  // The URL map may put a "+" before the digits; the queue file's ETag keys may not.
  struct Case {
    const char* key;
    std::optional<std::uint32_t> url_map, queue_file;
  };
  const Case cases[] = {
      {"7", 7u, 7u},
      {"+7", 7u, {}},
      {"007", 7u, 7u},
      {"00000000007", 7u, 7u},
      {"0", 0u, 0u},
      {"4294967295", 4294967295u, 4294967295u},
      {"-7", {}, {}},
      {" 7", {}, {}},
      {"7 ", {}, {}},
      {"7a", {}, {}},
      {"", {}, {}},
      {"+", {}, {}},
      {"4294967296", {}, {}},
      {"++7", {}, {}},
      {"99999999999999999999999", {}, {}},
      {"0x10", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_part_number(c.key, PlusSign::Allowed), c.url_map) << "key '" << c.key << "'";
    EXPECT_EQ(parse_part_number(c.key, PlusSign::Refused), c.queue_file) << "key '" << c.key << "'";
  }
  // The queue file's reader takes the same rule.
  const auto items = read_items_json(
      R"([{"id":"a","path":"/p","name":"p","size":1,"mtime":0,"dest_dir":"","status":"paused","etags":{"007":"x"}}])");
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].etags, (std::map<std::uint32_t, std::string>{{7, "x"}}));
  EXPECT_FALSE(read_items_json(
      R"([{"id":"a","path":"/p","name":"p","size":1,"mtime":0,"dest_dir":"","status":"paused","etags":{"+7":"x"}}])"));
}

TEST(PartCounts, AtLeastOneWithoutOverflowAndOnlyForPartSizesTheStoreAccepts) {
  constexpr std::uint64_t MiB32 = 33'554'432;
  constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t size, part_size;
    std::optional<std::uint32_t> count;
  };
  const Case cases[] = {
      {MiB32 + 1, MiB32, 2u},
      {2 * MiB32, MiB32, 2u},
      {100'000'000, MiB32, 3u},
      {0, MiB32, 1u},  // an empty file is one empty part, never none
      {1, MiB32, 1u},
      {40'000'000, MAX_PART_SIZE, 1u},
      {max64, MAX_PART_SIZE, {}},  // far more than 10,000 parts
      {std::uint64_t{MAX_PARTS} * MiB32, MiB32, MAX_PARTS},
      {std::uint64_t{MAX_PARTS} * MiB32 + 1, MiB32, {}},
      {40'000'000, MiB32 - 1, {}},
      {40'000'000, 0, {}},
      {40'000'000, MAX_PART_SIZE + 1, {}},
      {40'000'000, 4'294'967'296ull * 2, {}},
      {40'000'000, max64, {}},  // (size + part size - 1) would wrap to a count of 0
  };
  for (const auto& c : cases) EXPECT_EQ(part_count(c.size, c.part_size), c.count) << c.size << " / " << c.part_size;
}

TEST(ItemFiles, OnlyRegularFilesOpenAndNothingBlocks) {
  testing::TempDir dir;
  testing::write_file(dir / "f.bin", "abc");
  auto f = open_item_file(dir / "f.bin");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value()->size, 3u);
  EXPECT_TRUE(still_the_file(dir / "f.bin", *f.value()));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f.bin").c_str(), &st), 0);
  EXPECT_EQ(item_mtime(*f.value()),
            Item::make(dir / "f.bin",
                       std::chrono::system_clock::time_point{} + std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec),
                       3, "")
                .mtime)
      << "the time as the item keeps it";
  testing::write_file(dir / "f.bin", "abcd");
  EXPECT_FALSE(still_the_file(dir / "f.bin", *f.value()));

  // Another file put in its path is not the file opened, even of the same size and time: renamed
  // over it (as an editor saves), a link to it, a pipe or a folder.
  const auto same_stat = [&](const std::filesystem::path& p) {
    std::filesystem::last_write_time(p, std::filesystem::last_write_time(dir / "g.bin"));
  };
  testing::write_file(dir / "g.bin", "xyz");
  auto g = open_item_file(dir / "g.bin");
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(still_the_file(dir / "g.bin", *g.value()));
  testing::write_file(dir / "new.bin", "XYZ");
  same_stat(dir / "new.bin");
  std::filesystem::rename(dir / "new.bin", dir / "g.bin");
  EXPECT_FALSE(still_the_file(dir / "g.bin", *g.value())) << "renamed over it";
  g = open_item_file(dir / "g.bin");
  ASSERT_TRUE(g.ok());
  std::filesystem::rename(dir / "g.bin", dir / "kept.bin");
  std::filesystem::create_symlink(dir / "kept.bin", dir / "g.bin");
  EXPECT_FALSE(still_the_file(dir / "g.bin", *g.value())) << "a link to it";
  std::filesystem::remove(dir / "g.bin");
  ASSERT_EQ(::mkfifo((dir / "g.bin").c_str(), 0600), 0);
  EXPECT_FALSE(still_the_file(dir / "g.bin", *g.value())) << "a pipe";
  std::filesystem::remove(dir / "g.bin");
  std::filesystem::create_directory(dir / "g.bin");
  EXPECT_FALSE(still_the_file(dir / "g.bin", *g.value())) << "a folder";
  std::filesystem::remove(dir / "g.bin");
  EXPECT_FALSE(still_the_file(dir / "g.bin", *g.value())) << "gone";

  // A pipe would block its reader, a device never ends: neither is a file to upload.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.mov");
  std::filesystem::create_directory(dir / "folder");
  for (const char* name : {"fifo", "zero.mov", "folder"}) {
    auto r = open_item_file(dir / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(item_text(r.error()), std::optional<std::string>("Lectura: no es un archivo regular")) << name;
  }
  auto gone = open_item_file(dir / "gone.bin");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(item_text(gone.error()), std::optional<std::string>("Lectura: el archivo ya no existe"));
}

// A folder's files as an upload keeps them: the size under the digest of the name, whatever its
// length; a name listed again takes the later size; beyond the cap the listing is refused.
TEST(RemoteFilesKept, NamesOfAnyLengthAreFoundUpToTheCap) {
  RemoteFiles files;
  const std::string long_name(10'000, 'n');
  files.add("a.mov", 1);
  files.add(long_name, 3);
  files.add("b.mov", 2);
  files.add("a.mov", 4);
  files.seal();
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files.find("a.mov"), 4u);
  EXPECT_EQ(files.find("b.mov"), 2u);
  EXPECT_EQ(files.find(long_name), 3u);
  EXPECT_EQ(files.find(long_name + "x"), std::nullopt);
  EXPECT_EQ(files.find("c.mov"), std::nullopt);
  EXPECT_EQ(files.find(""), std::nullopt);

  RemoteFiles crowded;
  for (std::size_t i = 0; i < RemoteFiles::kMaxFiles; ++i) crowded.add(std::to_string(i), i);
  EXPECT_THROW(crowded.add("one more", 1), std::length_error);
  crowded.seal();
  EXPECT_EQ(crowded.find("3999999"), 3999999u);
}

TEST(PartUrls, MergeAddsAndReplacesAndLookupCopies) {
  PartUrlCache cache;
  EXPECT_EQ(cache.lookup(1), std::nullopt);
  EXPECT_EQ(cache.merge({{1, "u1"}, {2, "u2"}, {500, "far"}}, 1), std::optional<std::string>("u1"));
  EXPECT_EQ(cache.lookup(500), std::optional<std::string>("far"));
  EXPECT_EQ(cache.merge({{2, "u2-new"}}, 3), std::nullopt);  // no URL for 3; 2 replaced
  EXPECT_EQ(cache.lookup(2), std::optional<std::string>("u2-new"));
}

}  // namespace
}  // namespace mavrel::uploader
