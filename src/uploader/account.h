#pragma once
// Whose the queue and the destination are: the account that signed in last, kept across restarts
// in pc-account.json in the configuration folder, and whether uploads may start at all.
//
// Footage goes only to the account that queued it. A sign-out, an expired session or a sign-in
// first stops what is going up (running and queued items become paused, multipart uploads kept
// for resuming); when the same account signs in again it finds its queue and its destination as it
// left them, and what the stop paused goes on. When another account signs in, the previous
// account's unfinished items and destination are kept aside in a file of their own (nothing of
// them is sent or aborted under the new session) and the new account gets back what was kept
// aside for it, or else starts at its root with an empty queue.
#include "uploader/item.h"
#include "uploader/texts.h"  // KEEP_ASIDE_FAILED_TEXT, what a caller says of a failed account_signed_in

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace mavrel::uploader {

// Whether uploads may start.
enum class UploadGate {
  Open,            // someone is signed in (and at start-up, until someone signs out)
  SignedOut,       // signed out, or a sign-in is under way: nothing starts until a sign-in ends
  SessionExpired,  // the service said the session ran out: nothing starts until someone signs in
};

// The account part of the engine's state, behind its mutex (Synced).
struct AccountState {
  // The e-mail address (as the service gives it) of the account that the queue and the
  // destination belong to; nothing on an installation where nobody has signed in yet.
  std::optional<std::string> owner;
  bool recorded = false;  // pc-account.json names `owner`
  UploadGate gate = UploadGate::Open;
  // Counts the changes of owner: what add_paths found for an earlier owner is not queued.
  std::uint64_t epoch = 0;
  // The items that the stop of a sign-out, a sign-in or an expired session paused (queued or
  // running then): they go on when the same account signs in. Empty while the gate is open.
  std::unordered_set<std::string> stopped;
};

// An account's unfinished items and destination while another account is signed in. Its items
// are paused or in error as they were, except that an item the change of account stopped (queued
// or running then) is queued, so that it goes on when its account is back.
struct KeptQueue {
  std::string email;
  std::string dest_dir;
  std::vector<Item> items;
};

// The file that keeps the account's queue aside, in the configuration folder:
// pc-queue-<MD5 of the address>.json (an address may hold anything a file name cannot).
std::filesystem::path kept_queue_path(const std::filesystem::path& config_dir, std::string_view email);
// Two lines: {"email":...,"dest_dir":...} and the items as the queue file writes them.
std::string write_kept_queue(const KeptQueue& kept);
// Nothing when the text is not such a text.
std::optional<KeptQueue> read_kept_queue(std::string_view text);

// What is kept aside for the account at `path`, from the pool for blocking work. A file that does
// not read as this account's kept queue is moved out of the way (".bad", then ".bad-2"...
// appended), never deleted nor put over an earlier one, and reads as nothing kept; the user is told
// through `tell`. With `present_only`, items whose files are gone are dropped and the others come
// back as a restart brings back the queue file's.
std::optional<KeptQueue> read_kept_file(const std::filesystem::path& path, std::string_view email, bool present_only,
                                        const std::function<void(const std::string&)>& tell);
// Keeps the account's queue aside at `path`, together with what an earlier change that was cut
// short kept for it; true once it is on disk.
bool write_kept_file(const std::filesystem::path& path, KeptQueue kept,
                     const std::function<void(const std::string&)>& tell);

// The e-mail address that pc-account.json names; nothing when the file is missing, is not a
// regular file or does not read as the record {"email": text}.
std::optional<std::string> read_account_record(const std::filesystem::path& path);
// The file's text: {"email":"..."}.
std::string write_account_record_json(std::string_view email);
// Writes the record naming `owner` (nothing to write without one: true). A record that cannot be
// replaced is removed, so that it never goes on naming an earlier owner; false then.
bool write_account_file(const std::filesystem::path& path, const std::optional<std::string>& owner);

}  // namespace mavrel::uploader
