#pragma once
// Reading records by the program's one set of record rules:
// - a record is a JSON object (members in any order, unknown keys skipped even when they repeat, a
//   field's key that occurs twice makes the record unreadable) or a JSON array of its field values
//   in declaration order, which may stop early only where every later field has a default;
// - a missing field keeps the value the record was default-constructed with, unless it is required;
// - each field value is read by a reader that accepts exactly its JSON kind: null only for
//   std::optional fields, integers only when written without fraction or exponent, within range,
//   and never as "-0".
//
// The rules are applied while the text is parsed (json/stream.h): nothing but the record itself is
// built, an unknown member is skipped without being kept, and the first value that breaks a rule
// ends the reading. A record read from a json::Value goes through the same readers.
//
// A record type describes itself as an array of Field<Rec>; records nested in other records
// (single, optional or in lists) are reached through an overload `json::SinkPtr make_sink(Rec&)`
// declared in the record's own namespace, which argument-dependent lookup finds.
//
//   constexpr std::array<json::Field<Company>, 2> kCompany{{
//       json::field<&Company::slug>("slug"),
//       json::field<&Company::name>("name"),
//   }};
//   json::SinkPtr make_sink(Company& c) { return json::record_sink(c, kCompany); }
#include "json/stream.h"
#include "json/strict.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::json {

// Bounds on what a list or a map read from a peer keeps, each set by the caller from the largest
// legitimate value with a wide margin: a value beyond them is refused at the element that crosses
// them, before more of it is kept. The bytes of a map's entry are those of its key and its value;
// a list's are what its caller's function counts.
struct Kept {
  std::size_t elements = std::numeric_limits<std::size_t>::max();
  std::size_t element_bytes = std::numeric_limits<std::size_t>::max();
  std::size_t total_bytes = std::numeric_limits<std::size_t>::max();

  // Whether the list may take one more element: `count` are there already.
  bool room_for(std::size_t count) const { return count < elements; }
  // Counts an element of `bytes` into `total`; false when it or the total is too large.
  bool take(std::size_t bytes, std::size_t& total) const {
    if (bytes > element_bytes || bytes > total_bytes - std::min(total, total_bytes)) return false;
    total += bytes;
    return true;
  }
};

// Sinks of field values, each accepting exactly its JSON kind.
SinkPtr make_sink(std::string& out);    // a string (the parser has checked its UTF-8)
SinkPtr make_sink(bool& out);           // true or false
SinkPtr make_sink(std::uint64_t& out);  // 0 .. 2^64-1
SinkPtr make_sink(std::int64_t& out);   // -2^63 .. 2^63-1, not "-0"
SinkPtr make_sink(std::uint32_t& out);  // 0 .. 2^32-1
SinkPtr make_sink(double& out);         // any JSON number
// An object whose member values are all strings; a repeated key keeps its last value.
SinkPtr make_sink(std::map<std::string, std::string>& out);
// The same within bounds; an entry's bytes are its key's and its value's (a repeated key counts
// each time).
SinkPtr make_sink(std::map<std::string, std::string>& out, const Kept& bounds);
// null means absent; anything else is read as T.
template <class T>
SinkPtr make_sink(std::optional<T>& out);
// An array whose elements all read as T; an empty array is an empty list.
template <class T>
SinkPtr make_sink(std::vector<T>& out);
// The same within bounds; `bytes` tells what an element read keeps.
template <class T>
SinkPtr make_sink(std::vector<T>& out, const Kept& bounds, std::size_t (*bytes)(const T&));

// A parsed value read by the field reader of T. False when it is not of T's kind.
template <class T>
bool read_field(const Value& v, T& out) {
  return replay(v, make_sink(out));
}

enum class Missing {
  Required,  // a record without this field is unreadable
  Default,   // the field keeps the value of a default-constructed record
};

template <class Rec>
struct Field {
  std::string_view name;
  Missing missing = Missing::Required;
  // A field read from its whole value, built as a json::Value (for rules of the record's own).
  bool (*read)(const Value&, Rec&) = nullptr;
  // A field read while it is parsed. Takes precedence over `read`.
  SinkPtr (*sink)(Rec&) = nullptr;
};

namespace detail {
template <class P>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Record = C;
  using Type = M;
};
}  // namespace detail

// A field stored in a data member and read by the make_sink overload of the member's type.
template <auto Member>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Record> field(std::string_view name,
                                                                           Missing missing = Missing::Required) {
  using Rec = typename detail::MemberOf<decltype(Member)>::Record;
  return {name, missing, nullptr, [](Rec& r) -> SinkPtr { return make_sink(r.*Member); }};
}

// Reads a record in object or array form into `out`, which should start default-constructed (its
// values are the defaults of the fields left out). `out` must outlive the sink; after a refusal it
// is partly written and must not be used.
template <class Rec>
class RecordSink final : public Sink {
 public:
  RecordSink(Rec& out, std::span<const Field<Rec>> fields) : out_(out), fields_(fields) {}

  Step take(Event& e) override {
    switch (state_) {
      case State::Start:
        if (fields_.size() > kMaxFields) return Step::fail();
        if (e.type == Event::Type::BeginObject) state_ = State::Object;
        else if (e.type == Event::Type::BeginArray) state_ = State::Array;
        else return Step::fail();
        return Step::more();
      case State::Object:
        if (e.type == Event::Type::EndObject) return complete();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
          if (fields_[i].name != *e.text) continue;
          if (seen_[i]) return Step::fail();
          return Step::push(field_sink(i), false);
        }
        return Step::push(skip_sink(), false);
      case State::Array:
        if (e.type == Event::Type::EndArray) return complete();
        if (next_ == fields_.size()) return Step::fail();
        return Step::push(field_sink(next_++), true);
    }
    return Step::fail();
  }

  Step child_done() override {
    if (pending_ < fields_.size()) {
      const bool ok = fields_[pending_].read(value_, out_);
      pending_ = kNone;
      value_ = Value{};
      if (!ok) return Step::fail();
    }
    return Step::more();
  }

 private:
  static constexpr std::size_t kMaxFields = 64;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  enum class State { Start, Object, Array };

  SinkPtr field_sink(std::size_t i) {
    seen_[i] = true;
    if (fields_[i].sink) return fields_[i].sink(out_);
    pending_ = i;
    return value_sink(value_);
  }

  Step complete() {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (!seen_[i] && fields_[i].missing == Missing::Required) return Step::fail();
    return Step::done();
  }

  Rec& out_;
  std::span<const Field<Rec>> fields_;
  State state_ = State::Start;
  std::bitset<kMaxFields> seen_;
  std::size_t next_ = 0;         // array form: the next element's field
  std::size_t pending_ = kNone;  // a field read from a built value, while it is built
  Value value_;
};

template <class Rec, std::size_t N>
SinkPtr record_sink(Rec& out, const std::array<Field<Rec>, N>& fields) {
  return std::make_unique<RecordSink<Rec>>(out, std::span<const Field<Rec>>(fields));
}

// Reads a parsed value as a record (see RecordSink). False when the value breaks the rules.
template <class Rec>
bool read_record(const Value& v, Rec& out, std::span<const Field<Rec>> fields) {
  return replay(v, std::make_unique<RecordSink<Rec>>(out, fields));
}

template <class Rec, std::size_t N>
bool read_record(const Value& v, Rec& out, const std::array<Field<Rec>, N>& fields) {
  return read_record(v, out, std::span<const Field<Rec>>(fields));
}

// Reads a whole text (exactly one JSON value, JSON white space around it, no byte-order mark) as a
// record; nothing when the text or the record is unreadable.
template <class Rec>
std::optional<Rec> read_record_text(std::string_view text, std::span<const Field<Rec>> fields) {
  Rec r{};
  if (!read_text(text, std::make_unique<RecordSink<Rec>>(r, fields))) return std::nullopt;
  return r;
}

template <class Rec, std::size_t N>
std::optional<Rec> read_record_text(std::string_view text, const std::array<Field<Rec>, N>& fields) {
  return read_record_text(text, std::span<const Field<Rec>>(fields));
}

namespace detail {

template <class T>
class OptionalSink final : public Sink {
 public:
  explicit OptionalSink(std::optional<T>& out) : out_(out) {}
  Step take(Event& e) override {
    if (e.type == Event::Type::Null) {
      out_.reset();
      return Step::done();
    }
    out_.emplace();
    return Step::push(make_sink(*out_), true);
  }
  Step child_done() override { return Step::done(); }

 private:
  std::optional<T>& out_;
};

template <class T>
class ListSink final : public Sink {
 public:
  explicit ListSink(std::vector<T>& out) : out_(out) {}
  ListSink(std::vector<T>& out, const Kept& bounds, std::size_t (*bytes)(const T&))
      : out_(out), bounds_(bounds), bytes_(bytes) {}
  Step take(Event& e) override {
    if (!open_) {
      if (e.type != Event::Type::BeginArray) return Step::fail();
      open_ = true;
      out_.clear();
      return Step::more();
    }
    if (e.type == Event::Type::EndArray) return Step::done();
    if (!bounds_.room_for(out_.size())) return Step::fail();
    out_.emplace_back();
    return Step::push(make_sink(out_.back()), true);
  }
  Step child_done() override {
    if (bytes_ && !bounds_.take(bytes_(out_.back()), total_)) return Step::fail();
    return Step::more();
  }

 private:
  std::vector<T>& out_;
  Kept bounds_;
  std::size_t (*bytes_)(const T&) = nullptr;
  std::size_t total_ = 0;
  bool open_ = false;
};

}  // namespace detail

template <class T>
SinkPtr make_sink(std::optional<T>& out) {
  return std::make_unique<detail::OptionalSink<T>>(out);
}

template <class T>
SinkPtr make_sink(std::vector<T>& out) {
  return std::make_unique<detail::ListSink<T>>(out);
}

template <class T>
SinkPtr make_sink(std::vector<T>& out, const Kept& bounds, std::size_t (*bytes)(const T&)) {
  return std::make_unique<detail::ListSink<T>>(out, bounds, bytes);
}

}  // namespace mavrel::json
