// The Uploader's side of the account that the queue and the destination belong to (account.h):
// the stop of what is going up at a sign-out, an expired session or a sign-in, and the change of
// owner when another account signs in, which keeps the previous account's queue aside.
#include "uploader/uploader.h"

#include "rt/sync.h"

#include <system_error>
#include <utility>
#include <vector>

namespace mavrel::uploader {
namespace {

// Tells the user through the engine (UploaderConfig::tell, else standard error).
std::function<void(const std::string&)> teller(const std::shared_ptr<EngineState>& state) {
  return [state](const std::string& line) { state->tell(line); };
}

}  // namespace

UploadGate Uploader::gate() const { return state_->gate(); }

rt::Task<bool> Uploader::account_written() { return account_writes_.ask_and_wait(); }

rt::Task<void> Uploader::halt() {
  const bool changed = state_->locked([](Synced& s) {
    // An expiry stays known until someone signs in.
    if (s.account.gate == UploadGate::Open) s.account.gate = UploadGate::SignedOut;
    for (const Item& it : s.queue.items())
      if (meaning(it.status).active) s.account.stopped.insert(it.id);
    const bool paused = s.queue.pause_queued() > 0;
    s.run.connection_lost = false;  // paused now for the account's sake
    // Each running item's PUTs stop at once; its task leaves it paused, its upload kept.
    for (auto& [id, token] : s.run.cancel_tokens) token.cancel();
    return paused;
  });
  co_await workers_ended();
  if (changed) co_await state_->save_queue_durably();
}

rt::Task<UploadGate> Uploader::stop_uploads() {
  const rt::Permit one_at_a_time = co_await account_changes_->lock();
  const UploadGate before = gate();
  co_await halt();
  co_return before;
}

rt::Task<void> Uploader::sign_in_failed(UploadGate before) {
  const rt::Permit one_at_a_time = co_await account_changes_->lock();
  const bool waiting = state_->locked([&](Synced& s) {
    // Uploads were open before this sign-in's stop and nothing has opened or closed them since.
    if (before != UploadGate::Open || s.account.gate != UploadGate::SignedOut) return false;
    s.account.gate = UploadGate::Open;
    s.queue.resume_paused_if([&](const Item& it) { return s.account.stopped.contains(it.id); });
    s.account.stopped.clear();
    return s.queue.summary().active > 0;
  });
  if (waiting) ensure_worker();
}

rt::Task<bool> Uploader::take_back_kept(const std::string& email) {
  const auto path = kept_queue_path(state_->config_dir(), email);
  auto read = [state = state_, path, email] { return read_kept_file(path, email, true, teller(state)); };
  auto kept = co_await rt::run_blocking(state_->config().blocking_executor, std::move(read));
  if (!kept) co_return false;
  const bool dest_back = state_->locked([&](Synced& s) {
    // What a change cut short kept aside and the queue still holds is there once.
    for (auto& it : kept->items)
      if (!s.queue.find(it.id)) s.queue.push_back(std::move(it));
    // Such a change leaves the destination cleared, or the account's own: its own comes back.
    if (!s.dest_dir.empty() || kept->dest_dir.empty()) return false;
    s.dest_dir = kept->dest_dir;
    return true;
  });
  if (dest_back) (void)co_await settings_written();
  // The file goes only once the queue that holds its items is on disk.
  if (co_await state_->save_queue_durably()) {
    auto remove = [path] {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    };
    co_await rt::run_blocking(state_->config().blocking_executor, std::move(remove));
  }
  co_return true;
}

rt::Task<bool> Uploader::account_signed_in(std::string email) {
  const rt::Permit one_at_a_time = co_await account_changes_->lock();
  bool same;
  bool recorded;
  state_->locked([&](const Synced& s) {
    // An installation where nobody has signed in yet is the first account's.
    same = !s.account.owner || *s.account.owner == email;
    recorded = same && s.account.owner && s.account.recorded;
  });
  if (same) {
    if (!recorded) {
      state_->locked([&](Synced& s) { s.account.owner = email; });
      const bool written = co_await account_written();
      state_->locked([&](Synced& s) { s.account.recorded = written; });
    }
    // What a change of accounts kept aside for this account and a crash left there comes back.
    (void)co_await take_back_kept(email);
    const bool waiting = state_->locked([](Synced& s) {
      s.account.gate = UploadGate::Open;
      // What the sign-out (or the expired session) stopped goes on; what was paused otherwise
      // (by a restart, say) waits for the user.
      s.queue.resume_paused_if([&](const Item& it) { return s.account.stopped.contains(it.id); });
      s.account.stopped.clear();
      return s.queue.summary().active > 0;
    });
    if (waiting) ensure_worker();
    co_return true;
  }

  // Another account. What the previous one had going up stops first (nothing of it may reach the
  // service under the new session), then its unfinished items and its destination are kept aside
  // on disk, and only then do they leave the queue. Its multipart uploads stay open at the store
  // for it to resume: their ids are never sent under another account's session.
  //
  // The files are changed so that a process ended at any point leaves each account's queue and
  // destination to that account alone: the queue file and the destination never name another
  // account's than the recorded owner's. They are emptied (what they held is kept aside) before
  // the record names the new owner; only then do they take what was kept aside for it. Whichever
  // account signs in after a change cut short takes back what was kept aside for it.
  co_await halt();
  KeptQueue previous;
  state_->locked([&](const Synced& s) {
    previous.email = *s.account.owner;
    previous.dest_dir = s.dest_dir;
    for (const Item& it : s.queue.items()) {
      if (!is_unfinished(it.status)) continue;
      previous.items.push_back(it);
      // Stopped by this change: it goes on when its account is back.
      if (it.status == ItemStatus::Paused && s.account.stopped.contains(it.id))
        become(previous.items.back(), ItemStatus::Queued, Change::Resume);
    }
  });
  const std::string previous_owner = previous.email;
  const auto previous_path = kept_queue_path(state_->config_dir(), previous.email);
  auto keep = [state = state_, previous_path, previous = std::move(previous)]() mutable {
    return write_kept_file(previous_path, std::move(previous), teller(state));
  };
  if (!co_await rt::run_blocking(state_->config().blocking_executor, std::move(keep))) {
    // The queue stays as it is, stopped: nothing of it may go up under this session, and nothing
    // of it is lost.
    co_return false;
  }

  std::vector<Item> was_items;
  std::string was_dest;
  state_->locked([&](Synced& s) {
    was_items = s.queue.items();
    was_dest = std::move(s.dest_dir);
    s.queue.assign({});
    s.dest_dir.clear();
  });
  // The queue file and the destination are emptied (what they held is kept aside now) before the
  // record names the new owner, each on disk before the next is written.
  bool recorded_new = co_await state_->save_queue_durably();
  if (recorded_new) recorded_new = co_await settings_written();
  if (recorded_new) {
    state_->locked([&](Synced& s) { s.account.owner = email; });
    recorded_new = co_await account_written();
  }
  if (!recorded_new) {
    // The previous account's queue and destination come back as they were, and nothing else
    // changes. What was written of the change is safe meanwhile: emptied files, and the queue
    // kept aside, which that account takes back.
    state_->locked([&](Synced& s) {
      s.queue.assign(std::move(was_items));
      s.dest_dir = std::move(was_dest);
      s.account.owner = previous_owner;
      s.account.recorded = false;
    });
    save_queue();
    dest_writes_.ask();
    account_writes_.ask();
    co_return false;
  }

  const auto own_path = kept_queue_path(state_->config_dir(), email);
  auto read = [state = state_, own_path, email] { return read_kept_file(own_path, email, true, teller(state)); };
  auto own = co_await rt::run_blocking(state_->config().blocking_executor, std::move(read));
  state_->locked([&](Synced& s) {
    s.queue.assign(own ? std::move(own->items) : std::vector<Item>{});
    s.dest_dir = own ? own->dest_dir : "";  // else the new account's start
    s.account.recorded = true;
    s.account.stopped.clear();
    ++s.account.epoch;
  });
  const bool saved = co_await state_->save_queue_durably();
  (void)co_await settings_written();
  if (own && saved) {
    // Its items are in the queue file now.
    auto remove = [own_path] {
      std::error_code ec;
      std::filesystem::remove(own_path, ec);
    };
    co_await rt::run_blocking(state_->config().blocking_executor, std::move(remove));
  }
  const bool waiting = state_->locked([&](Synced& s) {
    s.account.gate = UploadGate::Open;
    return s.queue.summary().active > 0;
  });
  if (waiting) ensure_worker();
  co_return true;
}

}  // namespace mavrel::uploader
