#pragma once
// A JSON value for the tests, to read the answers they get and to write what they hand over: the
// part of nlohmann::json's interface that they use, with its meaning (objects keep their members
// sorted by name, as nlohmann's do, so a dump is the same text), over the project's own reader
// (json/strict.h). nlohmann's header is some 20,000 lines in every file that includes it, which a
// test of the engine cannot carry beside the engine's own.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mavrel::testing {

class Json {
 public:
  enum class Type { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : type_(Type::Boolean), boolean_(b) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Json(T n) {
    if constexpr (std::is_signed_v<T>) {
      type_ = Type::Integer;
      integer_ = n;
    } else {
      type_ = Type::Unsigned;
      unsigned_ = n;
    }
  }
  Json(double f) : type_(Type::Float), float_(f) {}
  Json(const char* s) : type_(Type::String), string_(s) {}
  Json(std::string s) : type_(Type::String), string_(std::move(s)) {}
  Json(std::string_view s) : type_(Type::String), string_(s) {}
  // As nlohmann reads a braced list: an object when every element is an array of two whose first is
  // a string (its name and value; the first of a repeated name stays), else an array.
  Json(std::initializer_list<Json> init);

  static Json object();
  static Json array(std::initializer_list<Json> init = {});
  // The value of the text; throws std::invalid_argument when it is not exactly one JSON value. Of
  // a repeated member name, the last value stays.
  static Json parse(std::string_view text);
  // Compact text, as nlohmann writes it.
  std::string dump() const;

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_boolean() const { return type_ == Type::Boolean; }
  bool is_number() const { return type_ == Type::Integer || type_ == Type::Unsigned || type_ == Type::Float; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  // Elements or members; 0 for null, 1 for any other value.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool contains(std::string_view name) const;

  // The member of that name: a null value when there is none (const), or added as null (a null
  // value becomes an object first).
  const Json& operator[](std::string_view name) const;
  Json& operator[](std::string_view name);
  const Json& operator[](std::size_t i) const;
  Json& operator[](std::size_t i);
  // The same, but std::out_of_range when there is none.
  const Json& at(std::string_view name) const;
  const Json& at(std::size_t i) const;
  // Appends to an array (a null value becomes an array first).
  void push_back(Json v);

  // The value as std::string, bool, a number type; std::invalid_argument for another type.
  template <class T>
  T get() const {
    if constexpr (std::is_same_v<T, std::string>) {
      return get_string();
    } else if constexpr (std::is_same_v<T, bool>) {
      return get_bool();
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(get_double());
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(get_integer());
    } else {
      return static_cast<T>(get_unsigned());
    }
  }

  // The elements of an array, or the values of an object's members in name order.
  std::vector<Json>::const_iterator begin() const { return values_.begin(); }
  std::vector<Json>::const_iterator end() const { return values_.end(); }

  // Numbers compare by value, whatever their kind; everything else by type and content.
  friend bool operator==(const Json& a, const Json& b);
  friend std::ostream& operator<<(std::ostream& out, const Json& v);

 private:
  std::string get_string() const;
  bool get_bool() const;
  double get_double() const;
  std::int64_t get_integer() const;
  std::uint64_t get_unsigned() const;
  void dump_to(std::string& out) const;
  // The member's index, or where it would go in name order.
  std::size_t position(std::string_view name) const;

  Type type_ = Type::Null;
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<std::string> names_;  // Object: in order, one for each value
  std::vector<Json> values_;        // Array: the elements; Object: the members' values
};

}  // namespace mavrel::testing
