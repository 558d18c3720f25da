#pragma once
// Per-user protection of small secrets (the session cookie): the secret is sealed with AES-256-GCM
// under a random 256-bit key that belongs to the operating-system user. The key lives in
// "Mavrel/protection.key" under the user's data folder ($XDG_DATA_HOME, else ~/.local/share),
// readable by the user alone, and is made on first use. A key file that cannot be used (not a
// regular file of 32 bytes, someone else's, or open to other users) is replaced by a new one, once;
// when that costs a stored session, the user is told on standard error why they must sign in again.
//
// The protected form is text: "v1:" followed by the standard base64 of nonce (12 bytes),
// ciphertext and tag (16 bytes). Anything else, or a value sealed under another key, does not
// unprotect.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mavrel::platform {

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share
// (the home folder from the password database when HOME is unset). Nothing when neither is known.
std::optional<std::filesystem::path> user_data_dir();

// The protected text of the secret, or nothing when the key cannot be read or made.
std::optional<std::string> protect(std::string_view secret);

// The secret sealed in a protected text, or nothing when the text is not one of ours, was sealed
// under another key, has been altered, or the key is missing. Never makes a missing key (it does
// replace an unusable one).
std::optional<std::string> unprotect(std::string_view text);

}  // namespace mavrel::platform
