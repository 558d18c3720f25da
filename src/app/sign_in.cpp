#include "app/sign_in.h"

#include "api/api_client.h"
#include "api/text.h"
#include "uploader/settings.h"
#include "uploader/uploader.h"

#include <optional>
#include <utility>

// Every task below is built before it is awaited, as a named variable: g++ 12 destroys a
// temporary of a co_await expression (a by-value argument of the awaited call among them) twice.

namespace mavrel::app {
namespace {

// The service knows the user: the bucket goes to the engine, and the engine takes the account
// (the same one keeps its queue and what the stop paused goes on; another one's queue is kept
// aside on disk before anything of the new one's starts).
rt::Task<SignInOutcome> take_account(SignInParts p, api::User user) {
  p.uploader->set_bucket(user.bucket);
  auto taken = p.uploader->account_signed_in(user.email);
  if (!co_await std::move(taken)) co_return QueueNotKeptAside{};
  co_return SignedIn{std::move(user)};
}

// A sign-in that the service refused: when the session is still the one there was before it (a
// wrong password, say), the queue goes on as it was before the stop.
rt::Task<SignInOutcome> refused_sign_in(SignInParts p, std::optional<std::string> session,
                                        uploader::UploadGate before, Refused refused) {
  if (p.api->cookie() == session) {
    auto go_on = p.uploader->sign_in_failed(before);
    co_await std::move(go_on);
  }
  co_return std::move(refused);
}

}  // namespace

rt::Task<SignInOutcome> sign_in(SignInParts p, SignInRules rules, std::string email, std::string password) {
  if (rules.trim_email) email = api::trim_white_space(email);
  // Whatever still goes up stops before the session changes: nothing queued under one account may
  // reach the service under another's. (In the command-line mode nothing runs yet: the worker
  // starts once the paths are queued, after the sign-in.)
  auto stop = p.uploader->stop_uploads();
  const auto before = co_await std::move(stop);
  auto session = p.api->cookie();
  auto login = p.api->login(std::move(email), std::move(password));
  auto user = co_await std::move(login);
  std::optional<Refused> refused;
  if (!user) {
    refused = Refused{Refused::At::SignIn, std::move(user).error()};
  } else if (rules.check_session_after_sign_in) {
    auto me = p.api->me();
    user = co_await std::move(me);
    if (!user) refused = Refused{Refused::At::SessionCheck, std::move(user).error()};
  }
  if (refused) {
    auto said = refused_sign_in(p, std::move(session), before, std::move(*refused));
    co_return co_await std::move(said);
  }
  // The queue and the destination are this account's (another's kept aside) before the settings
  // name it: an installation without an account record takes their e-mail address as the owner.
  auto take = take_account(p, std::move(user).value());
  auto outcome = co_await std::move(take);
  if (const auto* in = std::get_if<SignedIn>(&outcome); in && rules.keep_email_in_settings)
    uploader::update_settings_email(p.uploader->settings_path(), in->user.email);  // as the service returned it
  co_return outcome;
}

rt::Task<SignInOutcome> resume_session(SignInParts p, SignInRules rules) {
  if (!rules.ask_without_stored_session && !p.api->has_session()) co_return NoSession{};
  // The session does not change: nothing needs to stop first (another account's uploads are
  // stopped by the engine as it takes the account).
  auto me = p.api->me();
  auto user = co_await std::move(me);
  if (!user) co_return Refused{Refused::At::SessionCheck, std::move(user).error()};
  auto take = take_account(p, std::move(user).value());
  co_return co_await std::move(take);
}

rt::Task<void> sign_out(SignInParts p) {
  // What is going up stops (paused, multipart uploads kept) and its last requests go under the
  // account's own session before the session ends; nothing more is sent until someone signs in.
  auto stop = p.uploader->stop_uploads();
  (void)co_await std::move(stop);
  auto logout = p.api->logout();
  co_await std::move(logout);
}

}  // namespace mavrel::app
