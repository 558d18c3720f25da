#include "uploader/item.h"

#include "common/utf8.h"
#include "json/strict.h"
#include "uploader/json_out.h"
#include "uploader/path_text.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <random>

namespace mavrel::uploader {
namespace {

constexpr std::array<std::string_view, 7> kNames = {"queued", "running", "done", "skipped",
                                                     "error",  "cancelled", "paused"};
constexpr std::array<std::string_view, 7> kDebugNames = {"Queued", "Running",   "Done",  "Skipped",
                                                          "Error",  "Cancelled", "Paused"};

void random_bytes(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == n) return;
  // The kernel's source is not expected to fail; should it, the library's source still gives
  // unpredictable ids.
  std::random_device rd;
  for (; got < n; ++got) out[got] = static_cast<std::uint8_t>(rd());
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b;
  random_bytes(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

using json::Value;

struct Fail {};

std::uint64_t read_u64(const Value& v) {
  if (v.kind != Value::Kind::Unsigned) throw Fail{};
  return v.u;
}

std::string read_text(const Value& v) {
  if (!v.is_string()) throw Fail{};
  return v.s;
}

std::optional<std::string> read_opt_text(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return read_text(v);
}

double read_number(const Value& v) {
  if (!v.is_number()) throw Fail{};
  const double d = v.as_double();
  if (!std::isfinite(d)) throw Fail{};
  return d;
}

bool read_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) throw Fail{};
  return v.boolean;
}

ItemStatus read_status(const Value& v) {
  if (v.is_string()) {
    auto s = status_from_name(v.s);
    if (!s) throw Fail{};
    return *s;
  }
  // The enumeration's object form: {"paused":null}.
  if (v.is_object() && v.members.size() == 1 && v.members[0].second.is_null()) {
    auto s = status_from_name(v.members[0].first);
    if (!s) throw Fail{};
    return *s;
  }
  throw Fail{};
}

bool parse_part_number(std::string_view s, std::uint32_t& out) {
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFu) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

std::map<std::uint32_t, std::string> read_etags(const Value& v) {
  if (!v.is_object()) throw Fail{};
  std::map<std::uint32_t, std::string> out;
  for (const auto& [k, val] : v.members) {
    std::uint32_t part;
    if (!parse_part_number(k, part)) throw Fail{};
    out[part] = read_text(val);  // a repeated part number keeps its later value
  }
  return out;
}

constexpr std::array<std::string_view, 14> kFields = {"id",       "path",   "name",  "size",     "mtime",
                                                      "dest_dir", "status", "loaded", "error",   "verified",
                                                      "key",      "upload_id", "part_size", "etags"};
constexpr std::size_t kRequired = 7;

void read_field(Item& it, std::size_t field, const Value& v) {
  switch (field) {
    case 0: it.id = read_text(v); break;
    case 1: it.path = std::filesystem::path(read_text(v)); break;
    case 2: it.name = read_text(v); break;
    case 3: it.size = read_u64(v); break;
    case 4: it.mtime = read_number(v); break;
    case 5: it.dest_dir = read_text(v); break;
    case 6: it.status = read_status(v); break;
    case 7: it.loaded = read_u64(v); break;
    case 8: it.error = read_opt_text(v); break;
    case 9: it.verified = read_bool(v); break;
    case 10: it.key = read_opt_text(v); break;
    case 11: it.upload_id = read_opt_text(v); break;
    case 12: it.part_size = read_u64(v); break;
    case 13: it.etags = read_etags(v); break;
  }
}

Item read_item(const Value& v) {
  Item it;
  if (v.is_object()) {
    std::array<bool, kFields.size()> seen{};
    for (const auto& [k, val] : v.members) {
      std::size_t f = 0;
      while (f < kFields.size() && kFields[f] != k) ++f;
      if (f == kFields.size()) continue;  // not a field: skipped, may repeat
      if (seen[f]) throw Fail{};
      seen[f] = true;
      read_field(it, f, val);
    }
    for (std::size_t f = 0; f < kRequired; ++f)
      if (!seen[f]) throw Fail{};
    return it;
  }
  if (v.is_array()) {
    if (v.items.size() < kRequired || v.items.size() > kFields.size()) throw Fail{};
    for (std::size_t f = 0; f < v.items.size(); ++f) read_field(it, f, v.items[f]);
    return it;
  }
  throw Fail{};
}

bool append_opt(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out += "null";
    return true;
  }
  return jsonout::append_string(out, *s);
}

bool append_item(std::string& out, const Item& it) {
  bool ok = true;
  out += "{\"id\":";
  ok &= jsonout::append_string(out, it.id);
  out += ",\"path\":";
  ok &= jsonout::append_string(out, it.path.native());
  out += ",\"name\":";
  ok &= jsonout::append_string(out, it.name);
  out += ",\"size\":";
  jsonout::append_uint(out, it.size);
  out += ",\"mtime\":";
  jsonout::append_double(out, it.mtime);
  out += ",\"dest_dir\":";
  ok &= jsonout::append_string(out, it.dest_dir);
  out += ",\"status\":\"";
  out += status_name(it.status);
  out += "\",\"loaded\":";
  jsonout::append_uint(out, it.loaded);
  out += ",\"error\":";
  ok &= append_opt(out, it.error);
  out += it.verified ? ",\"verified\":true" : ",\"verified\":false";
  out += ",\"key\":";
  ok &= append_opt(out, it.key);
  out += ",\"upload_id\":";
  ok &= append_opt(out, it.upload_id);
  out += ",\"part_size\":";
  jsonout::append_uint(out, it.part_size);
  out += ",\"etags\":{";
  bool first = true;
  for (const auto& [part, etag] : it.etags) {
    if (!first) out += ',';
    first = false;
    out += '"';
    jsonout::append_uint(out, part);
    out += "\":";
    ok &= jsonout::append_string(out, etag);
  }
  out += "}}";
  return ok;
}

}  // namespace

std::string_view status_name(ItemStatus s) { return kNames[static_cast<std::size_t>(s)]; }

std::string_view status_debug_name(ItemStatus s) { return kDebugNames[static_cast<std::size_t>(s)]; }

Result<ItemStatus, std::string> status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<ItemStatus>(i);
  std::string msg = "unknown variant `" + std::string(name) + "`, expected one of";
  for (std::size_t i = 0; i < kNames.size(); ++i) msg += (i ? ", `" : " `") + std::string(kNames[i]) + "`";
  return err(std::move(msg));
}

Item Item::make(std::filesystem::path path, std::chrono::system_clock::time_point mtime, std::uint64_t size,
                std::string dest_dir) {
  Item it;
  it.id = uuid_v4();
  it.name = utf8::lossy(pathtext::final_component(path.native()));
  const auto since = mtime - std::chrono::system_clock::time_point{};
  if (since > decltype(since)::zero()) {
    const auto s = std::chrono::floor<std::chrono::seconds>(since);
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(since - s);
    it.mtime = static_cast<double>(s.count()) + static_cast<double>(n.count()) / 1e9;
  }
  it.path = std::move(path);
  it.size = size;
  it.dest_dir = std::move(dest_dir);
  return it;
}

bool write_items_json(const std::vector<Item>& items, std::string& out) {
  const std::size_t start = out.size();
  out += '[';
  bool ok = true;
  for (std::size_t i = 0; i < items.size() && ok; ++i) {
    if (i) out += ',';
    ok = append_item(out, items[i]);
  }
  out += ']';
  if (!ok) out.resize(start);
  return ok;
}

std::optional<std::vector<Item>> read_items_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<Item> items;
  items.reserve(doc->items.size());
  try {
    for (const auto& v : doc->items) items.push_back(read_item(v));
  } catch (const Fail&) {
    return std::nullopt;
  }
  return items;
}

}  // namespace mavrel::uploader
