// Our own lexers against nlohmann's parser. The plain lexer: whenever it answers, it answers as
// read_text does, with the same values; what it cannot read exactly it leaves. The push reader:
// every text, however it is cut into pieces, answers as read_text does, with the same values.
#include "json/stream.h"
#include "json/strict.h"

#include "support/rng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace mavrel::json {
namespace {

bool same(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.u != b.u || a.i != b.i || a.negative_zero != b.negative_zero ||
      a.s != b.s || a.items.size() != b.items.size() || a.members.size() != b.members.size())
    return false;
  if (std::memcmp(&a.f, &b.f, sizeof a.f) != 0) return false;  // -0.0 apart from 0.0
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!same(a.items[i], b.items[i])) return false;
  for (std::size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second)) return false;
  return true;
}

const std::string kPlainTexts[] = {
    "[]", " {} ", "\t\r\n[ 1 , -2 ,0,-0, 999999999999999999, -999999999999999999 ] \n", "\"\"", "null", "true",
    "false", "[true,false,null]", "{\"a\":1,\"a\":{\"b\":[[],{}]},\"\":\"\"}",
    "[0.5,-0.0,1e3,1E+3,1e-3,2.5e-308,1.7976931348623157e308,1700000000.25,0.1,123456789012345678901234.5]",
    "[\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"]", "[\"ñ€😀\x7f\"]", "[\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"]",
    "{\"id\":\"x\",\"path\":\"/m/a b,c].mov\",\"size\":10,\"mtime\":1.5,\"etags\":{\"1\":\"\\\"e\\\"\"}}",
    // Refused by both: not JSON.
    "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{1:2}", "[1 2]", "[\"a\"\"b\"]", "{\"a\":1,}", "[}", "{]", "[1]]", "[[1]",
    "[01]", "[-]", "[1.]", "[.5]", "[1e]", "[1e+]", "[+1]", "[-a]", "[tru]", "[nul]", "[True]", "[1]x", "[1] [2]",
};

// Texts the plain lexer leaves to nlohmann's parser.
const std::string kFullParserTexts[] = {
    "[\"\\u00f1\"]", "[\"\\ud83d\\ude00\"]", "[\"\\ud800\"]", "[\"\\x\"]", "[1234567890123456789]",
    "[-1234567890123456789]", "[18446744073709551616]", "[1e999]", "[-1e999]", "\xEF\xBB\xBF[]", "[\"\xff\"]",
    "[\"\xc0\x80\"]", "[\"\xc1\xbf\"]", "[\"\xe0\x80\x80\"]", "[\"\xed\xa0\x80\"]", "[\"\xf0\x80\x80\x80\"]",
    "[\"\xf4\x90\x80\x80\"]", "[\"\xf5\x80\x80\x80\"]", "[\"\xc2\"]", "[\"\x01\"]", std::string("[\"\0\"]", 5),
    "[/* */1]", "[\"open", "", " ", "[", "{\"a\":1", "[1,",
};

// What the plain lexer answered (nothing: left to nlohmann's parser); fails the test when an
// answer differs from read_text's.
std::optional<bool> compare(const std::string& text) {
  Value plain, full;
  const std::optional<bool> got = read_plain_text(text, value_sink(plain, 1 << 20));
  const bool want = read_text(text, value_sink(full, 1 << 20));
  if (got) {
    EXPECT_EQ(*got, want) << text;
    if (*got && want) {
      EXPECT_TRUE(same(plain, full)) << text;
    }
  }
  return got;
}

TEST(PlainText, ReadsOurFilesTextsAsTheFullParserDoes) {
  for (const auto& text : kPlainTexts) {
    const bool valid = read_text(text, skip_sink());
    const auto got = compare(text);
    if (valid) {
      EXPECT_TRUE(got.has_value()) << "left a plain text: " << text;
    }
  }
}

TEST(PlainText, LeavesWhatOnlyTheFullParserReadsExactly) {
  for (const auto& text : kFullParserTexts) EXPECT_FALSE(compare(text).has_value()) << text;
}

// Mostly well-formed documents cut or disturbed here and there, some wholly random.
std::string random_text(testing::Rng& rng, int n) {
  static const std::vector<std::string> pieces = {
      "[", "]", "{", "}", ",", ":", " ", "\n", "\"a\"", "\"\"", "\"k\\\"\\\\\"", "\"ñ\"", "\"\\u0041\"", "\"\xff\"",
      "1", "-0", "0.5", "1e3", "01", "-", "true", "null", "fals", "\"", "\\", "123456789012345678", "1234567890123456789",
      "2.5E-3", "x", "\x01", "\xc3"};
  std::string text;
  if (n % 2 == 0) {
    text = "[{\"a\":[1,-2.5,\"s\\n\"],\"b\":{\"c\":null}},true,\"ñ\"," + std::to_string(n) + "]";
    for (int k = static_cast<int>(rng.between(0, 2)); k > 0 && !text.empty(); --k) {
      const std::size_t at = rng.between(0, text.size() - 1);
      switch (rng.between(0, 2)) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, pieces[rng.between(0, pieces.size() - 1)]); break;
        default: text.resize(at); break;
      }
    }
  } else {
    for (int k = static_cast<int>(rng.between(1, 12)); k > 0; --k) text += pieces[rng.between(0, pieces.size() - 1)];
  }
  return text;
}

TEST(PlainText, RandomTextsAnswerAsTheFullParserOrAreLeftToIt) {
  testing::Rng rng(20261217);
  int answered_true = 0;
  for (int n = 0; n < 40000; ++n) {
    const auto got = compare(random_text(rng, n));
    if (got && *got) ++answered_true;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(answered_true, 3000);  // the plain lexer did read most of the well-formed ones
}

// The text pushed in pieces of `n` bytes (0: whole), each read at once, against read_text's answer
// and values; returns read_text's answer.
bool push_as_whole(const std::string& text, std::size_t n) {
  Value pushed, full;
  PushReader reader(value_sink(pushed, 1 << 20));
  bool ok = true;
  const std::size_t step = n == 0 ? std::max<std::size_t>(text.size(), 1) : n;
  for (std::size_t at = 0; ok && at < text.size(); at += step) ok = reader.add(std::string_view(text).substr(at, step));
  ok = ok && reader.finish();
  const bool want = read_text(text, value_sink(full, 1 << 20));
  EXPECT_EQ(ok, want) << n << "-byte pieces of " << text;
  if (ok && want) {
    EXPECT_TRUE(same(pushed, full)) << n << "-byte pieces of " << text;
  }
  return want;
}

TEST(PushReader, ReadsEveryTextAsTheFullParserHoweverItIsCut) {
  std::vector<std::string> texts(std::begin(kPlainTexts), std::end(kPlainTexts));
  texts.insert(texts.end(), std::begin(kFullParserTexts), std::end(kFullParserTexts));
  for (const char* t : {"[\"\\uD83D\\uDE00\\u00E9\\u0000\"]", "[\"\\udc00\"]", "[\"\\ud800\\u0041\"]", "[\"\\ud800x\"]",
                        "[\"\\u12\"]", "[\"\\u12g4\"]", "[18446744073709551615,18446744073709551616]",
                        "[-9223372036854775808,-9223372036854775809]", "-0", "0", "12", "1.5e2", "-0.0e-0", "[1e400]",
                        "{\"a\" : [ true , false , null ] , \"b\" : { } }", "[\"\xe2\x82\"]",
                        "[\"\xed\x9f\xbf\xee\x80\x80\"]", "[[[[[[[[[[]]]]]]]]]]", "\"\xef\xbb\xbf\"", "[1]\n\r\t ",
                        "nul", "truee", "[2,]"})
    texts.emplace_back(t);
  for (const std::string& text : texts)
    for (std::size_t n : {0, 1, 2, 3, 7}) push_as_whole(text, n);
}

TEST(PushReader, RandomTextsReadAsTheFullParserDoes) {
  testing::Rng rng(20261218);
  int valid = 0;
  for (int n = 0; n < 20000; ++n) {
    const std::string text = random_text(rng, n);
    if (push_as_whole(text, rng.between(0, 9))) ++valid;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(valid, 1500) << "well-formed texts among them";
}

// A text that breaks its reader's rules is refused in the piece where it does, so that whoever
// pushes it can stop there; nothing is taken afterwards.
TEST(PushReader, RefusesAtThePieceThatBreaksARule) {
  struct Case {
    const char* name;
    std::string head;  // the pieces up to and including the one refused
  };
  const Case cases[] = {
      {"not JSON", "[1,2,}"},
      {"a sink's rule", "{\"a\":1,\"a\":["},  // this value sink refuses a second level
      {"a second value", "[1] ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value v;
    PushReader reader(value_sink(v, 1));
    const std::string_view head = c.head;
    for (std::size_t i = 0; i + 1 < head.size(); ++i) ASSERT_TRUE(reader.add(head.substr(i, 1))) << i;
    EXPECT_FALSE(reader.add(head.substr(head.size() - 1)));
    EXPECT_FALSE(reader.add("]")) << "nothing is taken after a refusal";
    EXPECT_FALSE(reader.finish());
  }
}

}  // namespace
}  // namespace mavrel::json
