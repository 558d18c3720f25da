/*
 * Turns parser events into the values that record fields hold. Each make_sink overload returns a
 * sink for one target: ScalarSink takes a single event of exactly its target's kind and ends, and
 * TextMapSink reads an object whose member values are all strings. TextMapSink clears the map on
 * BeginObject, then alternates Key and String events until EndObject, checking its Kept bounds
 * before each entry is stored.
 */
#include "json/record.h"

#include <limits>

namespace mavrel::json {
namespace {

bool take_scalar(Event& e, std::string& out) {
  if (e.type != Event::Type::String) return false;
  // Copied rather than moved: the copy is as long as the text (the parser's buffer grows by
  // doubling), and the parser keeps its buffer for the next text instead of growing a new one.
  out.assign(*e.text);
  return true;
}

bool take_scalar(Event& e, bool& out) {
  if (e.type != Event::Type::Bool) return false;
  out = e.boolean;
  return true;
}

bool take_scalar(Event& e, std::uint64_t& out) {
  if (e.type != Event::Type::Unsigned) return false;
  out = e.u;
  return true;
}

// An unsigned value is taken only up to 2^63-1, so 9223372036854775808 is refused. A Negative
// event keeps its value unless it is zero.
bool take_scalar(Event& e, std::int64_t& out) {
  if (e.type == Event::Type::Unsigned) {
    if (e.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(e.u);
    return true;
  }
  // A zero among the negative numbers was written "-0".
  if (e.type == Event::Type::Negative && e.i != 0) {
    out = e.i;
    return true;
  }
  return false;
}

bool take_scalar(Event& e, std::uint32_t& out) {
  if (e.type != Event::Type::Unsigned || e.u > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(e.u);
  return true;
}

// A Negative zero becomes -0.0, so a "-0" keeps its sign.
bool take_scalar(Event& e, double& out) {
  switch (e.type) {
    case Event::Type::Unsigned: out = static_cast<double>(e.u); return true;
    case Event::Type::Negative: out = e.i == 0 ? -0.0 : static_cast<double>(e.i); return true;
    case Event::Type::Float: out = e.f; return true;
    default: return false;
  }
}

template <class T>
class ScalarSink final : public Sink {
 public:
  explicit ScalarSink(T& out) : out_(out) {}
  // One event decides the result: it either ends the sink with the value stored or refuses the
  // text.
  Step take(Event& e) override { return take_scalar(e, out_) ? Step::done() : Step::fail(); }

 private:
  T& out_;
};

class TextMapSink final : public Sink {
 public:
  // A default Kept holds the largest size_t in every bound, so this map is effectively unbounded.
  explicit TextMapSink(std::map<std::string, std::string>& out) : out_(out) {}
  TextMapSink(std::map<std::string, std::string>& out, const Kept& bounds) : out_(out), bounds_(bounds) {}
  Step take(Event& e) override {
    switch (state_) {
      case State::Start:
        if (e.type != Event::Type::BeginObject) return Step::fail();
        out_.clear();
        state_ = State::Key;
        return Step::more();
      case State::Key:
        if (e.type == Event::Type::EndObject) return Step::done();
        key_ = std::move(*e.text);
        state_ = State::Value;
        return Step::more();
      case State::Value:
        if (e.type != Event::Type::String) return Step::fail();
        // The element count leaves out a key already present, so a repeated key does not need a
        // new slot. With elements = 2 and {a, b} stored, another "a" checks a count of 1 and
        // passes. Its bytes still add to total_.
        if (!bounds_.room_for(out_.size() - out_.count(key_)) || !bounds_.take(key_.size() + e.text->size(), total_))
          return Step::fail();
        out_.insert_or_assign(std::move(key_), std::move(*e.text));
        state_ = State::Key;
        return Step::more();
    }
    return Step::fail();
  }

 private:
  enum class State { Start, Key, Value };
  std::map<std::string, std::string>& out_;
  Kept bounds_;
  std::size_t total_ = 0;
  State state_ = State::Start;
  std::string key_;
};

}  // namespace

SinkPtr make_sink(std::string& out) { return std::make_unique<ScalarSink<std::string>>(out); }
SinkPtr make_sink(bool& out) { return std::make_unique<ScalarSink<bool>>(out); }
SinkPtr make_sink(std::uint64_t& out) { return std::make_unique<ScalarSink<std::uint64_t>>(out); }
SinkPtr make_sink(std::int64_t& out) { return std::make_unique<ScalarSink<std::int64_t>>(out); }
SinkPtr make_sink(std::uint32_t& out) { return std::make_unique<ScalarSink<std::uint32_t>>(out); }
SinkPtr make_sink(double& out) { return std::make_unique<ScalarSink<double>>(out); }
SinkPtr make_sink(std::map<std::string, std::string>& out) { return std::make_unique<TextMapSink>(out); }
SinkPtr make_sink(std::map<std::string, std::string>& out, const Kept& bounds) {
  return std::make_unique<TextMapSink>(out, bounds);
}

}  // namespace mavrel::json
