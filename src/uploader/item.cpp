/*
 * Makes queue items with random version 4 ids, brings stored items back after a restart, and
 * writes and reads item lists as JSON. Writing builds each object by hand in a fixed key order and
 * reports false when a text other than the path is not UTF-8. Reading is streamed: ItemListSink
 * builds one Item at a time through the field table kItemFields and hands it to the caller's
 * callback, while EtagsSink fills the etags map straight from parse events.
 */
#include "uploader/item.h"

#include "common/utf8.h"
#include "json/record.h"
#include "platform/random.h"
#include "uploader/json_out.h"
#include "uploader/part_number.h"
#include "uploader/path_text.h"
#include "uploader/texts.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

namespace mavrel::uploader {
namespace {

// Ids come from the program's one random source, fetched a page at a time (a folder of many
// thousand files then costs a few calls rather than one per id); each byte is handed out once.
// Should the source fail (it is not expected to), the library's source still gives unpredictable
// ids.
void random_bytes(std::uint8_t* out, std::size_t n) {
  thread_local std::array<std::uint8_t, 4096> pool;
  // Starting at the pool's size makes the first call on each thread fill the pool.
  thread_local std::size_t used = pool.size();
  // When fewer than n bytes remain, the rest is dropped and the whole pool refilled: with 4090
  // used and n = 16, only 6 remain, so the pool is refilled, used becomes 0, then 16. n may be at
  // most the pool's 4096 bytes; uuid_v4 asks for 16.
  if (pool.size() - used < n) {
    if (!platform::random_bytes(pool.data(), pool.size())) {
      std::random_device rd;
      for (auto& b : pool) b = static_cast<std::uint8_t>(rd());
    }
    used = 0;
  }
  std::memcpy(out, pool.data() + used, n);
  // Bytes already handed out are zeroed so that they do not stay in the pool.
  std::memset(pool.data() + used, 0, n);
  used += n;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b;
  random_bytes(b.data(), b.size());
  // Sets the version nibble to 4 and the two top bits of byte 8 to the variant 10, as RFC 4122
  // lays out a random UUID.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

using json::Value;

// Takes either the status name as a string or an object with one member whose value is null; on
// any other form, or an unknown name, it returns false and leaves `out` unchanged.
bool read_status(const Value& v, ItemStatus& out) {
  if (v.is_string()) {
    auto s = status_from_name(v.s);
    if (!s) return false;
    out = *s;
    return true;
  }
  // The enumeration's object form: {"paused":null}.
  if (v.is_object() && v.members.size() == 1 && v.members[0].second.is_null()) {
    auto s = status_from_name(v.members[0].first);
    if (!s) return false;
    out = *s;
    return true;
  }
  return false;
}

// Part numbers in decimal to ETag texts; a repeated part number keeps its later value. Read as
// it is parsed: only the map is built, however many members the object has.
class EtagsSink final : public json::Sink {
 public:
  explicit EtagsSink(std::map<std::uint32_t, std::string>& out) : out_(out) {}
  json::Step take(json::Event& e) override {
    using Type = json::Event::Type;
    // The first event must open the object; the map is cleared then, so the stored etags replace
    // any already in the item.
    if (!open_) {
      if (e.type != Type::BeginObject) return json::Step::fail();
      open_ = true;
      out_.clear();
      return json::Step::more();
    }
    if (!part_) {
      if (e.type == Type::EndObject) return json::Step::done();
      if (e.type != Type::Key) return json::Step::fail();
      // A key that is not a decimal part number, or that has a plus sign, fails the whole
      // document.
      part_ = parse_part_number(*e.text, PlusSign::Refused);
      return part_ ? json::Step::more() : json::Step::fail();
    }
    if (e.type != Type::String) return json::Step::fail();
    out_.insert_or_assign(*part_, *e.text);
    part_.reset();
    return json::Step::more();
  }

 private:
  std::map<std::uint32_t, std::string>& out_;
  bool open_ = false;
  std::optional<std::uint32_t> part_;  // the member whose value comes next
};

using json::Missing;
// Fields marked Required fail the item when absent; the etags entry has no value reader and gives
// a sink, so that map is read event by event.
constexpr std::array<json::Field<Item>, 14> kItemFields{{
    json::field<&Item::id>("id"),
    {"path", Missing::Required,
     [](const Value& v, Item& it) {
       if (!v.is_string()) return false;
       it.path = std::filesystem::path(pathtext::path_from_text(v.s));
       return true;
     }},
    json::field<&Item::name>("name"),
    json::field<&Item::size>("size"),
    {"mtime", Missing::Required,
     [](const Value& v, Item& it) { return json::read_field(v, it.mtime) && std::isfinite(it.mtime); }},
    json::field<&Item::dest_dir>("dest_dir"),
    {"status", Missing::Required, [](const Value& v, Item& it) { return read_status(v, it.status); }},
    json::field<&Item::loaded>("loaded", Missing::Default),
    json::field<&Item::error>("error", Missing::Default),
    json::field<&Item::verified>("verified", Missing::Default),
    json::field<&Item::key>("key", Missing::Default),
    json::field<&Item::upload_id>("upload_id", Missing::Default),
    json::field<&Item::part_size>("part_size", Missing::Default),
    {"etags", Missing::Default, nullptr,
     [](Item& it) -> json::SinkPtr { return std::make_unique<EtagsSink>(it.etags); }},
}};

// An absent text is written as JSON null.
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
  // A path that is not text (a name from another system) is written in the form that reads back
  // as the same bytes.
  const std::string& path = it.path.native();
  ok &= utf8::valid(path) ? jsonout::append_string(out, path) : jsonout::append_string(out, pathtext::path_to_text(path));
  out += ",\"name\":";
  ok &= jsonout::append_string(out, it.name);
  out += ",\"size\":";
  jsonout::append_uint(out, it.size);
  out += ",\"mtime\":";
  jsonout::append_double(out, it.mtime);
  out += ",\"dest_dir\":";
  ok &= jsonout::append_string(out, it.dest_dir);
  out += ",\"status\":\"";
  // The status name is written between the quotes as it is, with no escaping.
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
  // The map is ordered by part number, so keys come out in ascending numeric order, written as
  // decimal strings.
  for (const auto& [part, etag] : it.etags) {
    if (!first) out += ',';
    first = false;
    out += '"';
    jsonout::append_uint(out, part);
    out += "\":";
    ok &= jsonout::append_string(out, etag);
  }
  out += "}}";
  // A false result still leaves the object's text appended; write_items_json is what takes it back
  // out.
  return ok;
}

}  // namespace

std::string new_item_id() { return uuid_v4(); }

Item Item::make(std::filesystem::path path, std::chrono::system_clock::time_point mtime, std::uint64_t size,
                std::string dest_dir) {
  Item it;
  it.id = uuid_v4();
  it.name = pathtext::remote_name(pathtext::final_component(path.native()));
  // Seconds since the epoch as a double, with whole seconds and nanoseconds converted apart so the
  // fraction survives: 1.5 s gives s = 1 and n = 500000000, so 1.5. A time at or before the epoch
  // leaves mtime at 0.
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

bool restore_stored_item(Item& it, bool keep_queued) {
  struct stat st;
  // A file that stat cannot reach leaves the item unchanged and tells the caller to drop it.
  if (::stat(it.path.c_str(), &st) != 0) return false;
  become(it, restored_status(it.status, keep_queued), Change::Restore);
  if (it.status == ItemStatus::Error) {
    it.error = RETRY_PENDING_TEXT;
  } else {
    // Progress is counted again from stored parts, capped at the size: size 10 MiB, parts of 4
    // MiB, 3 ETags gives min(10, 12) = 10 MiB.
    it.loaded = std::min(it.size, it.part_size * static_cast<std::uint64_t>(it.etags.size()));
  }
  return true;
}

bool write_item_json(const Item& item, std::string& out) { return append_item(out, item); }

bool write_items_json(const std::vector<Item>& items, std::string& out) {
  const std::size_t start = out.size();
  out.reserve(start + 2 + items.size() * 320);  // about one item's text each
  out += '[';
  bool ok = true;
  for (std::size_t i = 0; i < items.size() && ok; ++i) {
    if (i) out += ',';
    ok = append_item(out, items[i]);
  }
  out += ']';
  // On failure the text is cut back to its length before the call, so nothing stays appended.
  if (!ok) out.resize(start);
  return ok;
}

namespace {

// A list of items, each handed on as soon as it is read: only the item being read is built.
class ItemListSink final : public json::Sink {
 public:
  explicit ItemListSink(const std::function<void(Item&)>& each) : each_(each) {}
  json::Step take(json::Event& e) override {
    if (!open_) {
      if (e.type != json::Event::Type::BeginArray) return json::Step::fail();
      open_ = true;
      return json::Step::more();
    }
    if (e.type == json::Event::Type::EndArray) return json::Step::done();
    // Each element starts from a fresh Item and is read by a record sink over kItemFields;
    // child_done then hands the finished item to the callback.
    item_ = Item{};
    return json::Step::push(json::record_sink(item_, kItemFields), true);
  }
  json::Step child_done() override {
    each_(item_);
    return json::Step::more();
  }

 private:
  // Kept by reference: the callback must outlive the sink, which the reading calls below ensure by
  // holding it for their whole run.
  const std::function<void(Item&)>& each_;
  Item item_;
  bool open_ = false;
};

}  // namespace

std::optional<std::vector<Item>> read_items_json(std::string_view text) {
  std::vector<Item> items;
  if (!read_items_json(text, [&](Item& it) { items.push_back(std::move(it)); })) return std::nullopt;
  return items;
}

bool read_items_json(std::string_view text, const std::function<void(Item&)>& each) {
  return json::read_text(text, std::make_unique<ItemListSink>(each));
}

std::optional<bool> read_plain_items_json(std::string_view text, const std::function<void(Item&)>& each) {
  return json::read_plain_text(text, std::make_unique<ItemListSink>(each));
}

bool read_items_json(int fd, std::uint64_t size, const std::function<void(Item&)>& each) {
  return json::read_file(fd, size, std::make_unique<ItemListSink>(each));
}

}  // namespace mavrel::uploader
