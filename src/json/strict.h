#pragma once
// A strict JSON reader that keeps what a plain DOM loses: the order of object members and repeated
// names, whether a number was written as an integer or not, and "-0". The text must be exactly one
// JSON value (RFC 8259) with only JSON white space around it: no byte-order mark, nothing after it,
// strings valid UTF-8.
#include "json/stream.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavrel::json {

struct Value {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;     // Unsigned: a whole number >= 0 written without fraction or exponent
  std::int64_t i = 0;      // Negative: a whole number < 0 (or "-0") written without fraction or exponent
  bool negative_zero = false;  // Negative holding the text "-0"
  double f = 0;            // Float: a number with fraction or exponent, or an integer too big for 64 bits
  std::string s;           // String: the decoded text; Float: the number as written
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in text order, repeats kept

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Negative || kind == Kind::Float; }
  // The number as a double, for any number kind.
  double as_double() const;
  // The first / last member with that name, or null.
  const Value* first(std::string_view name) const;
  const Value* last(std::string_view name) const;
  // True when some member name occurs more than once.
  bool has_repeated_names() const;
};

// Parses the whole text; nothing when it is not exactly one valid JSON value.
// Nesting deeper than max_depth is refused.
std::optional<Value> parse(std::string_view text, std::size_t max_depth = 512);

// Whether the text is exactly one valid JSON value (any depth), without building anything.
bool valid(std::string_view text);

// A sink that builds the value it reads into `out` (nesting deeper than max_depth is refused).
SinkPtr value_sink(Value& out, std::size_t max_depth = 512);

// Feeds a parsed value to a sink as the events its text would give. False when the sink refuses
// it or leaves it unfinished.
bool replay(const Value& v, SinkPtr sink);

}  // namespace mavrel::json
