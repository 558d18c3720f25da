// The sign-in flow of both modes, driven directly against the fake service on loopback with real
// files in a temporary configuration folder: for each way of signing in, in the window and on the
// command line side by side, what it comes to, what it asked of the service, what it kept in the
// settings, and whether uploads may start afterwards.
#include "api/api_client.h"
#include "app/sign_in.h"
#include "app/wiring.h"
#include "rt/runtime.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/text_checks.h"
#include "uploader/account.h"
#include "uploader/settings.h"
#include "uploader/uploader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using mavrel::app::SignInOutcome;
using mavrel::app::SignInRules;
using mavrel::testing::TempDir;
using mavrel::testing::read_file;
using mavrel::testing::write_file;
using mavrel::uploader::UploadGate;
using json = mavrel::testing::Json;
namespace fs = std::filesystem;

// Two accounts under different companies; the fixture registers both, and the last rows sign in as
// kBea over a queue recorded as kAna's.
constexpr const char* kAna = "ana@acme.example";
constexpr const char* kBea = "bea@bravo.example";

// Builds a fake account whose user name is its email and whose company has both fields set to the
// slug; for example account(kBea, "clave", "bravo") gives a company of {"bravo", "bravo"}.
mavrel::testing::FakeAccount account(const char* email, const char* password, const char* slug) {
  mavrel::testing::FakeAccount a;
  a.email = email;
  a.password = password;
  a.user.email = email;
  a.user.name = email;
  a.user.company = mavrel::api::Company{slug, slug};
  return a;
}

// Turns each outcome into the text the table compares against. A Refused gets a prefix naming
// where it stopped, followed by api_error_text of its error. std::visit needs an overload for
// every alternative, so a new outcome type will not compile until it is described here.
std::string describe(const SignInOutcome& outcome) {
  struct Visit {
    std::string operator()(const mavrel::app::SignedIn& in) const { return "signed in as " + in.user.email; }
    std::string operator()(const mavrel::app::Refused& r) const {
      return std::string(r.at == mavrel::app::Refused::At::SignIn ? "refused at the sign-in: "
                                                                   : "refused at the session check: ") +
             mavrel::api::api_error_text(r.error);
    }
    std::string operator()(const mavrel::app::NoSession&) const { return "no session"; }
    std::string operator()(const mavrel::app::QueueNotKeptAside&) const { return "queue not kept aside"; }
  };
  return std::visit(Visit{}, outcome);
}

// Names the gate so that a failing comparison prints words rather than numbers; the trailing "?"
// covers a value outside the three enumerators.
const char* gate_name(UploadGate gate) {
  switch (gate) {
    case UploadGate::Open:
      return "open";
    case UploadGate::SignedOut:
      return "signed out";
    case UploadGate::SessionExpired:
      return "session expired";
  }
  return "?";
}

// One fixture serves every row of the table. The service and the runtime are shared, so the
// service's request log grows from row to row, while each row's files go to its own folder under
// tmp.
class SignInFlow : public ::testing::Test {
 protected:
  // Both accounts exist before any row runs; open_session and the sign-ins in the table depend on
  // them.
  SignInFlow() {
    service.add_account(account(kAna, "secreto", "acme"));
    service.add_account(account(kBea, "clave", "bravo"));
  }

  // What ana's earlier run left: one paused item to Rodaje/, recorded as hers; and, in the place of
  // the file that would keep her queue aside, a folder, so that it cannot be kept aside.
  void write_anas_queue_that_cannot_be_kept_aside(const fs::path& config) {
    // The clip is written under tmp, outside the row's configuration folder, and is rewritten for
    // each queue row; its 4 bytes match the item's "size" of 4.
    const fs::path clip = tmp / "card" / "clip.mov";
    write_file(clip, "clip");
    json it{{"id", "i1"},       {"path", clip.string()}, {"name", "clip.mov"}, {"size", 4},
            {"mtime", 0.0},     {"dest_dir", "Rodaje/"}, {"status", "paused"}, {"loaded", 0},
            {"error", nullptr}, {"verified", false},     {"key", nullptr},     {"upload_id", nullptr},
            {"part_size", 0},   {"etags", json::object()}};
    // The queue file is a one-element array holding the paused item, so the row later expects
    // exactly 1 item back.
    write_file(config / "pc-queue.json", json::array({it}).dump());
    // The stored settings have no email, and their dest_dir matches the item's, so a row can tell
    // whether the destination was left alone.
    write_file(config / "pc-settings.json", "{\n  \"server\": null,\n  \"email\": null,\n  \"dest_dir\": \"Rodaje/\"\n}");
    // Records kAna as the owner of the queue; the queue rows check afterwards that this file is
    // byte for byte the same.
    write_file(config / "pc-account.json", R"({"email":"ana@acme.example"})");
    // A directory now sits where the kept-aside queue file for kAna would go.
    fs::create_directories(mavrel::uploader::kept_queue_path(config, kAna));
  }

  // Each row works in its own config-N folder beneath this one.
  TempDir tmp{"mavrel-sign-in"};
  // Shared by all rows; a row counts only the requests made after its backend exists (see seen).
  mavrel::testing::FakeService service;
  // Drives the asynchronous sign-in and resume calls through block_on.
  mavrel::rt::Runtime runtime{2, 2};
};

TEST_F(SignInFlow, EachWayOfSigningInInBothModes) {
  using mavrel::app::kCommandLineSignIn;
  using mavrel::app::kWindowSignIn;
  // What the row's configuration folder and cookie hold before the sign-in.
  // BeasSessionOverAnasQueue is AnasQueue plus an open session for kBea.
  enum class Stored { Nothing, AnasSession, GoneSession, BeasSessionOverAnasQueue, AnasQueue };
  struct Case {
    const char* what;
    // Either kWindowSignIn or kCommandLineSignIn; the rows come in pairs so the two modes can be
    // compared.
    SignInRules rules;
    std::optional<std::pair<const char*, const char*>> sign_in;  // none: resume the stored session
    Stored stored;
    // The text describe() is expected to give for the outcome.
    std::string outcome;
    std::vector<std::string> asked;            // the service's paths, in order
    std::optional<std::string> settings_email;  // pc-settings.json's "email" afterwards
    UploadGate gate;                            // afterwards
  };
  // The refusal both modes expect when the password does not match, and also what the command line
  // gets for the padded address.
  const std::string wrong_password = "refused at the sign-in: Servidor: 401 Email o contraseña incorrectos";
  // The expected outcome when the session check fails; a row expecting this also checks that the
  // session is dropped from memory and from disk.
  const std::string gone = "refused at the session check: Sesión caducada. Vuelve a entrar.";
  const std::pair<const char*, const char*> ana{kAna, "secreto"};
  // A no-break space and a space before the address and a tab after it. The window trims them and
  // signs in as kAna; the command line sends them as given and is refused as if the password were
  // wrong.
  const std::pair<const char*, const char*> padded{"\u00a0 ana@acme.example\t", "secreto"};
  const Case cases[] = {
      {"window: the address is trimmed and kept", kWindowSignIn, padded, Stored::Nothing, "signed in as ana@acme.example",
       {"/api/login", "/api/me"}, kAna, UploadGate::Open},
      {"command line: the address is taken as given", kCommandLineSignIn, padded, Stored::Nothing, wrong_password,
       {"/api/login"}, std::nullopt, UploadGate::Open},
      {"command line: the session is checked again, the settings left alone", kCommandLineSignIn, ana,
       Stored::Nothing, "signed in as ana@acme.example", {"/api/login", "/api/me", "/api/me"}, std::nullopt,
       UploadGate::Open},
      // The stored session stays: what the sign-in's stop paused goes on.
      {"window: a wrong password", kWindowSignIn, std::pair{kAna, "mal"}, Stored::AnasSession, wrong_password,
       {"/api/login"}, std::nullopt, UploadGate::Open},
      {"command line: a wrong password", kCommandLineSignIn, std::pair{kAna, "mal"}, Stored::AnasSession,
       wrong_password, {"/api/login"}, std::nullopt, UploadGate::Open},
      {"window: no stored session, nothing asked", kWindowSignIn, std::nullopt, Stored::Nothing, "no session", {},
       std::nullopt, UploadGate::Open},
      {"command line: no stored session, the service asked without a cookie", kCommandLineSignIn, std::nullopt,
       Stored::Nothing, gone, {"/api/me"}, std::nullopt, UploadGate::Open},
      {"window: a stored session", kWindowSignIn, std::nullopt, Stored::AnasSession, "signed in as ana@acme.example",
       {"/api/me"}, std::nullopt, UploadGate::Open},
      {"command line: a stored session", kCommandLineSignIn, std::nullopt, Stored::AnasSession,
       "signed in as ana@acme.example", {"/api/me"}, std::nullopt, UploadGate::Open},
      {"window: a stored session that the service ended", kWindowSignIn, std::nullopt, Stored::GoneSession, gone,
       {"/api/me"}, std::nullopt, UploadGate::Open},
      {"command line: a stored session that the service ended", kCommandLineSignIn, std::nullopt,
       Stored::GoneSession, gone, {"/api/me"}, std::nullopt, UploadGate::Open},
      // Another account while the previous one's queue cannot be kept aside: nothing changes, and
      // nothing may start.
      {"window: another account signs in", kWindowSignIn, std::pair{kBea, "clave"}, Stored::AnasQueue,
       "queue not kept aside", {"/api/login", "/api/me"}, std::nullopt, UploadGate::SignedOut},
      {"command line: another account signs in", kCommandLineSignIn, std::pair{kBea, "clave"}, Stored::AnasQueue,
       "queue not kept aside", {"/api/login", "/api/me", "/api/me"}, std::nullopt, UploadGate::SignedOut},
      {"window: another account's stored session", kWindowSignIn, std::nullopt, Stored::BeasSessionOverAnasQueue,
       "queue not kept aside", {"/api/me"}, std::nullopt, UploadGate::SignedOut},
      {"command line: another account's stored session", kCommandLineSignIn, std::nullopt,
       Stored::BeasSessionOverAnasQueue, "queue not kept aside", {"/api/me"}, std::nullopt, UploadGate::SignedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder name comes from the row's index; the fourth row, for example, uses config-3, so
    // no row sees files left by another.
    const fs::path config = tmp / ("config-" + std::to_string(&c - cases));
    fs::create_directories(config);
    std::optional<std::string> cookie;
    switch (c.stored) {
      case Stored::Nothing:
        break;
      case Stored::AnasSession:
        // A session that really exists on the service; its cookie is handed to the backend as if
        // it had been stored earlier.
        cookie = service.open_session(kAna);
        break;
      case Stored::GoneSession:
        // A cookie that open_session did not return, so the service treats it as an ended session
        // and the row expects gone.
        cookie = "session=ended";
        break;
      case Stored::BeasSessionOverAnasQueue:
        // Opens kBea's session, then falls through so that the queue recorded as kAna's is written
        // as well.
        cookie = service.open_session(kBea);
        [[fallthrough]];
      case Stored::AnasQueue:
        write_anas_queue_that_cannot_be_kept_aside(config);
        break;
    }
    auto backend = mavrel::app::make_backend(service.base_url(), config, runtime, {}, cookie);
    // Requests made before this point, including those of earlier rows and of open_session, are
    // left out of asked.
    const auto seen = service.requests().size();

    // Signs in with the row's credentials if it has any, and otherwise resumes the stored session.
    // The lambda is called on the spot so that outcome can be const.
    const auto outcome = [&] {
      const mavrel::app::SignInParts parts{backend.api, backend.uploader};
      return c.sign_in ? runtime.block_on(mavrel::app::sign_in(parts, c.rules, c.sign_in->first, c.sign_in->second))
                       : runtime.block_on(mavrel::app::resume_session(parts, c.rules));
    }();

    EXPECT_EQ(describe(outcome), c.outcome);
    std::vector<std::string> asked;
    const auto requests = service.requests();
    for (auto i = seen; i < requests.size(); ++i) asked.push_back(requests[i].path);
    EXPECT_EQ(asked, c.asked);
    // Only the command-line row with nothing stored that resumes asks anything; its first request
    // must carry no Cookie header.
    if (c.stored == Stored::Nothing && !c.sign_in && !asked.empty()) {
      EXPECT_EQ(requests[seen].header("Cookie"), nullptr) << "no session was stored";
    }
    // Only the window row that signs in from an empty folder expects kAna here; the command line
    // and every failing or blocked row leave the email unset.
    EXPECT_EQ(mavrel::uploader::read_settings(config / "pc-settings.json").email, c.settings_email);
    // Compared by name so that a mismatch prints which gate was seen.
    EXPECT_STREQ(gate_name(backend.uploader->gate()), gate_name(c.gate));
    if (c.outcome == gone) {
      // The ended session is forgotten, in memory and on disk.
      EXPECT_FALSE(backend.api->has_session());
      EXPECT_FALSE(fs::exists(config / "pc-session.json"));
    }
    if (c.stored == Stored::AnasQueue || c.stored == Stored::BeasSessionOverAnasQueue) {
      // Ana's queue and destination stay hers, in the engine and on disk.
      const auto snap = backend.uploader->snapshot();
      // An ASSERT returns from the whole test body, so a wrong item count here also skips the rows
      // after this one.
      ASSERT_EQ(snap.items.size(), 1u);
      EXPECT_EQ(snap.items[0].status, mavrel::uploader::ItemStatus::Paused);
      EXPECT_EQ(snap.dest_dir, "Rodaje/");
      // The account file still names kAna, exactly as it was written before the sign-in.
      EXPECT_EQ(read_file(config / "pc-account.json"), R"({"email":"ana@acme.example"})");
      // The queue file must still parse and still hold one item.
      const auto saved = mavrel::uploader::read_items_json(read_file(config / "pc-queue.json"));
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->size(), 1u);
    }

    // Weak pointers watch the engine and the client while the backend drops its strong references.
    std::weak_ptr<mavrel::uploader::Uploader> engine = backend.uploader;
    std::weak_ptr<mavrel::api::ApiClient> client = backend.api;
    backend = {};
    // Waits for both objects to be destroyed, which fails if anything started by the sign-in still
    // holds them.
    EXPECT_TRUE(mavrel::testing::eventually([&] { return engine.expired() && client.expired(); }));
  }
}

}  // namespace
