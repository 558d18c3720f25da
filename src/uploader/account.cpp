// The account that the queue and the destination belong to: the record in pc-account.json, the
// stop of what is going up at a sign-out, an expired session or a sign-in, and the change of
// owner when another account signs in, which keeps the previous account's queue aside.
#include "uploader/account.h"

#include "json/record.h"
#include "platform/files.h"
#include "uploader/json_out.h"
#include "uploader/md5.h"
#include "uploader/uploader.h"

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

// What is kept aside for the account, from the pool for blocking work. A file that does not read
// as this account's kept queue is moved out of the way (".bad", then ".bad-2"... appended), never
// deleted nor put over an earlier one, and
// reads as nothing kept. With `present_only`, items whose files are gone are dropped and the
// others come back as a restart brings back the queue file's.
std::optional<KeptQueue> read_kept_file(const std::filesystem::path& path, std::string_view email,
                                        bool present_only) {
  const auto text = platform::read_regular_file(path, kKeptFileCap);
  if (!text) return std::nullopt;
  auto kept = read_kept_queue(*text);
  if (!kept || kept->email != email) {
    (void)platform::set_aside(path, ".bad");  // never over an earlier one
    return std::nullopt;
  }
  if (!present_only) return kept;
  std::vector<Item> items;
  for (auto& it : kept->items)
    if (restore_stored_item(it, true)) items.push_back(std::move(it));
  kept->items = std::move(items);
  return kept;
}

// Keeps the account's queue aside, together with what an earlier change that was cut short kept
// for it; true once it is on disk.
bool write_kept_file(const std::filesystem::path& path, KeptQueue kept) {
  if (auto earlier = read_kept_file(path, kept.email, false)) {
    std::unordered_set<std::string> ids;
    for (const auto& it : kept.items) ids.insert(it.id);
    std::vector<Item> merged;
    for (auto& it : earlier->items)
      if (!ids.contains(it.id)) merged.push_back(std::move(it));
    for (auto& it : kept.items) merged.push_back(std::move(it));
    kept.items = std::move(merged);
  }
  return platform::replace_file(path, write_kept_queue(kept));
}

}  // namespace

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

UploadGate Uploader::gate() const {
  std::lock_guard g(mutex_);
  return account_.gate;
}

std::optional<std::string> Uploader::owner() const {
  std::lock_guard g(mutex_);
  return account_.owner;
}

bool Uploader::write_account_file() {
  std::optional<std::string> owner;
  {
    std::lock_guard g(mutex_);
    owner = account_.owner;
  }
  if (!owner) return true;
  if (platform::replace_file(account_path_, write_account_record_json(*owner))) return true;
  // A record that cannot be replaced must not go on naming an earlier owner, whose account would
  // take this one's items after a restart.
  std::error_code ec;
  std::filesystem::remove(account_path_, ec);
  return false;
}

rt::Task<bool> Uploader::account_written() {
  auto [tx, rx] = rt::Channel<bool>::make();
  ask_write(account_writes_, &Uploader::write_account_file, std::move(tx));
  co_return (co_await rx.receive()).value_or(false);
}

rt::Task<void> Uploader::halt() {
  bool changed = false;
  {
    std::lock_guard g(mutex_);
    // An expiry stays known until someone signs in.
    if (account_.gate == UploadGate::Open) account_.gate = UploadGate::SignedOut;
    for (const Item& it : queue_.items())
      if (it.status == ItemStatus::Queued || it.status == ItemStatus::Running) account_.stopped.insert(it.id);
    changed = queue_.pause_queued() > 0;
    run_.connection_lost = false;  // paused now for the account's sake
    // Each running item's PUTs stop at once; its task leaves it paused, its upload kept.
    for (auto& [id, token] : run_.cancel_tokens) token.cancel();
  }
  co_await workers_ended();
  if (changed) co_await save_queue_durably();
}

rt::Task<UploadGate> Uploader::stop_uploads() {
  const rt::Permit one_at_a_time = co_await account_changes_.lock();
  const UploadGate before = gate();
  co_await halt();
  co_return before;
}

rt::Task<void> Uploader::sign_in_failed(UploadGate before) {
  const rt::Permit one_at_a_time = co_await account_changes_.lock();
  bool waiting = false;
  {
    std::lock_guard g(mutex_);
    // Uploads were open before this sign-in's stop and nothing has opened or closed them since.
    if (before == UploadGate::Open && account_.gate == UploadGate::SignedOut) {
      account_.gate = UploadGate::Open;
      queue_.resume_paused_if([&](const Item& it) { return account_.stopped.contains(it.id); });
      account_.stopped.clear();
      waiting = queue_.summary().active > 0;
    }
  }
  if (waiting) ensure_worker();
}

void Uploader::session_ran_out(std::string_view id) {
  {
    std::lock_guard g(mutex_);
    session_ran_out_locked(id);
  }
  save_queue();
}

void Uploader::session_ran_out_locked(std::string_view id) {
  if (account_.gate == UploadGate::Open) account_.gate = UploadGate::SessionExpired;
  run_.connection_lost = false;  // paused now for the session's sake
  for (const Item& it : queue_.items())
    if (it.status == ItemStatus::Queued || it.status == ItemStatus::Running) account_.stopped.insert(it.id);
  queue_.edit(id, [](Item& it) {
    if (it.status == ItemStatus::Running) it.status = ItemStatus::Paused;
  });
  queue_.pause_queued();
  for (auto& [other, token] : run_.cancel_tokens) token.cancel();
}

rt::Task<bool> Uploader::take_back_kept(const std::string& email) {
  const auto path = kept_queue_path(config_dir_, email);
  auto read = [path, email] { return read_kept_file(path, email, true); };
  auto kept = co_await rt::run_blocking(config_.blocking_executor, std::move(read));
  if (!kept) co_return false;
  {
    std::lock_guard g(mutex_);
    for (auto& it : kept->items)
      if (!queue_.find(it.id)) queue_.push_back(std::move(it));
  }
  // The file goes only once the queue that holds its items is on disk.
  if (co_await save_queue_durably()) {
    auto remove = [path] {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    };
    co_await rt::run_blocking(config_.blocking_executor, std::move(remove));
  }
  co_return true;
}

rt::Task<bool> Uploader::account_signed_in(std::string email) {
  const rt::Permit one_at_a_time = co_await account_changes_.lock();
  bool same;
  bool recorded;
  {
    std::lock_guard g(mutex_);
    // An installation where nobody has signed in yet is the first account's.
    same = !account_.owner || *account_.owner == email;
    recorded = same && account_.owner && account_.recorded;
  }
  if (same) {
    if (!recorded) {
      {
        std::lock_guard g(mutex_);
        account_.owner = email;
      }
      const bool written = co_await account_written();
      std::lock_guard g(mutex_);
      account_.recorded = written;
    }
    // What a change of accounts kept aside for this account and a crash left there comes back.
    (void)co_await take_back_kept(email);
    bool waiting;
    {
      std::lock_guard g(mutex_);
      account_.gate = UploadGate::Open;
      // What the sign-out (or the expired session) stopped goes on; what was paused otherwise
      // (by a restart, say) waits for the user.
      queue_.resume_paused_if([&](const Item& it) { return account_.stopped.contains(it.id); });
      account_.stopped.clear();
      waiting = queue_.summary().active > 0;
    }
    if (waiting) ensure_worker();
    co_return true;
  }

  // Another account. What the previous one had going up stops first (nothing of it may reach the
  // service under the new session), then its unfinished items and its destination are kept aside
  // on disk, and only then do they leave the queue. Its multipart uploads stay open at the store
  // for it to resume: their ids are never sent under another account's session.
  co_await halt();
  KeptQueue previous;
  {
    std::lock_guard g(mutex_);
    previous.email = *account_.owner;
    previous.dest_dir = dest_dir_;
    for (const Item& it : queue_.items()) {
      if (!is_unfinished(it.status)) continue;
      previous.items.push_back(it);
      // Stopped by this change: it goes on when its account is back.
      if (it.status == ItemStatus::Paused && account_.stopped.contains(it.id)) previous.items.back().status = ItemStatus::Queued;
    }
  }
  const auto previous_path = kept_queue_path(config_dir_, previous.email);
  auto keep = [previous_path, previous = std::move(previous)]() mutable {
    return write_kept_file(previous_path, std::move(previous));
  };
  if (!co_await rt::run_blocking(config_.blocking_executor, std::move(keep))) {
    // The queue stays as it is, stopped: nothing of it may go up under this session, and nothing
    // of it is lost.
    co_return false;
  }

  const auto own_path = kept_queue_path(config_dir_, email);
  auto read = [own_path, email] { return read_kept_file(own_path, email, true); };
  auto own = co_await rt::run_blocking(config_.blocking_executor, std::move(read));
  {
    std::lock_guard g(mutex_);
    queue_.assign(own ? std::move(own->items) : std::vector<Item>{});
    dest_dir_ = own ? own->dest_dir : "";  // else the new account's start
    account_.owner = email;
    account_.recorded = false;
    account_.stopped.clear();
    ++account_.epoch;
  }
  const bool saved = co_await save_queue_durably();
  (void)co_await settings_written();
  const bool written = co_await account_written();
  if (own && saved) {
    // Its items are in the queue file now.
    auto remove = [own_path] {
      std::error_code ec;
      std::filesystem::remove(own_path, ec);
    };
    co_await rt::run_blocking(config_.blocking_executor, std::move(remove));
  }
  bool waiting;
  {
    std::lock_guard g(mutex_);
    account_.recorded = written;
    account_.gate = UploadGate::Open;
    waiting = queue_.summary().active > 0;
  }
  if (waiting) ensure_worker();
  co_return true;
}

}  // namespace mavrel::uploader
