/*
 * Implements a small JSON value for tests: parsing is delegated to json::parse and converted, and
 * dump() writes compact text. Objects keep names_ sorted with values_ at the same indexes, so
 * lookups binary-search through position() and output lists members in name order; arrays use
 * values_ only. The non-const operator[] turns a null into an object or array on first use,
 * inserting missing members or padding arrays with nulls, while const access returns a shared null
 * for anything missing. Numbers stay signed, unsigned or float, and equality compares them across
 * these forms by value.
 */
#include "support/json.h"

#include "json/strict.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace mavrel::testing {
namespace {

const Json& null_value() {
  // A single static null backs every const lookup that misses, so the returned reference stays
  // valid for the program's life.
  static const Json null;
  return null;
}

Json from_value(const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::Null:
      return Json();
    case json::Value::Kind::Bool:
      return Json(v.boolean);
    case json::Value::Kind::Unsigned:
      // Non-negative integers arrive as Unsigned and only negative ones as signed.
      return Json(v.u);
    case json::Value::Kind::Negative:
      return Json(v.i);
    case json::Value::Kind::Float:
      return Json(v.f);
    case json::Value::Kind::String:
      return Json(v.s);
    case json::Value::Kind::Array: {
      Json out = Json::array();
      for (const auto& item : v.items) out.push_back(from_value(item));
      return out;
    }
    case json::Value::Kind::Object: {
      Json out = Json::object();
      // Members are inserted in sorted order, and a repeated name keeps its later value:
      // {"a":1,"a":2} gives a = 2.
      for (const auto& [name, value] : v.members) out[name] = from_value(value);
      return out;
    }
  }
  // Reached only for a kind outside the enumerators handled above.
  return Json();
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The shortest text that reads back as the same double, with ".0" after a whole number, as
// nlohmann writes a float; null when it is not finite.
void append_double(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  // to_chars without a format or precision writes the shortest text that reads back as the same
  // double.
  const auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // 3.0 prints as "3" and becomes "3.0"; "1e+20" already has an exponent and is left alone.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

[[noreturn]] void wrong_type(const char* wanted) {
  throw std::invalid_argument(std::string("the JSON value is not ") + wanted);
}

}  // namespace

Json::Json(std::initializer_list<Json> init) {
  // Every element being a two-element array with a string first makes an object, so {{"a",1}} is
  // an object and an empty list also counts; Json::array() builds an array of such pairs.
  const bool pairs = std::all_of(init.begin(), init.end(), [](const Json& e) {
    return e.is_array() && e.values_.size() == 2 && e.values_[0].is_string();
  });
  if (pairs) {
    type_ = Type::Object;
    for (const Json& e : init) {
      const std::string& name = e.values_[0].string_;
      const std::size_t at = position(name);
      // Here a repeated name keeps its first value and later ones are skipped.
      if (at < names_.size() && names_[at] == name) continue;
      names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(at), name);
      values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(at), e.values_[1]);
    }
  } else {
    type_ = Type::Array;
    values_.assign(init.begin(), init.end());
  }
}

Json Json::object() {
  Json j;
  j.type_ = Type::Object;
  return j;
}

Json Json::array(std::initializer_list<Json> init) {
  Json j;
  j.type_ = Type::Array;
  j.values_.assign(init.begin(), init.end());
  return j;
}

Json Json::parse(std::string_view text) {
  const auto v = json::parse(text);
  // At most the first 200 characters of the text go into the message.
  if (!v) throw std::invalid_argument("not a JSON text: " + std::string(text.substr(0, 200)));
  return from_value(*v);
}

std::string Json::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

void Json::dump_to(std::string& out) const {
  switch (type_) {
    case Type::Null:
      out += "null";
      break;
    case Type::Boolean:
      out += boolean_ ? "true" : "false";
      break;
    case Type::Integer:
      out += std::to_string(integer_);
      break;
    case Type::Unsigned:
      out += std::to_string(unsigned_);
      break;
    case Type::Float:
      append_double(out, float_);
      break;
    case Type::String:
      append_string(out, string_);
      break;
    case Type::Array:
      out += '[';
      for (std::size_t i = 0; i < values_.size(); ++i) {
        if (i > 0) out += ',';
        values_[i].dump_to(out);
      }
      out += ']';
      break;
    case Type::Object:
      out += '{';
      // Members come out in sorted name order, not in the order they were added.
      for (std::size_t i = 0; i < values_.size(); ++i) {
        if (i > 0) out += ',';
        append_string(out, names_[i]);
        out += ':';
        values_[i].dump_to(out);
      }
      out += '}';
      break;
  }
}

std::size_t Json::size() const {
  switch (type_) {
    case Type::Null:
      return 0;
    case Type::Array:
    case Type::Object:
      return values_.size();
    default:
      // Null has size 0 and any scalar size 1.
      return 1;
  }
}

std::size_t Json::position(std::string_view name) const {
  // lower_bound gives the name's index or where it would go: with names a and c, "b" gives 1.
  return static_cast<std::size_t>(std::lower_bound(names_.begin(), names_.end(), name) - names_.begin());
}

bool Json::contains(std::string_view name) const {
  if (!is_object()) return false;
  const std::size_t at = position(name);
  return at < names_.size() && names_[at] == name;
}

const Json& Json::operator[](std::string_view name) const {
  // Const lookups on a non-object return null rather than throwing.
  if (!is_object()) return null_value();
  const std::size_t at = position(name);
  return at < names_.size() && names_[at] == name ? values_[at] : null_value();
}

Json& Json::operator[](std::string_view name) {
  if (is_null()) type_ = Type::Object;
  if (!is_object()) wrong_type("an object");
  const std::size_t at = position(name);
  if (at < names_.size() && names_[at] == name) return values_[at];
  names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(at), std::string(name));
  // A new member starts as null at its sorted index; the returned reference points into values_
  // and a later insertion invalidates it.
  return *values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(at), Json());
}

const Json& Json::operator[](std::size_t i) const {
  return is_array() && i < values_.size() ? values_[i] : null_value();
}

Json& Json::operator[](std::size_t i) {
  if (is_null()) type_ = Type::Array;
  if (!is_array()) wrong_type("an array");
  // Indexing past the end pads with nulls: j[3] on an empty array leaves four elements, the first
  // three null.
  if (i >= values_.size()) values_.resize(i + 1);
  return values_[i];
}

const Json& Json::at(std::string_view name) const {
  if (!contains(name)) throw std::out_of_range("no member " + std::string(name));
  // contains() has already proved the name is present at position(name).
  return values_[position(name)];
}

const Json& Json::at(std::size_t i) const {
  if (!is_array() || i >= values_.size()) throw std::out_of_range("no element " + std::to_string(i));
  return values_[i];
}

void Json::push_back(Json v) {
  if (is_null()) type_ = Type::Array;
  if (!is_array()) wrong_type("an array");
  values_.push_back(std::move(v));
}

std::string Json::get_string() const {
  if (!is_string()) wrong_type("a string");
  return string_;
}

bool Json::get_bool() const {
  if (!is_boolean()) wrong_type("a boolean");
  return boolean_;
}

double Json::get_double() const {
  switch (type_) {
    case Type::Integer:
      return static_cast<double>(integer_);
    case Type::Unsigned:
      return static_cast<double>(unsigned_);
    case Type::Float:
      return float_;
    default:
      wrong_type("a number");
  }
}

std::int64_t Json::get_integer() const {
  switch (type_) {
    case Type::Integer:
      return integer_;
    case Type::Unsigned:
      return static_cast<std::int64_t>(unsigned_);
    case Type::Float:
      // The cast truncates toward zero: 2.9 gives 2.
      return static_cast<std::int64_t>(float_);
    default:
      wrong_type("a number");
  }
}

std::uint64_t Json::get_unsigned() const {
  switch (type_) {
    case Type::Integer:
      return static_cast<std::uint64_t>(integer_);
    case Type::Unsigned:
      return unsigned_;
    case Type::Float:
      return static_cast<std::uint64_t>(float_);
    default:
      wrong_type("a number");
  }
}

bool operator==(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    using T = Json::Type;
    // When either side is a float both compare as doubles, so 1 equals 1.0.
    if (a.type_ == T::Float || b.type_ == T::Float) return a.get_double() == b.get_double();
    if (a.type_ == b.type_) return a.type_ == T::Integer ? a.integer_ == b.integer_ : a.unsigned_ == b.unsigned_;
    const Json& s = a.type_ == T::Integer ? a : b;  // the signed one
    const Json& u = a.type_ == T::Integer ? b : a;
    // Signed and unsigned are equal only when the signed one is non-negative with the same value:
    // 5 equals 5, -1 never equals anything unsigned.
    return s.integer_ >= 0 && static_cast<std::uint64_t>(s.integer_) == u.unsigned_;
  }
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Json::Type::Null:
      return true;
    case Json::Type::Boolean:
      return a.boolean_ == b.boolean_;
    case Json::Type::String:
      return a.string_ == b.string_;
    case Json::Type::Array:
      // Element-wise comparison through vector's ==, which uses this operator recursively.
      return a.values_ == b.values_;
    case Json::Type::Object:
      // With names always sorted, objects built in different orders still compare equal.
      return a.names_ == b.names_ && a.values_ == b.values_;
    default:
      return false;
  }
}

std::ostream& operator<<(std::ostream& out, const Json& v) { return out << v.dump(); }

}  // namespace mavrel::testing
