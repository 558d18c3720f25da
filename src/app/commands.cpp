// The command dispatcher and the 15 commands that the page invokes.
#include "api/api_client.h"
#include "api/records.h"
#include "app/app_state.h"
#include "app/arg_reader.h"
#include "app/sign_in.h"
#include "app/texts.h"
#include "rt/runtime.h"
#include "uploader/settings.h"
#include "uploader/uploader.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mavrel::app {
namespace {

using Answer = Result<std::string, std::string>;

constexpr std::string_view kNull = "null";

// While nobody is signed in to the queue (after a sign-out, or once the service said that the
// session ran out during uploads), the commands that would start uploads answer as the service
// answers an expired session, which sends the page to its sign-in screen; get_state does so after
// an expiry, so that the page's poll learns of it. Nothing is changed then.
std::string signed_out_text() { return api::api_error_text(api::ApiError{api::ApiError::SessionExpired{}}); }

bool uploads_stopped(const AppState& s) { return s.uploader->gate() != uploader::UploadGate::Open; }

// ---- The nine synchronous commands: they run on the caller's thread and answer before the
// dispatcher returns.

Answer get_settings(AppState& s, const ArgReader&) {
  auto& up = *s.uploader;
  auto settings = uploader::read_settings(up.settings_path());
  std::optional<std::string> notice;
  // Read once by the page at its start, so that its first screen says what start-up had to set
  // aside; absent when nothing was.
  if (const auto& aside = up.unreadable_queue())
    notice = texts::queue_unreadable(up.settings_path().parent_path() / "pc-queue.json", *aside);
  return settings_json(s.api->base_url(), settings.email.value_or(""), up.dest_dir(), notice);
}

Answer set_dest(AppState& s, const ArgReader& a) {
  auto dest = a.string("dest");
  if (!dest) return err(std::move(dest).error());
  s.uploader->set_dest(*dest);
  return std::string(kNull);
}

Answer get_state(AppState& s, const ArgReader&) {
  if (s.uploader->gate() == uploader::UploadGate::SessionExpired) return err(signed_out_text());
  KeptState& kept = *s.kept_state;
  bool still = false;
  {
    const auto now = s.uploader->state_stamp();
    std::lock_guard g(kept.m);
    if (kept.stamp == now) {
      if (kept.text) return *kept.text;
      still = true;
    }
  }
  std::string out;
  uploader::Uploader::StateStamp stamp;
  if (!s.uploader->write_state_json(out, &stamp)) return err(std::string(texts::invalid_path_text));
  std::lock_guard g(kept.m);
  if (still && kept.stamp == stamp) {
    kept.text = out;
  } else {
    kept.stamp = std::move(stamp);
    kept.text.reset();
  }
  return out;
}

}  // namespace

void keep_state_answer(AppState& s) {
  if (s.uploader->gate() == uploader::UploadGate::SessionExpired) return;
  std::string out;
  uploader::Uploader::StateStamp stamp;
  if (!s.uploader->write_state_json(out, &stamp)) return;
  std::lock_guard g(s.kept_state->m);
  s.kept_state->stamp = std::move(stamp);
  s.kept_state->text = std::move(out);
}

namespace {

Answer report(AppState& s, const ArgReader&) { return json_string(s.uploader->report_text()); }

Answer retry(AppState& s, const ArgReader& a) {
  auto id = a.string("id");
  if (!id) return err(std::move(id).error());
  if (uploads_stopped(s)) return err(signed_out_text());
  s.uploader->retry(*id);
  return std::string(kNull);
}

// `shown`, when given, is what the page's button showed when it was pressed, "cancel" or
// "remove": a press meant to cancel an upload never removes the item that has ended meanwhile
// (verified, it stays in the list and the report), nor does one meant to remove cancel an item
// started again.
Answer cancel(AppState& s, const ArgReader& a) {
  auto id = a.string("id");
  if (!id) return err(std::move(id).error());
  auto shown = a.optional_string("shown");
  if (!shown) return err(std::move(shown).error());
  auto as = uploader::Queue::CancelAs::Either;
  if (*shown == "cancel") {
    as = uploader::Queue::CancelAs::Cancel;
  } else if (*shown == "remove") {
    as = uploader::Queue::CancelAs::Remove;
  } else if (*shown) {
    return err(texts::invalid_argument("cancel", "shown", "\"cancel\" or \"remove\"", "another string"));
  }
  s.uploader->cancel(*id, as);
  return std::string(kNull);
}

Answer cancel_all(AppState& s, const ArgReader&) {
  s.uploader->cancel_all();
  return std::string(kNull);
}

Answer resume_paused(AppState& s, const ArgReader&) {
  if (uploads_stopped(s)) return err(signed_out_text());
  s.uploader->resume_paused();
  return std::string(kNull);
}

Answer clear_finished(AppState& s, const ArgReader&) {
  s.uploader->clear_finished();
  return std::string(kNull);
}

// ---- The six asynchronous commands: tasks of the run time, which answer when they end.

// The answer of a sign-in or a resumed session: the user's JSON, or the text of what went wrong.
// A stored session that is gone (none stored, or the service ended it: the cookie is gone too)
// answers null, and the page shows its sign-in screen; a sign-in's refusal is always said, also a
// session that the service ended right after taking the password.
Answer signed_in_answer(const SignInOutcome& outcome) {
  struct Visit {
    Answer operator()(const SignedIn& in) const { return api::write_user_json(in.user); }
    Answer operator()(const Refused& r) const {
      if (r.at == Refused::At::SessionCheck && std::holds_alternative<api::ApiError::SessionExpired>(r.error.kind))
        return std::string(kNull);
      return err(api::api_error_text(r.error));
    }
    Answer operator()(const NoSession&) const { return std::string(kNull); }
    Answer operator()(const QueueNotKeptAside&) const { return err(std::string(uploader::KEEP_ASIDE_FAILED_TEXT)); }
  };
  return std::visit(Visit{}, outcome);
}

rt::Task<Answer> login(AppState s, ArgReader a) {
  auto email = a.string("email");
  if (!email) co_return err(std::move(email).error());
  auto password = a.string("password");
  if (!password) co_return err(std::move(password).error());
  auto signing_in = sign_in({s.api, s.uploader}, kWindowSignIn, std::move(*email), std::move(*password));
  co_return signed_in_answer(co_await std::move(signing_in));
}

rt::Task<Answer> logout(AppState s, ArgReader) {
  auto signing_out = sign_out({s.api, s.uploader});
  co_await std::move(signing_out);
  co_return std::string(kNull);
}

rt::Task<Answer> ls(AppState s, ArgReader a) {
  auto path = a.string("path");
  if (!path) co_return err(std::move(path).error());
  // The picker shows the sub-folders; the files, read by the record rules all the same, are not
  // kept or sent to the page (a folder of a million files would make an answer of hundreds of MB).
  auto listing = co_await s.api->ls(std::move(*path), [](api::FileEntry&) {});
  if (!listing) co_return err(api::api_error_text(listing.error()));
  co_return api::write_listing_json(*listing, /*with_files=*/false);
}

rt::Task<Answer> mkdir(AppState s, ArgReader a) {
  auto path = a.string("path");
  if (!path) co_return err(std::move(path).error());
  auto folder = a.string("name");
  if (!folder) co_return err(std::move(folder).error());
  auto made = co_await s.api->mkdir(std::move(*path), api::trim_white_space(*folder));
  if (!made) co_return err(api::api_error_text(made.error()));
  co_return std::string(kNull);
}

rt::Task<Answer> add_paths_command(AppState s, std::vector<std::string> paths) {
  constexpr std::string_view job_name = "add_paths_job";
  // A named job: see run_blocking on temporaries inside a co_await expression.
  auto job = [up = s.uploader, p = std::move(paths)]() mutable { return uploader::add_paths_job(std::move(up), std::move(p)); };
  std::string failure;
  try {
    const auto n = co_await rt::run_blocking(s.runtime->blocking_executor(), std::move(job));
    co_return std::to_string(n);
  } catch (const boost::system::system_error& e) {
    failure = e.code() == boost::asio::error::operation_aborted ? texts::job_cancelled(job_name)
                                                                 : texts::job_failed(job_name, e.what());
  } catch (const std::exception& e) {
    failure = texts::job_failed(job_name, e.what());
  } catch (...) {
    failure = texts::job_failed(job_name, "unknown failure");
  }
  co_return err(std::move(failure));
}

rt::Task<Answer> add_paths(AppState s, ArgReader a) {
  auto paths = a.strings("paths");
  if (!paths) co_return err(std::move(paths).error());
  if (uploads_stopped(s)) co_return err(signed_out_text());
  co_return co_await add_paths_command(s, std::move(*paths));
}

rt::Task<Answer> session_check(AppState s, ArgReader) {
  auto resuming = resume_session({s.api, s.uploader}, kWindowSignIn);
  co_return signed_in_answer(co_await std::move(resuming));
}

// ---- The command table: every name the page may call, how it runs, and what runs.

using SyncCommand = Answer (*)(AppState&, const ArgReader&);
using AsyncCommand = rt::Task<Answer> (*)(AppState, ArgReader);

struct Command {
  std::string_view name;
  std::variant<SyncCommand, AsyncCommand> run;
};

const Command kCommands[] = {
    {"get_settings", &get_settings},   {"set_dest", &set_dest},
    {"get_state", &get_state},         {"report", &report},
    {"retry", &retry},                 {"cancel", &cancel},
    {"cancel_all", &cancel_all},       {"resume_paused", &resume_paused},
    {"clear_finished", &clear_finished},
    {"login", &login},                 {"logout", &logout},
    {"ls", &ls},                       {"mkdir", &mkdir},
    {"add_paths", &add_paths},         {"session_check", &session_check},
};

// Exact, whole and case-sensitive.
const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// The task of one asynchronous call: it answers exactly once, whatever happens inside.
rt::Task<void> async_call(AppState s, const Command& command, ArgReader args, Responder respond) {
  std::optional<Answer> answer;
  try {
    auto task = std::get<AsyncCommand>(command.run)(s, std::move(args));
    answer.emplace(co_await std::move(task));
  } catch (const std::exception& e) {
    answer.emplace(err(texts::command_failed(command.name, e.what())));
  } catch (...) {
    answer.emplace(err(texts::command_failed(command.name, "unknown failure")));
  }
  respond(std::move(*answer));
}

}  // namespace

void dispatch_command(AppState& state, const std::string& name, const nlohmann::json& args, Responder respond) {
  const Command* command = find_command(name);
  if (command == nullptr) {
    respond(err(texts::unknown_command(name)));
    return;
  }
  if (const auto* run = std::get_if<SyncCommand>(&command->run)) {
    std::optional<Answer> answer;
    try {
      answer.emplace((*run)(state, ArgReader(command->name, args)));
    } catch (const std::exception& e) {
      answer.emplace(err(texts::command_failed(name, e.what())));
    }
    respond(std::move(*answer));
    return;
  }
  if (state.runtime == nullptr) {
    respond(err(texts::command_failed(name, texts::no_run_time)));
    return;
  }
  state.runtime->spawn(async_call(state, *command, ArgReader(command->name, args), std::move(respond)));
}

}  // namespace mavrel::app
