// The generic record rules that every reader of the program shares.
#include "json/record.h"

#include <gtest/gtest.h>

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

}  // namespace

TEST(JsonRecord, FieldReaders) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"part":4294967295})", true},  {R"({"part":4294967296})", false}, {R"({"part":-1})", false},
      {R"({"part":1.0})", false},        {R"({"part":null})", false},       {R"({"part":1,"when":1.5e3})", true},
      {R"({"part":1,"when":-0})", true}, {R"({"part":1,"when":"1"})", false}, {R"({"part":1,"tags":null})", true},
      {R"({"part":1,"tags":["a"]})", true}, {R"({"part":1,"tags":[1]})", false}, {R"({"part":1,"tags":[null]})", false},
      {R"([1])", true},                  {R"([])", false},                  {R"({"when":2})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::read_record_text(c.text, kSample).has_value(), c.ok) << c.text;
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
