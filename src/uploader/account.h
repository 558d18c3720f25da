#pragma once
// Whose the queue and the destination are: the account that signed in last, kept across restarts
// in pc-account.json in the configuration folder, and whether uploads may start at all.
//
// Footage goes only to the account that queued it. A sign-out, an expired session or a sign-in
// first stops what is going up (running and queued items become paused, multipart uploads kept
// for resuming); when the same account signs in again it finds its queue and its destination as it
// left them, and when another account signs in the previous account's items leave the queue and
// the destination goes back to the new account's start, before anything can be uploaded under it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mavrel::uploader {

// Whether uploads may start.
enum class UploadGate {
  Open,            // someone is signed in (and at start-up, until someone signs out)
  SignedOut,       // signed out, or a sign-in is under way: nothing starts until a sign-in ends
  SessionExpired,  // the service said the session ran out: nothing starts until someone signs in
};

// The account part of the Uploader's state, behind its mutex.
struct AccountState {
  // The e-mail address (as the service gives it) of the account that the queue and the
  // destination belong to; nothing on an installation where nobody has signed in yet.
  std::optional<std::string> owner;
  bool recorded = false;  // pc-account.json names `owner`
  UploadGate gate = UploadGate::Open;
  // Counts the changes of owner: what add_paths found for an earlier owner is not queued.
  std::uint64_t epoch = 0;
};

// The e-mail address that pc-account.json names; nothing when the file is missing, is not a
// regular file or does not read as the record {"email": text}.
std::optional<std::string> read_account_record(const std::filesystem::path& path);
// The file's text: {"email":"..."}.
std::string write_account_record_json(std::string_view email);

}  // namespace mavrel::uploader
