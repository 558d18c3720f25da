// Our own lexer against nlohmann's parser: whenever it answers, it answers as read_text does,
// with the same values; what it cannot read exactly it leaves.
#include "json/stream.h"
#include "json/strict.h"

#include "support/rng.h"

#include <gtest/gtest.h>

#include <cmath>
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
  const std::string cases[] = {
      "[]", " {} ", "\t\r\n[ 1 , -2 ,0,-0, 999999999999999999, -999999999999999999 ] \n", "\"\"", "null", "true",
      "false", "[true,false,null]", "{\"a\":1,\"a\":{\"b\":[[],{}]},\"\":\"\"}",
      "[0.5,-0.0,1e3,1E+3,1e-3,2.5e-308,1.7976931348623157e308,1700000000.25,0.1,123456789012345678901234.5]",
      "[\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"]", "[\"ñ€😀\x7f\"]", "[\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"]",
      "{\"id\":\"x\",\"path\":\"/m/a b,c].mov\",\"size\":10,\"mtime\":1.5,\"etags\":{\"1\":\"\\\"e\\\"\"}}",
      // Refused by both: not JSON.
      "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{1:2}", "[1 2]", "[\"a\"\"b\"]", "{\"a\":1,}", "[}", "{]", "[1]]", "[[1]",
      "[01]", "[-]", "[1.]", "[.5]", "[1e]", "[1e+]", "[+1]", "[-a]", "[tru]", "[nul]", "[True]", "[1]x", "[1] [2]",
  };
  for (const auto& text : cases) {
    const bool valid = read_text(text, skip_sink());
    const auto got = compare(text);
    if (valid) {
      EXPECT_TRUE(got.has_value()) << "left a plain text: " << text;
    }
  }
}

TEST(PlainText, LeavesWhatOnlyTheFullParserReadsExactly) {
  const std::string cases[] = {
      "[\"\\u00f1\"]", "[\"\\ud83d\\ude00\"]", "[\"\\ud800\"]", "[\"\\x\"]", "[1234567890123456789]",
      "[-1234567890123456789]", "[18446744073709551616]", "[1e999]", "[-1e999]", "\xEF\xBB\xBF[]", "[\"\xff\"]",
      "[\"\xc0\x80\"]", "[\"\xc1\xbf\"]", "[\"\xe0\x80\x80\"]", "[\"\xed\xa0\x80\"]", "[\"\xf0\x80\x80\x80\"]",
      "[\"\xf4\x90\x80\x80\"]", "[\"\xf5\x80\x80\x80\"]", "[\"\xc2\"]", "[\"\x01\"]", std::string("[\"\0\"]", 5),
      "[/* */1]", "[\"open", "", " ", "[", "{\"a\":1", "[1,",
  };
  for (const auto& text : cases) EXPECT_FALSE(compare(text).has_value()) << text;
}

TEST(PlainText, RandomTextsAnswerAsTheFullParserOrAreLeftToIt) {
  const std::vector<std::string> pieces = {
      "[", "]", "{", "}", ",", ":", " ", "\n", "\"a\"", "\"\"", "\"k\\\"\\\\\"", "\"ñ\"", "\"\\u0041\"", "\"\xff\"", "1",
      "-0", "0.5", "1e3", "01", "-", "true", "null", "fals", "\"", "\\", "123456789012345678", "1234567890123456789",
      "2.5E-3", "x", "\x01", "\xc3"};
  testing::Rng rng(20261217);
  int answered_true = 0;
  for (int n = 0; n < 40000; ++n) {
    std::string text;
    // Mostly well-formed documents cut or disturbed here and there, some wholly random.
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
    const auto got = compare(text);
    if (got && *got) ++answered_true;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(answered_true, 3000);  // the plain lexer did read most of the well-formed ones
}

}  // namespace
}  // namespace mavrel::json
