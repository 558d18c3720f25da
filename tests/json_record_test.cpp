// The generic record rules that every reader of the program shares.
#include "json/record.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace mavrel;

namespace {

struct Sample {
  std::uint32_t part = 7;
  double when = 0;
  std::optional<std::vector<std::string>> tags;
};

constexpr std::array<json::Field<Sample>, 3> kSample{{
    json::field<&Sample::part>("part"),
    json::field<&Sample::when>("when", json::Missing::Default),
    json::field<&Sample::tags>("tags", json::Missing::Default),
}};


struct Case {
  const char* text;
  bool ok;
};
const Case kFieldCases[] = {
      {R"({"part":4294967295})", true},  {R"({"part":4294967296})", false}, {R"({"part":-1})", false},
      {R"({"part":1.0})", false},        {R"({"part":null})", false},       {R"({"part":1,"when":1.5e3})", true},
      {R"({"part":1,"when":-0})", true}, {R"({"part":1,"when":"1"})", false}, {R"({"part":1,"tags":null})", true},
      {R"({"part":1,"tags":["a"]})", true}, {R"({"part":1,"tags":[1]})", false}, {R"({"part":1,"tags":[null]})", false},
      {R"([1])", true},                  {R"([])", false},                  {R"({"when":2})", false},
      {R"([1,2,null,4])", false},        {R"({"part":1,"part":1})", false}, {R"({"part":1,"x":[{"part":2}]})", true},
};

// A field with rules of its own: an object with exactly one member, whose name is kept.
struct Tagged {
  std::string only;
};
constexpr std::array<json::Field<Tagged>, 1> kTagged{{
    {"one", json::Missing::Required,
     [](const json::Value& v, Tagged& t) {
       if (!v.is_object() || v.members.size() != 1) return false;
       t.only = v.members[0].first;
       return true;
     }},
}};

}  // namespace

TEST(JsonRecord, FieldReaders) {
  for (const Case& c : kFieldCases)
    EXPECT_EQ(json::read_record_text(c.text, kSample).has_value(), c.ok) << c.text;
}

// A record read from an already parsed value goes by the same rules as one read from its text.
TEST(JsonRecord, ParsedValuesReadAsTheirText) {
  for (const Case& c : kFieldCases) {
    const auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    Sample s{};
    EXPECT_EQ(json::read_record(*v, s, kSample), c.ok) << c.text;
  }
  double d = 1;
  ASSERT_TRUE(json::read_field(*json::parse("-0"), d));
  EXPECT_TRUE(std::signbit(d));
  std::int64_t i = 1;
  EXPECT_FALSE(json::read_field(*json::parse("-0"), i));
}

TEST(JsonRecord, AFieldWithRulesOfItsOwnSeesItsWholeValue) {
  for (const auto& [text, only] : {std::pair<std::string, std::optional<std::string>>{R"({"one":{"k":[1,{}]}})", "k"},
                                   {R"([{"z":null}])", "z"},
                                   {R"({"one":{"k":1,"j":2}})", std::nullopt},
                                   {R"({"one":[]})", std::nullopt},
                                   {R"({"one":{"k":1},"one":{"k":1}})", std::nullopt}}) {
    const auto t = json::read_record_text(text, kTagged);
    EXPECT_EQ(t ? std::optional(t->only) : std::nullopt, only) << text;
  }
}

TEST(JsonRecord, DefaultsComeFromTheDefaultConstructedRecord) {
  const auto s = json::read_record_text(R"({"part":3})", kSample);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->part, 3u);
  EXPECT_EQ(s->when, 0);
  EXPECT_FALSE(s->tags);
  const auto t = json::read_record_text(R"([9, -2.5, ["x","y"]])", kSample);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->when, -2.5);
  EXPECT_EQ(t->tags, (std::vector<std::string>{"x", "y"}));
}

namespace {

// A text handed over in pieces of `n` bytes.
class Split final : public json::Pieces {
 public:
  Split(std::string text, std::size_t n) : text_(std::move(text)), n_(n) {}
  std::string_view next() override {
    piece_ = text_.substr(std::min(at_, text_.size()), n_);
    at_ += n_;
    return piece_;
  }

 private:
  std::string text_;
  std::size_t n_;
  std::size_t at_ = 0;
  std::string piece_;
};

bool read_split(const std::string& text, std::size_t n, json::StreamLimits limits = {}) {
  Sample s{};
  Split pieces(text, n);
  return json::read_stream(pieces, json::record_sink(s, kSample), limits);
}

// The same pieces pushed to a PushReader; once it refuses one, no more are offered.
bool push_split(const std::string& text, std::size_t n, json::StreamLimits limits = {}) {
  Sample s{};
  json::PushReader reader(json::record_sink(s, kSample), limits);
  for (std::size_t at = 0; at < text.size(); at += n)
    if (!reader.add(std::string_view(text).substr(at, n))) return false;
  return reader.finish();
}

}  // namespace

// A text read piece by piece, however it is cut, reads as it does whole: the pieces' edges fall
// inside escapes, UTF-8 sequences, numbers, literals and a byte-order mark.
TEST(JsonRecord, TextsReadPieceByPieceAsWhole) {
  std::vector<std::string> texts;
  for (const Case& c : kFieldCases) texts.emplace_back(c.text);
  for (const char* t : {R"( {"part":1,"x":"\u00e9\ud83d\ude00\n"} )", "{\"part\":1,\"x\":\"\xC3\xA9\"}",
                        "{\"part\":1,\"x\":\"\xC3\"}", R"({"part":1,"x":"\ud83d"})", R"({"part":1} x)",
                        R"({"part":1}{})", R"({"part":1,"x":tru})", R"({"part":1,"x":[true,false,null,-0.5e-3]})",
                        "\xEF\xBB\xBF{\"part\":1}", "", "   ", R"({"part":1)"})
    texts.emplace_back(t);
  for (const std::string& t : texts) {
    Sample s{};
    const bool whole = json::read_text(t, json::record_sink(s, kSample));
    for (std::size_t n : {1, 2, 3, 7, 4096}) {
      EXPECT_EQ(read_split(t, n), whole) << n << "-byte pieces of " << t;
      EXPECT_EQ(push_split(t, n), whole) << n << "-byte pieces pushed of " << t;
    }
  }
}

// JSON has no NUL byte outside strings, nor inside them unescaped; the parser would take one for
// the text's end and accept what stands before it.
TEST(JsonRecord, ANulByteMakesAnyTextUnreadable) {
  for (const std::string& text : {std::string("{\"part\":1}\0junk", 15), std::string("{\"part\":1}\0", 11),
                                  std::string("\0{\"part\":1}", 11), std::string("{\"part\":1,\"x\":\"a\0\"}", 20)}) {
    EXPECT_FALSE(json::read_record_text(text, kSample)) << text.size();
    EXPECT_FALSE(json::valid(text)) << text.size();
    EXPECT_FALSE(json::parse(text)) << text.size();
    for (std::size_t n : {1, 3, 4096}) {
      EXPECT_FALSE(read_split(text, n)) << n << "-byte pieces, " << text.size();
      EXPECT_FALSE(push_split(text, n)) << n << "-byte pieces pushed, " << text.size();
    }
  }
  EXPECT_TRUE(json::read_record_text(std::string("{\"part\":1,\"x\":\"a\\u0000\"}"), kSample)) << "an escaped one";
}

// What the parser holds of a text of any length is bounded: one token, one bit per open level.
TEST(JsonRecord, AStreamedTextsTokensAndDepthAreBounded) {
  const json::StreamLimits limits{.max_token = 1000, .max_depth = 20};
  const auto member = [](const std::string& value) { return R"({"part":1,"x":)" + value + "}"; };
  const std::string nested = std::string(19, '[') + std::string(19, ']');
  struct Bound {
    std::string text;
    bool ok;
  };
  const Bound cases[] = {
      {member('"' + std::string(900, 'a') + '"'), true},
      {member('"' + std::string(5000, 'a') + '"'), false},
      {member(std::string(300, '1')), true},
      {member(std::string(5000, ' ') + "1"), false},
      {member(nested), true},
      {member("[" + nested + "]"), false},
  };
  for (const Bound& b : cases)
    for (std::size_t n : {1, 64, 4096}) {
      EXPECT_EQ(read_split(b.text, n, limits), b.ok) << n << ": " << b.text.substr(0, 60);
      EXPECT_EQ(push_split(b.text, n, limits), b.ok) << n << " pushed: " << b.text.substr(0, 60);
    }
}
