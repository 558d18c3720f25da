/*
 * Builds and replays the strict Value tree of strict.h on top of the event reader of stream.h.
 * ValueSink turns the events of one value into a Value, keeping open arrays and objects and
 * pending member names on stacks of its own instead of pushing child sinks; parse runs it over
 * read_text. replay goes the other way, walking a Value and giving any sink, through an
 * EventReader, the events its text would give. valid checks a text with nlohmann's parser without
 * building anything.
 */
#include "json/strict.h"

#include <nlohmann/json.hpp>

#include <set>

namespace mavrel::json {
namespace {

// Builds a Value from the events of one value, keeping member order, repeated names, the kind of
// each number and "-0".
class ValueSink final : public Sink {
 public:
  ValueSink(Value& out, std::size_t max_depth) : out_(out), max_depth_(max_depth) {}

  // Every event of the value comes here, since this sink never pushes a child. A key waits on
  // keys_ until its member's value is put; a container's end pops it from stack_ and puts it into
  // its parent like a scalar.
  Step take(Event& e) override {
    Value v;
    switch (e.type) {
      case Event::Type::Key:
        keys_.push_back(std::move(*e.text));
        return Step::more();
      case Event::Type::BeginObject:
      case Event::Type::BeginArray:
        // The root container opens at size 0, so max_depth counts levels from one: with 1 a root
        // object is read and an array inside it refused; with 0 only a scalar passes.
        if (stack_.size() >= max_depth_) return Step::fail();
        v.kind = e.type == Event::Type::BeginObject ? Value::Kind::Object : Value::Kind::Array;
        stack_.push_back(std::move(v));
        return Step::more();
      case Event::Type::EndObject:
      case Event::Type::EndArray:
        v = std::move(stack_.back());
        stack_.pop_back();
        return put(std::move(v));
      case Event::Type::Null:
        break;
      case Event::Type::Bool:
        v.kind = Value::Kind::Bool;
        v.boolean = e.boolean;
        break;
      case Event::Type::Unsigned:
        v.kind = Value::Kind::Unsigned;
        v.u = e.u;
        break;
      case Event::Type::Negative:
        v.kind = Value::Kind::Negative;
        v.i = e.i;
        // The reader gives the text "-0" as Negative with i 0, the only Negative event whose i is
        // 0, so that marks it.
        v.negative_zero = e.i == 0;
        break;
      case Event::Type::Float:
        v.kind = Value::Kind::Float;
        v.f = e.f;
        // Float keeps its written form beside the double, so 1.0 and 1e0 stay apart.
        v.s = *e.text;
        break;
      case Event::Type::String:
        v.kind = Value::Kind::String;
        v.s = std::move(*e.text);
        break;
    }
    return put(std::move(v));
  }

 private:
  // With an empty stack the value just built is the whole one: it goes to out_ and the sink is
  // Done. Inside an object the key pushed last belongs to this value; keys of outer objects wait
  // beneath it.
  Step put(Value v) {
    if (stack_.empty()) {
      out_ = std::move(v);
      return Step::done();
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return Step::more();
  }

  Value& out_;
  std::size_t max_depth_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

// Recurses over the tree and stops at the first refused event. Strings go through the local copy
// `text` because a sink may move from Event::text while v is const; the copy is refilled before
// each key and string.
bool feed(EventReader& r, const Value& v) {
  Event e;
  std::string text;
  switch (v.kind) {
    case Value::Kind::Null:
      e.type = Event::Type::Null;
      return r.feed(e);
    case Value::Kind::Bool:
      e.type = Event::Type::Bool;
      e.boolean = v.boolean;
      return r.feed(e);
    case Value::Kind::Unsigned:
      e.type = Event::Type::Unsigned;
      e.u = v.u;
      return r.feed(e);
    case Value::Kind::Negative:
      e.type = Event::Type::Negative;
      e.i = v.negative_zero ? 0 : v.i;
      return r.feed(e);
    case Value::Kind::Float:
      e.type = Event::Type::Float;
      e.f = v.f;
      text = v.s;
      e.text = &text;
      return r.feed(e);
    case Value::Kind::String:
      e.type = Event::Type::String;
      text = v.s;
      e.text = &text;
      return r.feed(e);
    case Value::Kind::Array: {
      e.type = Event::Type::BeginArray;
      if (!r.feed(e)) return false;
      for (const Value& item : v.items)
        if (!feed(r, item)) return false;
      Event end{Event::Type::EndArray};
      return r.feed(end);
    }
    case Value::Kind::Object: {
      e.type = Event::Type::BeginObject;
      if (!r.feed(e)) return false;
      for (const auto& [name, member] : v.members) {
        Event key{Event::Type::Key};
        text = name;
        key.text = &text;
        if (!r.feed(key) || !feed(r, member)) return false;
      }
      Event end{Event::Type::EndObject};
      return r.feed(end);
    }
  }
  return false;
}

}  // namespace

// Non-number kinds give 0; negative_zero gives -0.0 so the sign of "-0" survives.
double Value::as_double() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(u);
    case Kind::Negative: return negative_zero ? -0.0 : static_cast<double>(i);
    case Kind::Float: return f;
    default: return 0;
  }
}

const Value* Value::first(std::string_view name) const {
  for (const auto& [k, v] : members)
    if (k == name) return &v;
  return nullptr;
}

// Scans all members and keeps the latest match: for {"a":1,"a":2} last gives 2 and first gives 1.
const Value* Value::last(std::string_view name) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == name) found = &v;
  return found;
}

bool Value::has_repeated_names() const {
  // The views point into the members' own names, which outlive the call.
  std::set<std::string_view> seen;
  for (const auto& [k, v] : members)
    if (!seen.insert(k).second) return true;
  return false;
}

SinkPtr value_sink(Value& out, std::size_t max_depth) { return std::make_unique<ValueSink>(out, max_depth); }

std::optional<Value> parse(std::string_view text, std::size_t max_depth) {
  Value v;
  // A text that is not one JSON value, or nests deeper than max_depth, gives nothing.
  if (!read_text(text, value_sink(v, max_depth))) return std::nullopt;
  return v;
}

bool valid(std::string_view text) {
  // The parser would skip a UTF-8 byte-order mark; JSON text here must not have one.
  // Nor a NUL byte, which the parser would take for the text's end.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return false;
  // accept only checks the grammar, building no value.
  return nlohmann::json::accept(text.begin(), text.end());
}

bool replay(const Value& v, SinkPtr sink) {
  // finished() is needed besides every feed succeeding: a sink that took every event yet never
  // said Done leaves the value unfinished and replay false.
  EventReader r(std::move(sink));
  return feed(r, v) && r.finished();
}

}  // namespace mavrel::json
