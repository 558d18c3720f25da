#pragma once
// Reading records from strict JSON values by the program's one set of record rules:
// - a record is a JSON object (members in any order, unknown keys skipped even when they repeat, a
//   field's key that occurs twice makes the record unreadable) or a JSON array of its field values
//   in declaration order, which may stop early only where every later field has a default;
// - a missing field keeps the value the record was default-constructed with, unless it is required;
// - each field value is read by a reader that accepts exactly its JSON kind: null only for
//   std::optional fields, integers only when written without fraction or exponent, within range,
//   and never as "-0".
//
// A record type describes itself as an array of Field<Rec>; records nested in other records
// (single, optional or in lists) are reached through an overload `bool read_field(const
// json::Value&, Rec&)` declared in the record's own namespace, which ADL finds.
//
//   constexpr std::array<json::Field<Company>, 2> kCompany{{
//       json::field<&Company::slug>("slug"),
//       json::field<&Company::name>("name"),
//   }};
//   bool read_field(const json::Value& v, Company& c) { return json::read_record(v, c, kCompany); }
#include "json/strict.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::json {

// Field value readers. Each returns false, and may leave the target changed, when the value is not
// of the expected kind.
bool read_field(const Value& v, std::string& out);    // a string (the parser has checked its UTF-8)
bool read_field(const Value& v, bool& out);           // true or false
bool read_field(const Value& v, std::uint64_t& out);  // 0 .. 2^64-1
bool read_field(const Value& v, std::int64_t& out);   // -2^63 .. 2^63-1, not "-0"
bool read_field(const Value& v, std::uint32_t& out);  // 0 .. 2^32-1
bool read_field(const Value& v, double& out);         // any JSON number
// An object whose member values are all strings; a repeated key keeps its last value.
bool read_field(const Value& v, std::map<std::string, std::string>& out);

// null means absent; anything else is read as T.
template <class T>
bool read_field(const Value& v, std::optional<T>& out);
// An array whose elements all read as T; an empty array is an empty list.
template <class T>
bool read_field(const Value& v, std::vector<T>& out);

enum class Missing {
  Required,  // a record without this field is unreadable
  Default,   // the field keeps the value of a default-constructed record
};

template <class Rec>
struct Field {
  std::string_view name;
  Missing missing = Missing::Required;
  bool (*read)(const Value&, Rec&) = nullptr;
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

// A field stored in a data member and read by the read_field overload of the member's type.
template <auto Member>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Record> field(std::string_view name,
                                                                           Missing missing = Missing::Required) {
  using Rec = typename detail::MemberOf<decltype(Member)>::Record;
  return {name, missing, [](const Value& v, Rec& r) { return read_field(v, r.*Member); }};
}

// Reads a record in object or array form into `out`, which should start default-constructed (its
// values are the defaults of the fields left out). False when the value breaks the rules; `out` is
// then partly written and must not be used.
template <class Rec>
bool read_record(const Value& v, Rec& out, std::span<const Field<Rec>> fields) {
  if (v.is_array()) {
    if (v.items.size() > fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < v.items.size()) {
        if (!fields[i].read(v.items[i], out)) return false;
      } else if (fields[i].missing == Missing::Required) {
        return false;
      }
    }
    return true;
  }
  if (!v.is_object()) return false;
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (seen[i]) return false;
      seen[i] = true;
      if (!fields[i].read(value, out)) return false;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].missing == Missing::Required) return false;
  return true;
}

template <class Rec, std::size_t N>
bool read_record(const Value& v, Rec& out, const std::array<Field<Rec>, N>& fields) {
  return read_record(v, out, std::span<const Field<Rec>>(fields));
}

// Reads a whole text (exactly one JSON value, JSON white space around it, no byte-order mark) as a
// record; nothing when the text or the record is unreadable.
template <class Rec>
std::optional<Rec> read_record_text(std::string_view text, std::span<const Field<Rec>> fields) {
  const std::optional<Value> v = parse(text);
  if (!v) return std::nullopt;
  Rec r{};
  if (!read_record(*v, r, fields)) return std::nullopt;
  return r;
}

template <class Rec, std::size_t N>
std::optional<Rec> read_record_text(std::string_view text, const std::array<Field<Rec>, N>& fields) {
  return read_record_text(text, std::span<const Field<Rec>>(fields));
}

template <class T>
bool read_field(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T t{};
  if (!read_field(v, t)) return false;
  out = std::move(t);
  return true;
}

template <class T>
bool read_field(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    T t{};
    if (!read_field(item, t)) return false;
    out.push_back(std::move(t));
  }
  return true;
}

}  // namespace mavrel::json
