// The transfer engine's small rules, each on its own: the route decision, the progress and speed
// bookkeeping, the framing of a PUT body, ETags, part numbers, part reads and the part-URL cache.
#include "support/temp_dir.h"
#include "uploader/transfer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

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

class SpeedTest : public ::testing::Test {
 protected:
  void frame(std::uint64_t n, Clock::time_point at, std::uint64_t body = 100 * FRAME_SIZE) {
    record_progress(st, "item", 1, n, body, at);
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
  record_progress(later, "x", 0, 10, 100, t0 + 10s);
  record_progress(later, "x", 0, 10, 100, t0);  // an instant before the oldest sample
  EXPECT_EQ(later.speed_samples.size(), 2u);
  EXPECT_EQ(later.speed, 0);  // span 0 s: no speed yet
}

TEST_F(SpeedTest, PartProgressIsCappedAtTheBodyWhileTheByteCountKeepsGrowing) {
  frame(FRAME_SIZE, t0, FRAME_SIZE + 1);
  frame(FRAME_SIZE, t0, FRAME_SIZE + 1);  // reported twice as much as the body holds
  EXPECT_EQ((st.part_progress[{"item", 1}]), FRAME_SIZE + 1);
  EXPECT_EQ(st.sent_bytes, 2 * FRAME_SIZE);
}

TEST(ProgressBodyFrames, SlicesTheSharedBufferInMebibytesAndReportsEachLength) {
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> frames;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {FRAME_SIZE, {FRAME_SIZE}},
      {FRAME_SIZE + 1, {FRAME_SIZE, 1}},
      {3 * FRAME_SIZE - 5, {FRAME_SIZE, FRAME_SIZE, FRAME_SIZE - 5}},
  };
  for (const auto& c : cases) {
    auto bytes = std::make_shared<const Bytes>(c.size, std::uint8_t{7});
    auto [tx, rx] = rt::Channel<std::uint64_t>::make();
    ProgressBody body(bytes, std::move(tx));
    std::size_t offset = 0;
    for (auto expected : c.frames) {
      auto f = body.pull();
      ASSERT_EQ(f.size(), expected);
      EXPECT_EQ(f.data(), bytes->data() + offset) << "a frame is a slice of the buffer, not a copy";
      offset += f.size();
      EXPECT_EQ(rx.try_receive(), std::optional<std::uint64_t>(expected));
    }
    EXPECT_TRUE(body.pull().empty());
    EXPECT_TRUE(body.pull().empty());
    EXPECT_EQ(rx.try_receive(), std::nullopt);
  }
}

TEST(ProgressBodyFrames, KeepsGoingWhenNobodyListens) {
  auto bytes = std::make_shared<const Bytes>(FRAME_SIZE + 3, std::uint8_t{1});
  auto [tx, rx] = rt::Channel<std::uint64_t>::make();
  ProgressBody body(bytes, std::move(tx));
  { auto gone = std::move(rx); }
  EXPECT_EQ(body.pull().size(), FRAME_SIZE);
  EXPECT_EQ(body.pull().size(), 3u);
  EXPECT_TRUE(body.pull().empty());
}

TEST(Etags, QuotesAreTrimmedAndTheRestComparedExactly) {
  const std::string d = "9e107d9d372bb6826bd81d3542a419d6";
  EXPECT_TRUE(etag_matches("\"" + d + "\"", d));
  EXPECT_TRUE(etag_matches(d, d));
  EXPECT_TRUE(etag_matches("\"\"\"" + d + "\"\"", d));
  EXPECT_FALSE(etag_matches("\"9E107D9D372BB6826BD81D3542A419D6\"", d));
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
  EXPECT_EQ(reply_etag(reply({{"etag", "a\tb"}, {"ETag", "second"}})), "a\tb");
  EXPECT_EQ(reply_etag(reply({{"Etag", "caf\xc3\xa9"}})), "");
  EXPECT_EQ(reply_etag(reply({{"ETag", "a\x7f"}})), "");
  EXPECT_EQ(reply_etag(reply({{"Content-Type", "x"}})), "");
  EXPECT_TRUE(valid_header_value("application/octet-stream; a=\tb"));
  EXPECT_FALSE(valid_header_value("text/plain\r\nX-Evil: 1"));
  EXPECT_FALSE(valid_header_value(std::string("a\x7f")));
}

TEST(PartNumbers, KeysOfTheUrlMap) {
  struct Case {
    const char* key;
    std::optional<std::uint32_t> n;
  };
  const Case cases[] = {
      {"7", 7u},  {"+7", 7u},     {"007", 7u},  {"0", 0u},         {"4294967295", 4294967295u},
      {"-7", {}}, {" 7", {}},     {"7 ", {}},   {"7a", {}},        {"", {}},
      {"+", {}},  {"4294967296", {}}, {"++7", {}}, {"99999999999999999999999", {}}, {"0x10", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_part_number(c.key), c.n) << "key '" << c.key << "'";
}

TEST(PartUrls, MergeAddsAndReplacesAndLookupCopies) {
  PartUrlCache cache;
  EXPECT_EQ(cache.lookup(1), std::nullopt);
  EXPECT_EQ(cache.merge({{1, "u1"}, {2, "u2"}, {500, "far"}}, 1), std::optional<std::string>("u1"));
  EXPECT_EQ(cache.lookup(500), std::optional<std::string>("far"));
  EXPECT_EQ(cache.merge({{2, "u2-new"}}, 3), std::nullopt);  // no URL for 3; 2 replaced
  EXPECT_EQ(cache.lookup(2), std::optional<std::string>("u2-new"));
}

TEST(PartReads, RangesOfTheFile) {
  testing::TempDir dir;
  const auto path = dir / "f.bin";
  std::string content(25, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i);
  testing::write_file(path, content);

  struct Case {
    std::uint32_t n;
    std::uint64_t part_size;
    std::string expected;
  };
  const Case cases[] = {
      {1, 10, content.substr(0, 10)},
      {2, 10, content.substr(10, 10)},
      {3, 10, content.substr(20, 5)},  // the short last part
      {4, 10, ""},                     // at or beyond the end: nothing, and no failure
      {1, 100, content},
  };
  for (const auto& c : cases) {
    auto r = read_part(path, c.n, c.part_size);
    ASSERT_TRUE(r.ok()) << c.n;
    EXPECT_EQ(std::string(r->begin(), r->end()), c.expected) << c.n;
    EXPECT_GE(r->capacity(), c.part_size) << "room for a whole part";
  }

  auto missing = read_part(dir / "gone.bin", 1, 10);
  ASSERT_FALSE(missing.ok());
  const auto* read = std::get_if<UploadError::Read>(&missing.error().kind);
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(read->text.empty());
  EXPECT_EQ(item_text(missing.error()), "Lectura: " + read->text);

  auto folder = read_whole_file(dir.path());
  EXPECT_FALSE(folder.ok());
  auto whole = read_whole_file(path);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(std::string(whole->begin(), whole->end()), content);
}

}  // namespace
}  // namespace mavrel::uploader
