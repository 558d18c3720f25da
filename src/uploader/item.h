#pragma once
// One queued file and its stage (whose meanings item_states.h holds), and the one JSON writer/reader
// of item lists.
#include "common/result.h"
#include "uploader/item_states.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::uploader {

// A local file's path, kept as its bytes. std::filesystem::path would also keep a list of its
// components (about 200 bytes more for each item of a long queue); this converts to one where
// one is needed.
struct LocalPath : std::string {
  LocalPath() = default;
  LocalPath(std::string s) : std::string(std::move(s)) {}
  LocalPath(const char* s) : std::string(s) {}
  LocalPath(const std::filesystem::path& p) : std::string(p.native()) {}
  const std::string& native() const { return *this; }
  operator std::filesystem::path() const { return std::filesystem::path(native()); }
  std::filesystem::path filename() const { return std::filesystem::path(native()).filename(); }
};

struct Item {
  std::string id;
  LocalPath path;
  std::string name;
  std::uint64_t size = 0;
  double mtime = 0;
  std::string dest_dir;
  ItemStatus status = ItemStatus::Queued;
  std::uint64_t loaded = 0;
  std::optional<std::string> error;
  bool verified = false;
  std::optional<std::string> key;
  std::optional<std::string> upload_id;
  std::uint64_t part_size = 0;
  std::map<std::uint32_t, std::string> etags;

  // A queued item with a fresh random (version 4) id.
  static Item make(std::filesystem::path path, std::chrono::system_clock::time_point mtime, std::uint64_t size,
                   std::string dest_dir);
  friend bool operator==(const Item&, const Item&) = default;
};

// A fresh random (version 4) id, as Item::make gives.
std::string new_item_id();

// Brings a stored item back as a restart does: false when its file is gone or out of reach (the
// item is dropped); an item in error keeps its status, waiting for a retry; any other becomes
// paused (a queued one stays queued with `keep_queued`), counting the parts already stored.
bool restore_stored_item(Item& it, bool keep_queued);

// Appends the JSON object of one item, as write_items_json writes it. Fails (with `out` in an
// unspecified state) when a text other than the path is not UTF-8.
bool write_item_json(const Item& item, std::string& out);
// Appends the compact JSON array of the items. A path that is not valid UTF-8 is written in the
// form of pathtext::path_to_text, which reads back as the same bytes. Fails as a whole (nothing
// appended) when another text of an item is not UTF-8.
bool write_items_json(const std::vector<Item>& items, std::string& out);
// Reads a whole JSON document that is a list of items.
std::optional<std::vector<Item>> read_items_json(std::string_view text);
// The same, handing each item to `each` (which may move from it) as soon as it is read. False
// when the text is not a list of items; the items handed on until then must be dropped.
bool read_items_json(std::string_view text, const std::function<void(Item&)>& each);
// The same by json::read_plain_text: nothing when the text is left to read_items_json (the items
// handed on must then be dropped).
std::optional<bool> read_plain_items_json(std::string_view text, const std::function<void(Item&)>& each);
// Reads the first `size` bytes of an open file as such a document, a block at a time, handing
// each item to `each` (which may move from it) as soon as it is read. False when the text is not a
// list of items; the items handed on until then must be dropped.
bool read_items_json(int fd, std::uint64_t size, const std::function<void(Item&)>& each);

}  // namespace mavrel::uploader
