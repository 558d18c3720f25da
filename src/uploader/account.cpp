// The account that the queue and the destination belong to: the record in pc-account.json and the
// files that keep an account's queue aside while another is signed in. The Uploader's side (the
// stop at a sign-out, an expired session or a sign-in, and the change of owner) is in
// account_changes.cpp.
#include "uploader/account.h"

#include "common/one_line.h"
#include "json/record.h"
#include "platform/files.h"
#include "uploader/json_out.h"
#include "uploader/md5.h"
#include "uploader/queue.h"
#include "uploader/texts.h"

#include <array>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace mavrel::uploader {
namespace {

// A record of one short text; anything larger reads as malformed.
constexpr std::size_t kAccountFileCap = 64 * 1024;

struct AccountRecord {
  std::string email;
};

constexpr std::array<json::Field<AccountRecord>, 1> kAccountFields{{
    json::field<&AccountRecord::email>("email"),
}};

// A kept queue is as large as the queue file may be.
constexpr std::size_t kKeptFileCap = std::size_t{1} << 30;

struct KeptHeader {
  std::string email;
  std::string dest_dir;
};

constexpr std::array<json::Field<KeptHeader>, 2> kKeptFields{{
    json::field<&KeptHeader::email>("email"),
    json::field<&KeptHeader::dest_dir>("dest_dir"),
}};

}  // namespace

std::optional<KeptQueue> read_kept_file(const std::filesystem::path& path, std::string_view email, bool present_only,
                                        const std::function<void(const std::string&)>& tell) {
  const auto text = platform::read_regular_file(path, kKeptFileCap);
  if (!text) return std::nullopt;
  auto kept = read_kept_queue(*text);
  if (!kept || kept->email != email) {
    const auto aside = platform::set_aside(path, ".bad");  // never over an earlier one
    // The account's items that it held are not coming back: the user hears where they are.
    tell(kept_queue_unreadable_notice(email, aside, path));
    return std::nullopt;
  }
  if (!present_only) return kept;
  (void)make_ids_distinct(kept->items);  // each is started and finished by its id
  std::vector<Item> items;
  for (auto& it : kept->items)
    if (restore_stored_item(it, true)) items.push_back(std::move(it));
  kept->items = std::move(items);
  return kept;
}

bool write_kept_file(const std::filesystem::path& path, KeptQueue kept,
                     const std::function<void(const std::string&)>& tell) {
  if (auto earlier = read_kept_file(path, kept.email, false, tell)) {
    std::unordered_set<std::string> ids;
    for (const auto& it : kept.items) ids.insert(it.id);
    std::vector<Item> merged;
    for (auto& it : earlier->items)
      if (!ids.contains(it.id)) merged.push_back(std::move(it));
    for (auto& it : kept.items) merged.push_back(std::move(it));
    kept.items = std::move(merged);
    // A change cut short left the destination cleared: the one kept aside before stays.
    if (kept.dest_dir.empty()) kept.dest_dir = std::move(earlier->dest_dir);
  }
  return platform::replace_file(path, write_kept_queue(kept));
}

std::filesystem::path kept_queue_path(const std::filesystem::path& config_dir, std::string_view email) {
  return config_dir / ("pc-queue-" + md5_hex(email) + ".json");
}

std::string write_kept_queue(const KeptQueue& kept) {
  std::string out = "{\"email\":";
  // The address comes from the service's JSON and the destination is the engine's text: UTF-8.
  (void)jsonout::append_string(out, kept.email);
  out += ",\"dest_dir\":";
  (void)jsonout::append_string(out, kept.dest_dir);
  out += "}\n";
  std::vector<Queue::Text> texts;
  texts.reserve(kept.items.size());
  for (const auto& it : kept.items) texts.push_back(item_text(it));
  join_item_texts(texts, out);
  return out;
}

std::optional<KeptQueue> read_kept_queue(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  auto header = json::read_record_text(text.substr(0, nl), kKeptFields);
  if (!header || header->email.empty()) return std::nullopt;
  auto items = read_items_json(text.substr(nl + 1));
  if (!items) return std::nullopt;
  return KeptQueue{std::move(header->email), std::move(header->dest_dir), std::move(*items)};
}

std::optional<std::string> read_account_record(const std::filesystem::path& path) {
  const auto text = platform::read_regular_file(path, kAccountFileCap);
  if (!text) return std::nullopt;
  auto record = json::read_record_text(*text, kAccountFields);
  if (!record || record->email.empty()) return std::nullopt;
  return std::move(record->email);
}

std::string write_account_record_json(std::string_view email) {
  std::string out = "{\"email\":";
  // The address comes from the service's JSON, so it is UTF-8.
  (void)jsonout::append_string(out, email);
  out += "}";
  return out;
}

bool write_account_file(const std::filesystem::path& path, const std::optional<std::string>& owner) {
  if (!owner) return true;
  if (platform::replace_file(path, write_account_record_json(*owner))) return true;
  // A record that cannot be replaced must not go on naming an earlier owner, whose account would
  // take this one's items after a restart.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return false;
}

}  // namespace mavrel::uploader
