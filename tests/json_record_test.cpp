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
