/*
 * Tests the upload item record end to end. Item::make derives a name, an mtime, an id and a queued
 * default state from a path, a file time, a size and a destination. write_items_json and
 * write_item_json append JSON to a caller's string, and read_items_json turns an array back into
 * items, in object or positional array form, refusing the whole document when any item is bad.
 * Round-trip tests tie writer and reader together, including paths that are not valid UTF-8, which
 * pathtext writes behind a leading NUL mark so that their bytes come back unchanged.
 */
#include "uploader/item.h"

#include "support/json.h"
#include "support/rng.h"
#include "uploader/path_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <set>

namespace mavrel::uploader {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
// A default-constructed system_clock time_point is the clock's epoch, so every mtime case below is
// measured in seconds from it.
const Clock::time_point kEpoch{};

// A fixed id lets the byte-exact tests compare whole output, since make gives each item a fresh
// random id.
constexpr std::string_view kId = "00000000-0000-4000-8000-000000000000";

// The item is 12 s after the epoch, so it is written as "mtime":12.0; its name comes from make as
// "a.mov".
Item sample() {
  Item it = Item::make("/media/a.mov", kEpoch + 12s, 42, "Rodaje/");
  it.id = kId;
  return it;
}

// Writes a one-element list into an empty string, giving "[" + object + "]". A write failure is
// recorded as a test failure, but the string is still returned.
std::string write_one(const Item& it) {
  std::string out;
  EXPECT_TRUE(write_items_json({it}, out));
  return out;
}

TEST(ItemMake, NameIsTheLastPlainComponent) {
  // Trailing slashes and "." components are passed over to reach the last plain component; "..",
  // the root and "." alone give an empty name. In a name that is not valid UTF-8, each invalid
  // byte becomes %XX in upper-case hex, and "%" becomes %25 so it cannot be taken for a mark:
  // "caf\xe9 100%.mov" gives "caf%E9 100%25.mov".
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/clip.mp4", "clip.mp4"},
      {"/a/b/", "b"},
      {"/a/b//", "b"},
      {"/a/b/.", "b"},
      {"/a/b/./", "b"},
      {"/a/..", ""},
      {"/", ""},
      {"clip.mp4", "clip.mp4"},
      {"./clip.mp4", "clip.mp4"},
      {".", ""},
      // A name that is not text: each byte that is not becomes its own mark, and so does "%".
      {"/a/b\xff.mov", "b%FF.mov"},
      {"/card/caf\xe8.mov", "caf%E8.mov"},
      {"/card/caf\xe9.mov", "caf%E9.mov"},
      {"/card/caf\xe9 100%.mov", "caf%E9 100%25.mov"},
      {"/card/caf\xe9 \xc3\xa9\xc3.mov", "caf%E9 \xc3\xa9%C3.mov"},  // its text stays text
      {"/card/100%.mov", "100%.mov"},  // a name that is text is its own remote name
  };
  for (const auto& [path, name] : cases) {
    const Item it = Item::make(path, kEpoch, 0, "");
    EXPECT_EQ(it.name, name) << path;
    // Only the name is derived; the path member keeps the raw bytes, invalid ones included.
    EXPECT_EQ(it.path.native(), path) << "the path stays as given";
  }
}

TEST(ItemMake, MtimeIsSecondsSince1970WithFraction) {
  // Times before the epoch, even 1 ns before, clamp to 0.0. Nanoseconds survive as a fraction, so
  // 1500 ms gives 1.5 and 1 ns gives 1e-9.
  const std::pair<Clock::time_point, double> cases[] = {
      {kEpoch - 1s, 0.0},
      {kEpoch - 1ns, 0.0},
      {kEpoch, 0.0},
      {kEpoch + 1500ms, 1.5},
      {kEpoch + 1ns, 1e-9},
      {kEpoch + 1700000000s + 123456789ns, 1700000000.0 + 0.123456789},
  };
  // Doubles are compared exactly, not within a tolerance.
  for (const auto& [tp, want] : cases) EXPECT_EQ(Item::make("/f", tp, 0, "").mtime, want);
}

TEST(ItemMake, FreshItemIsQueuedWithDefaults) {
  // A fresh item starts Queued with nothing loaded, no error, key or upload id, not verified, and
  // with a part size of 0 and no etags.
  const Item it = Item::make("/media/a.mov", kEpoch + 12s, 42, "Rodaje/");
  EXPECT_EQ(it.size, 42u);
  EXPECT_EQ(it.dest_dir, "Rodaje/");
  EXPECT_EQ(it.status, ItemStatus::Queued);
  EXPECT_EQ(it.loaded, 0u);
  EXPECT_FALSE(it.error || it.key || it.upload_id || it.verified);
  EXPECT_EQ(it.part_size, 0u);
  EXPECT_TRUE(it.etags.empty());
}

// Each of 2000 ids must be 36 lower-case hex characters with hyphens at 8, 13, 18 and 23. Position
// 14 must hold version 4, position 19 must be one of 8, 9, a or b, and no id may repeat.
TEST(ItemMake, IdsAreDistinctVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = Item::make("/f", kEpoch, 0, "").id;
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(id[k], '-') << id;
      else
        ASSERT_NE(std::string_view("0123456789abcdef").find(id[k]), std::string_view::npos) << id;
    }
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
}

TEST(ItemStatusNames, JsonAndDebugNames) {
  // Each status has a lower-case JSON name and a capitalised debug name, and the JSON name must
  // parse back to the same status.
  const std::tuple<ItemStatus, std::string_view, std::string_view> cases[] = {
      {ItemStatus::Queued, "queued", "Queued"},          {ItemStatus::Running, "running", "Running"},
      {ItemStatus::Done, "done", "Done"},                {ItemStatus::Skipped, "skipped", "Skipped"},
      {ItemStatus::Error, "error", "Error"},             {ItemStatus::Cancelled, "cancelled", "Cancelled"},
      {ItemStatus::Paused, "paused", "Paused"},
  };
  for (const auto& [s, json, debug] : cases) {
    EXPECT_EQ(status_name(s), json);
    EXPECT_EQ(status_debug_name(s), debug);
    auto back = status_from_name(json);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  // Only exact JSON names parse: the debug spelling, upper case, empty, a variant spelling and a
  // trailing space are all refused.
  for (std::string_view bad : {"Error", "QUEUED", "", "canceled", "paused "}) {
    auto r = status_from_name(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The error text lists the accepted names, so it contains "paused", and it also echoes the bad
    // input, as the bogus case checks.
    EXPECT_NE(r.error().find("paused"), std::string::npos) << "names the accepted names";
  }
  EXPECT_NE(status_from_name("bogus").error().find("bogus"), std::string::npos);
}

TEST(WriteItems, FreshItemByteExact) {
  // The fourteen fields always appear in this fixed order; absent optionals are null, an empty
  // etags map is {}, and a whole-number mtime keeps ".0".
  EXPECT_EQ(write_one(sample()),
            "[{\"id\":\"00000000-0000-4000-8000-000000000000\",\"path\":\"/media/a.mov\",\"name\":\"a.mov\","
            "\"size\":42,\"mtime\":12.0,\"dest_dir\":\"Rodaje/\",\"status\":\"queued\",\"loaded\":0,"
            "\"error\":null,\"verified\":false,\"key\":null,\"upload_id\":null,\"part_size\":0,\"etags\":{}}]");
}

TEST(WriteItems, EmptyListAndSeveralItems) {
  std::string out;
  ASSERT_TRUE(write_items_json({}, out));
  // An empty list still writes the brackets.
  EXPECT_EQ(out, "[]");

  Item a = sample(), b = sample();
  b.id = "b";
  b.status = ItemStatus::Error;
  b.error = "Red: x";
  b.verified = true;
  b.key = "k/a.mov";
  b.upload_id = "up1";
  b.part_size = 33554432;
  b.loaded = 7;
  // Etags are inserted out of order to show that keys are written in numeric order 1, 2, 10, not
  // in text order, with the quotes in their values escaped.
  b.etags = {{10, "\"c\""}, {2, "\"b\""}, {1, "\"a\""}};
  // The list is appended after existing text, not written over it.
  out = "prefix";
  ASSERT_TRUE(write_items_json({a, b}, out));
  const std::string first = write_one(a);
  // substr(1, size - 2) strips the brackets from a's one-element array so its object can be
  // spliced into the expected two-element array.
  EXPECT_EQ(out, "prefix[" + first.substr(1, first.size() - 2) +
                     ",{\"id\":\"b\",\"path\":\"/media/a.mov\",\"name\":\"a.mov\",\"size\":42,\"mtime\":12.0,"
                     "\"dest_dir\":\"Rodaje/\",\"status\":\"error\",\"loaded\":7,\"error\":\"Red: x\","
                     "\"verified\":true,\"key\":\"k/a.mov\",\"upload_id\":\"up1\",\"part_size\":33554432,"
                     "\"etags\":{\"1\":\"\\\"a\\\"\",\"2\":\"\\\"b\\\"\",\"10\":\"\\\"c\\\"\"}}]");
}

TEST(WriteItems, StringsEscapeOnlyQuoteBackslashAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x0b\x1b", "\"\\u000b\\u001b\""},
      {"\x7f", "\"\x7f\""},
      {"a/b", "\"a/b\""},
      {"ñandú \u2192 \U0001F600", "\"ñandú \u2192 \U0001F600\""},
      {"<script>&'", "\"<script>&'\""},
  };
  for (const auto& [in, want] : cases) {
    Item it = sample();
    it.name = in;
    const std::string out = write_one(it);
    const std::string key = "\"name\":";
    // Finds the start of the name's value; the next check makes sure the value ends exactly where
    // the comma follows.
    const auto at = out.find(key) + key.size();
    EXPECT_EQ(out.substr(at, want.size()), want) << in;
    EXPECT_EQ(out.substr(at + want.size(), 1), ",") << in;
  }
}

TEST(WriteItems, MtimeShortestFormThatReadsBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN and infinity have no JSON number, so they are written as null. Finite values use
  // positional notation, never an exponent, so 1e-9 becomes 0.000000001.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0.0"},
      {12.0, "12.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e-9, "0.000000001"},
      {1700000000.0, "1700000000.0"},
      {1700000000.5, "1700000000.5"},
      {nan, "null"},
      {inf, "null"},
  };
  for (const auto& [v, want] : cases) {
    Item it = sample();
    it.mtime = v;
    const std::string out = write_one(it);
    EXPECT_NE(out.find("\"mtime\":" + want + ","), std::string::npos) << want << " in " << out;
  }
  // File times with nanoseconds: positional, and the shortest text that reads back exactly.
  testing::Rng rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Random times of up to 4e9 seconds plus a nanosecond fraction exercise mtimes with long
    // fractions.
    const auto tp = kEpoch + std::chrono::seconds(rng() % 4000000000ull) + std::chrono::nanoseconds(rng() % 1000000000);
    Item it = Item::make("/f", tp, 0, "");
    const std::string out = write_one(it);
    // 8 is the length of "mtime": with its quotes and colon, so text holds only the number.
    const auto at = out.find("\"mtime\":") + 8;
    const std::string text = out.substr(at, out.find(',', at) - at);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    ASSERT_NE(text.find('.'), std::string::npos) << text;
    // Reading the text back with strtod must give the identical double: a shortest form that read
    // back differently would fail here.
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), it.mtime) << text;
    // At most 17 significant digits: the shortest form never needs more.
    ASSERT_LE(text.size(), 19u) << text;
  }
}

TEST(WriteItems, PathThatIsNotTextReadsBackAsTheSameBytesAndStopsNothing) {
  Item good = sample();
  std::string good_text;
  ASSERT_TRUE(write_item_json(good, good_text));
  std::vector<Item> odd;
  // Invalid bytes are mixed with literal "%E9" and "%25E9" sequences, which must read back as the
  // same bytes and not be taken for marks.
  for (const char* p : {"/media/caf\xe9_toma.mov", "/media/caf\xe8_toma.mov", "/media/caf%E9_toma\xff.mov",
                        "/media/caf%25E9_toma\xff.mov", "/m\xe9" "dia/%/\xc3"}) {
    odd.push_back(Item::make(p, kEpoch + 12s, 42, "Rodaje/"));
    odd.back().id = kId;
  }
  std::string out = "kept";
  // Good items on both sides of the odd ones show that a non-text path neither fails the list nor
  // disturbs its neighbours.
  ASSERT_TRUE(write_items_json({good, odd[0], odd[1], odd[2], odd[3], odd[4], good}, out));
  EXPECT_EQ(out.substr(0, 5 + good_text.size()), "kept[" + good_text) << "a path that is text is written as ever";
  // A non-text path is written as an escaped NUL mark followed by the path, with each invalid byte
  // as %XX.
  EXPECT_NE(out.find("\"path\":\"\\u0000/media/caf%E9_toma.mov\""), std::string::npos) << out;
  // substr(4) drops the "kept" prefix so that only the written array is parsed.
  const auto back = read_items_json(std::string_view(out).substr(4));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 7u);
  EXPECT_EQ((*back)[0], good);
  EXPECT_EQ((*back)[6], good) << "the items after them are written whole";
  for (std::size_t i = 0; i < odd.size(); ++i) EXPECT_EQ((*back)[i + 1], odd[i]) << odd[i].path;

  // A reader that does not know the form takes the text as the path: it begins with NUL, which no
  // path holds, so the system sees an empty path, finds no file there and drops the item.
  const auto old_path = std::filesystem::path(
      testing::Json::parse(out.substr(4))[1]["path"].get<std::string>());
  // c_str stops at the leading NUL, so the path is the empty string.
  EXPECT_STREQ(old_path.c_str(), "");

  Item bad_text = sample();
  bad_text.error = "\xff";  // no text of the engine's own is ever so; the list then fails whole
  out = "kept";
  // Invalid UTF-8 in a text field other than a path makes the whole list fail.
  EXPECT_FALSE(write_items_json({good, bad_text}, out));
  // On failure the output is left as it was, with no partial array.
  EXPECT_EQ(out, "kept") << "nothing of a failed list is appended";
}

TEST(PathText, KeepsTheBytesOfEveryPathAndTakesNoOtherTextForThem) {
  using namespace pathtext;
  // Each path, valid or not, must become valid UTF-8 text and come back as the same bytes; only a
  // path that is not valid UTF-8 gets the mark.
  for (const std::string p : {"/m/a.mov", "/m/100%.mov", "", "/m/caf\xe9.mov", "/m/%\xe9%25", "\xff", "/m/\xed\xa0\x80"}) {
    const std::string text = path_to_text(p);
    EXPECT_TRUE(utf8::valid(text)) << p;
    EXPECT_EQ(path_from_text(text), p);
    EXPECT_EQ(text.starts_with(kBytesMark), !utf8::valid(p)) << p << ": a path that is text is its own text";
  }
  // Texts that path_to_text never makes are paths as they stand (and, beginning with NUL, none).
  for (const std::string& t : {std::string("\0/m/a.mov", 9), std::string("\0/m/%E", 6), std::string("\0%G1", 4),
                              std::string("\0/m/%00%FF", 10), std::string("/m/%E9", 6)})
    EXPECT_EQ(path_from_text(t), t) << t.substr(1);
}

// A whole item in object form with every field; `fields` are spliced in place of the defaults.
std::string object_item(std::string_view replace_key = {}, std::string_view replacement = {}) {
  // Fields are listed in the writer's order. A key matched with an empty replacement is left out,
  // so a test can drop one required field.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"id", "\"i1\""},        {"path", "\"/m/a.mov\""}, {"name", "\"a.mov\""},   {"size", "100"},
      {"mtime", "12.5"},       {"dest_dir", "\"R/\""},   {"status", "\"paused\""}, {"loaded", "5"},
      {"error", "null"},       {"verified", "false"},    {"key", "null"},        {"upload_id", "null"},
      {"part_size", "0"},      {"etags", "{}"},
  };
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    if (k == replace_key) {
      if (replacement.empty()) continue;  // left out
      out += "\"" + std::string(k) + "\":" + std::string(replacement) + ",";
    } else {
      out += "\"" + std::string(k) + "\":" + std::string(v) + ",";
    }
  }
  // The last field always leaves a trailing comma, which is turned into the closing brace.
  out.back() = '}';
  return out;
}

TEST(ReadItems, DocumentsThatRead) {
  struct Case {
    std::string doc;
    std::function<void(const std::vector<Item>&)> check;
  };
  // Whitespace around the array is allowed. Unknown keys, even repeated or nested, are skipped. A
  // status may also be an object holding one key whose value is null. A size may go up to 2^64-1
  // and an etag key up to 2^32-1. For a repeated etag key the last value wins ("2" ends as "B").
  // The array form takes exactly seven or fourteen positional values.
  const Case cases[] = {
      {"[]", [](auto& v) { EXPECT_TRUE(v.empty()); }},
      {" \t\r\n[ ] \n", [](auto& v) { EXPECT_TRUE(v.empty()); }},
      {"[" + object_item() + "]\n",
       [](auto& v) {
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0].id, "i1");
         EXPECT_EQ(v[0].path, "/m/a.mov");
         EXPECT_EQ(v[0].size, 100u);
         EXPECT_EQ(v[0].mtime, 12.5);
         EXPECT_EQ(v[0].status, ItemStatus::Paused);
         EXPECT_EQ(v[0].loaded, 5u);
       }},
      // Only the seven required fields: the rest take their defaults.
      {R"([{"status":"error","dest_dir":"","mtime":12,"size":1,"name":"n","path":"/p","id":"x"}])",
       [](auto& v) {
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0].mtime, 12.0);
         EXPECT_EQ(v[0].status, ItemStatus::Error);
         EXPECT_EQ(v[0].loaded, 0u);
         EXPECT_FALSE(v[0].error || v[0].key || v[0].upload_id || v[0].verified);
         EXPECT_EQ(v[0].part_size, 0u);
         EXPECT_TRUE(v[0].etags.empty());
       }},
      // Keys that name no field are skipped, even repeated and nested.
      {"[" + object_item().insert(1, R"("note":{"a":[1,{"b":null}]},"note":2,"ID":"upper",)") + "]",
       [](auto& v) {
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0].id, "i1");
       }},
      {"[" + object_item("status", R"({"error":null})") + "]",
       [](auto& v) { EXPECT_EQ(v[0].status, ItemStatus::Error); }},
      {"[" + object_item("status", R"({ "paused" : null })") + "]",
       [](auto& v) { EXPECT_EQ(v[0].status, ItemStatus::Paused); }},
      {"[" + object_item("mtime", "-0.5") + "]", [](auto& v) { EXPECT_EQ(v[0].mtime, -0.5); }},
      {"[" + object_item("mtime", "1e3") + "]", [](auto& v) { EXPECT_EQ(v[0].mtime, 1000.0); }},
      {"[" + object_item("size", "18446744073709551615") + "]",
       [](auto& v) { EXPECT_EQ(v[0].size, 18446744073709551615ull); }},
      {"[" + object_item("etags", R"({"2":"b","10":"c","1":"a","2":"B"})") + "]",
       [](auto& v) {
         const std::map<std::uint32_t, std::string> want{{1, "a"}, {2, "B"}, {10, "c"}};
         EXPECT_EQ(v[0].etags, want);
       }},
      {"[" + object_item("etags", R"({"4294967295":"x"})") + "]",
       [](auto& v) { EXPECT_EQ(v[0].etags.at(4294967295u), "x"); }},
      {"[" + object_item("error", R"("Pendiente")") + "]", [](auto& v) { EXPECT_EQ(v[0].error, "Pendiente"); }},
      {"[" + object_item("key", R"("k")") + "]", [](auto& v) { EXPECT_EQ(v[0].key, "k"); }},
      {"[" + object_item("verified", "true") + "]", [](auto& v) { EXPECT_TRUE(v[0].verified); }},
      {"[" + object_item("name", R"("a\u00f1\n\"")") + "]", [](auto& v) { EXPECT_EQ(v[0].name, "añ\n\""); }},
      // Array form: seven elements with all seven defaults, or all fourteen.
      {R"([["i","/p","n",1,2.5,"d/","running"]])",
       [](auto& v) {
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0].id, "i");
         EXPECT_EQ(v[0].dest_dir, "d/");
         EXPECT_EQ(v[0].status, ItemStatus::Running);
         EXPECT_TRUE(v[0].etags.empty());
       }},
      {R"([["i","/p","n",1,2.5,"d/","error",3,"e",true,"k","u",8,{"1":"t"}], ["j","/q","m",2,0,"","done",4]])",
       [](auto& v) {
         ASSERT_EQ(v.size(), 2u);
         EXPECT_EQ(v[0].error, "e");
         EXPECT_EQ(v[0].upload_id, "u");
         EXPECT_EQ(v[0].part_size, 8u);
         EXPECT_EQ(v[0].etags.at(1), "t");
         EXPECT_EQ(v[1].loaded, 4u);
         EXPECT_EQ(v[1].status, ItemStatus::Done);
       }},
  };
  for (const auto& c : cases) {
    auto r = read_items_json(c.doc);
    // A check runs only after the document has been read successfully.
    ASSERT_TRUE(r.has_value()) << c.doc;
    c.check(*r);
  }
}

TEST(ReadItems, DocumentsThatFailWhole) {
  const std::string good = object_item();
  // These are refused: a BOM, trailing text, a root that is not an array, a trailing comma, and a
  // required field that is missing, null or given twice. Sizes must be plain non-negative integers
  // that fit in 64 bits, so "-0", 12.0 and 1e3 fail; an mtime must be a finite number. Etags need
  // unsigned decimal 32-bit keys with string values. The array form refuses six or fifteen values,
  // and a raw string that is not valid UTF-8 is refused too.
  const std::string cases[] = {
      "",
      " ",
      "\xEF\xBB\xBF[]",
      "[]x",
      "[],",
      "[][]",
      "{}",
      "null",
      "\"[]\"",
      "[" + good + ",]",
      "[" + good + "," + object_item("mtime", "") + "]",  // one bad item fails all
      "[" + object_item("status", "") + "]",
      "[" + object_item("id", "") + "]",
      "[" + object_item("id", "null") + "]",
      "[" + object_item("path", "7") + "]",
      "[" + good.substr(0, good.size() - 1) + ",\"size\":100}]",  // a field twice
      "[" + object_item("size", "12.0") + "]",
      "[" + object_item("size", "-1") + "]",
      "[" + object_item("size", "-0") + "]",
      "[" + object_item("size", "1e3") + "]",
      "[" + object_item("size", "\"12\"") + "]",
      "[" + object_item("size", "18446744073709551616") + "]",
      "[" + object_item("loaded", "null") + "]",
      "[" + object_item("part_size", "1.5") + "]",
      "[" + object_item("mtime", "\"12\"") + "]",
      "[" + object_item("mtime", "null") + "]",
      "[" + object_item("mtime", "1e999") + "]",
      "[" + object_item("status", "\"Error\"") + "]",
      "[" + object_item("status", "\"unknown\"") + "]",
      "[" + object_item("status", R"({"error":1})") + "]",
      "[" + object_item("status", R"({"Error":null})") + "]",
      "[" + object_item("status", "{}") + "]",
      "[" + object_item("status", R"({"error":null,"paused":null})") + "]",
      "[" + object_item("status", "4") + "]",
      "[" + object_item("error", "1") + "]",
      "[" + object_item("verified", "\"true\"") + "]",
      "[" + object_item("verified", "null") + "]",
      "[" + object_item("etags", "[]") + "]",
      "[" + object_item("etags", "null") + "]",
      "[" + object_item("etags", R"({"x":"a"})") + "]",
      "[" + object_item("etags", R"({"-1":"a"})") + "]",
      "[" + object_item("etags", R"({"4294967296":"a"})") + "]",
      "[" + object_item("etags", R"({"1":1})") + "]",
      "[" + object_item("etags", R"({"1":null})") + "]",
      "[" + object_item("etags", R"({"1":{"2":"a"}})") + "]",
      "[" + object_item("etags", R"({"1":["a"]})") + "]",
      "[" + object_item("etags", R"({"+1":"a"})") + "]",
      R"([["i","/p","n",1,2.5,"d/"]])",
      R"([["i","/p","n",1,2.5,"d/","error",3,"e",true,"k","u",8,{},0]])",
      R"([["i","/p","n",1,2.5,"d/","error",null]])",
      "[\"item\"]",
      "[1]",
      "[null]",
      "[" + object_item("path", "\"/m/a\xff.mov\"") + "]",
  };
  for (const auto& doc : cases) EXPECT_FALSE(read_items_json(doc).has_value()) << doc;
}

TEST(ReadItems, WrittenItemsReadBackEqual) {
  // 200 random items cover all seven statuses, escaped and multi-byte texts, optional fields
  // present or absent, and random etags. They are written in one list and must read back equal,
  // field for field.
  testing::Rng rng(99);
  std::vector<Item> items;
  const std::string texts[] = {"", "a\"b\\c", "ñ\u2192\U0001F600", std::string("\x01\x1f\n\t", 4), "Rodaje/Día 1/"};
  for (int i = 0; i < 200; ++i) {
    Item it = Item::make("/media/" + texts[rng() % 5] + std::to_string(i), kEpoch + std::chrono::nanoseconds(rng()),
                         rng(), texts[rng() % 5]);
    // rng() % 7 keeps the cast within the seven statuses that are listed.
    it.status = static_cast<ItemStatus>(rng() % 7);
    it.loaded = rng();
    if (rng() % 2) it.error = texts[rng() % 5];
    it.verified = rng() % 2;
    if (rng() % 2) it.key = texts[rng() % 5];
    if (rng() % 2) it.upload_id = texts[rng() % 5];
    it.part_size = rng();
    // Repeated random keys overwrite entries in the map, so the etag count can be below k.
    for (int k = rng() % 4; k > 0; --k) it.etags[static_cast<std::uint32_t>(rng())] = texts[rng() % 5];
    items.push_back(it);
  }
  std::string out;
  ASSERT_TRUE(write_items_json(items, out));
  auto back = read_items_json(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, items);
}

}  // namespace
}  // namespace mavrel::uploader
