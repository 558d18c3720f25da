#include "json/strict.h"

#include <nlohmann/json.hpp>

#include <set>

namespace mavrel::json {
namespace {

class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    // The parser reports every non-negative integer as unsigned, so a signed zero here is "-0".
    Value v;
    v.kind = Value::Kind::Negative;
    v.i = n;
    v.negative_zero = n == 0;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.u = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t x, const string_t& raw) override {
    Value v;
    v.kind = Value::Kind::Float;
    v.f = x;
    v.s = raw;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::String;
    v.s = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }

  std::optional<Value> take() {
    if (failed_ || !root_) return std::nullopt;
    return std::move(root_);
  }

 private:
  bool open(Value::Kind k) {
    if (stack_.size() >= max_depth_) return false;
    Value v;
    v.kind = k;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(v));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }

  std::size_t max_depth_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::optional<Value> root_;
  bool failed_ = false;
};

}  // namespace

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

const Value* Value::last(std::string_view name) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == name) found = &v;
  return found;
}

bool Value::has_repeated_names() const {
  std::set<std::string_view> seen;
  for (const auto& [k, v] : members)
    if (!seen.insert(k).second) return true;
  return false;
}

std::optional<Value> parse(std::string_view text, std::size_t max_depth) {
  // The library skips a UTF-8 byte-order mark; JSON text here must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Builder b(max_depth);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return b.take();
}

}  // namespace mavrel::json
