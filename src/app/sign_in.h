#pragma once
// Signing in, resuming the stored session and signing out: the one flow of both modes. The page's
// commands (login, session_check, logout) and the command-line mode call it and turn its outcome
// into their own answers, texts and exit codes. Where the two modes sign in differently, the
// rules below say how and why; nothing else of the flow depends on the mode.
//
// Each step of the flow, in order:
// - sign in: [the window: the address is trimmed], the uploads stop (nothing queued under one
//   account may reach the service under another's session; on the command line nothing runs yet,
//   and nothing is paused), the service takes the address and the password, [the command line: the
//   session is checked], the user's bucket goes to the engine, the engine takes the account (the
//   same one finds its queue; another one's queue is kept aside first), [the window: the address
//   is kept in the settings]. A refusal that leaves the session as it was lets the uploads go on.
// - resume: [the window: without a stored session nothing is asked], the session is checked, the
//   bucket and the account as above.
// - sign out: the uploads stop (their last requests go under the account's own session), then
//   the session ends at the service and here. Only the window signs out.
#include "api/api_error.h"
#include "api/records.h"
#include "rt/runtime.h"

#include <memory>
#include <string>
#include <variant>

namespace mavrel::api {
class ApiClient;
}
namespace mavrel::uploader {
class Uploader;
}

namespace mavrel::app {

struct SignInRules {
  // The page trims the address of white space at both ends: a blank typed or pasted with it into
  // the field is no part of it. The command line passes it exactly as the shell gave it: a script
  // that quotes blanks into the address means them (and the service then refuses it).
  bool trim_email;
  // The command-line mode checks the session (api/me) after its sign-in too, as it does for a
  // stored session: every run goes through the same check before anything is queued, and takes
  // the bucket from it. The page takes the user that the sign-in answered.
  bool check_session_after_sign_in;
  // The window keeps the address, as the service returned it, in pc-settings.json: the page's
  // sign-in form starts with it (get_settings). A command-line run leaves the settings as they
  // are: the window's form is not changed by a script that signed in for one run.
  bool keep_email_in_settings;
  // Without a stored session the window asks the service nothing: nobody is signed in, and the
  // page shows its sign-in screen. The command-line mode asks all the same, without a cookie, and
  // says the service's refusal ("Sesión caducada. Vuelve a entrar."), as for a session that ran out.
  bool ask_without_stored_session;
};

inline constexpr SignInRules kWindowSignIn{
    .trim_email = true,
    .check_session_after_sign_in = false,
    .keep_email_in_settings = true,
    .ask_without_stored_session = false,
};
inline constexpr SignInRules kCommandLineSignIn{
    .trim_email = false,
    .check_session_after_sign_in = true,
    .keep_email_in_settings = false,
    .ask_without_stored_session = true,
};

// Signed in (or the stored session is valid): the engine's queue and destination are the user's,
// and uploads may start.
struct SignedIn {
  api::User user;
};
// The service refused: at the sign-in itself (a wrong password, too many attempts, no
// connection...), or at the session check (a session that ran out, no connection...). When the
// session is still the one there was before a sign-in, what it stopped goes on as before.
struct Refused {
  enum class At { SignIn, SessionCheck };
  At at;
  api::ApiError error;
};
// No session is stored, and nothing was asked (the window's resume only).
struct NoSession {};
// The service took the user, but the previous account's queue could not be kept aside
// (uploader::KEEP_ASIDE_FAILED_TEXT): the queue and the destination are as they were, and no
// upload starts.
struct QueueNotKeptAside {};

using SignInOutcome = std::variant<SignedIn, Refused, NoSession, QueueNotKeptAside>;

// The one client and the one engine of the process; copied into each operation's task.
struct SignInParts {
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<uploader::Uploader> uploader;
};

// With an e-mail address and a password.
rt::Task<SignInOutcome> sign_in(SignInParts parts, SignInRules rules, std::string email, std::string password);
// The stored session, if it is still valid.
rt::Task<SignInOutcome> resume_session(SignInParts parts, SignInRules rules);
// Never fails: a refused or unanswered sign-out at the service still ends the session here.
rt::Task<void> sign_out(SignInParts parts);

}  // namespace mavrel::app
