// The account that the queue and the destination belong to: the record in pc-account.json, the
// stop of what is going up at a sign-out, an expired session or a sign-in, and the change of
// owner when another account signs in.
#include "uploader/account.h"

#include "json/record.h"
#include "platform/files.h"
#include "uploader/json_out.h"
#include "uploader/uploader.h"

#include <array>
#include <system_error>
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

}  // namespace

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
    changed = queue_.pause_queued() > 0;
    run_.connection_lost = false;  // paused now for the account's sake
    // Each running item's PUTs stop at once; its task leaves it paused, its upload kept.
    for (auto& [id, token] : run_.cancel_tokens) token.cancel();
  }
  co_await workers_ended();
  if (changed) co_await save_queue_durably();
}

rt::Task<void> Uploader::stop_uploads() {
  const rt::Permit one_at_a_time = co_await account_changes_.lock();
  co_await halt();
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
  queue_.edit(id, [](Item& it) {
    if (it.status == ItemStatus::Running) it.status = ItemStatus::Paused;
  });
  queue_.pause_queued();
  for (auto& [other, token] : run_.cancel_tokens) token.cancel();
}

rt::Task<void> Uploader::account_signed_in(std::string email) {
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
    bool waiting;
    {
      std::lock_guard g(mutex_);
      account_.gate = UploadGate::Open;
      waiting = queue_.summary().active > 0;
    }
    if (waiting) ensure_worker();
    co_return;
  }

  // Another account. What the previous one had going up stops first (nothing of it may reach the
  // service under the new session), then its items and its destination go, and only once that is
  // on disk is the new owner recorded and may anything start.
  co_await halt();
  std::vector<std::pair<std::string, std::string>> open_uploads;
  {
    std::lock_guard g(mutex_);
    for (const Item& it : queue_.items()) {
      if (is_unfinished(it.status) && it.key && it.upload_id) open_uploads.emplace_back(*it.key, *it.upload_id);
    }
    queue_.assign({});
    dest_dir_.clear();
    account_.owner = email;
    account_.recorded = false;
    ++account_.epoch;
  }
  (void)co_await save_queue_durably();
  (void)co_await settings_written();  // the destination: the new account's start
  const bool written = co_await account_written();
  {
    std::lock_guard g(mutex_);
    account_.recorded = written;
    account_.gate = UploadGate::Open;
  }
  // The previous account's unfinished multipart uploads would stay at the store, billed, until a
  // lifecycle rule removed them. Its session is gone; the service may refuse them under this one,
  // which is then as if they had not been sent.
  for (auto& [key, upload_id] : open_uploads) co_await api_->upload_abort(std::move(key), std::move(upload_id));
}

}  // namespace mavrel::uploader
