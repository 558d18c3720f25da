#include "json/record.h"

#include <limits>

namespace mavrel::json {

bool read_field(const Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.s;
  return true;
}

bool read_field(const Value& v, bool& out) {
  if (v.kind != Value::Kind::Bool) return false;
  out = v.boolean;
  return true;
}

bool read_field(const Value& v, std::uint64_t& out) {
  if (v.kind != Value::Kind::Unsigned) return false;
  out = v.u;
  return true;
}

bool read_field(const Value& v, std::int64_t& out) {
  if (v.kind == Value::Kind::Unsigned) {
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v.u);
    return true;
  }
  if (v.kind == Value::Kind::Negative && !v.negative_zero) {
    out = v.i;
    return true;
  }
  return false;
}

bool read_field(const Value& v, std::uint32_t& out) {
  if (v.kind != Value::Kind::Unsigned || v.u > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v.u);
  return true;
}

bool read_field(const Value& v, double& out) {
  if (!v.is_number()) return false;
  out = v.as_double();
  return true;
}

bool read_field(const Value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return false;
  out.clear();
  for (const auto& [key, value] : v.members) {
    if (!value.is_string()) return false;
    out.insert_or_assign(key, value.s);
  }
  return true;
}

}  // namespace mavrel::json
