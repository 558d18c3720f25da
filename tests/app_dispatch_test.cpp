// The command dispatcher and the 15 commands, driven directly (no window) against the fake service
// on loopback and real files in a temporary configuration folder.
#include "api/api_client.h"
#include "app/app_state.h"
#include "app/page_commands.h"
#include "app/texts.h"
#include "app/wiring.h"
#include "rt/runtime.h"
#include "support/fake_service.h"
#include "support/fake_store.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/text_checks.h"
#include "support/upload_env.h"
#include "uploader/uploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mavrel::app::AppState;
using mavrel::testing::FakeService;
using mavrel::testing::TempDir;
using mavrel::testing::eventually;
using mavrel::testing::has_substr;
using mavrel::testing::read_file;
using mavrel::testing::starts_with;
using mavrel::testing::write_file;
using json = mavrel::testing::Json;
using Answer = mavrel::Result<std::string, std::string>;
namespace texts = mavrel::app::texts;
namespace fs = std::filesystem;

constexpr const char* kEmail = "ana@acme.es";
constexpr const char* kPassword = " clave secreta ";  // blanks at both ends belong to it

mavrel::api::User ana() {
  mavrel::api::User u;
  u.email = "Ana@Acme.es";  // the service's spelling differs from what is typed
  u.name = "Ana Núñez";
  u.company = mavrel::api::Company{"acme", "Acme Films"};
  u.bucket = "";  // no bucket: the worker keeps the direct route without probing anything
  u.app_name = "Mavrel";
  return u;
}

constexpr const char* kAnaJson =
    R"({"email":"Ana@Acme.es","name":"Ana Núñez","is_admin":false,"company":{"slug":"acme","name":"Acme Films"},"bucket":"","app_name":"Mavrel"})";

std::string ok(const Answer& a) { return a.ok() ? a.value() : "<rejected: " + a.error() + ">"; }
std::string rejection(const Answer& a) { return a.ok() ? "<answered: " + a.value() + ">" : a.error(); }

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    // The session key file goes below the test's own data folder, never the user's.
    ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    service.add_account({kEmail, kPassword, ana()});
  }
  ~Dispatch() override {
    // The run time goes last, once nothing of ours runs on it any more: transfers still in flight
    // when it is destroyed would complete into a dead executor.
    if (state) {
      EXPECT_TRUE(eventually([&] { return state->uploader.use_count() == 1 && state->api.use_count() == 2; }));
    }
    // The engine's tasks keep the client (and its network thread) until they end: both are gone
    // before the run time is.
    std::weak_ptr<mavrel::api::ApiClient> client = state ? state->api : nullptr;
    std::weak_ptr<mavrel::uploader::Uploader> engine = state ? state->uploader : nullptr;
    state.reset();
    EXPECT_TRUE(eventually([&] { return client.expired() && engine.expired(); }));
  }

  fs::path config() const { return tmp / "config"; }

  // The service answers the worker's listings as busy, so that its items end in error. Not signed
  // in, a listing would be answered as an expired session, which stops the queue and makes
  // get_state refuse: tests of what was queued use this.
  void busy_listings() {
    service.set_handler([](const mavrel::testing::RecordedRequest& r) -> std::optional<mavrel::testing::Reply> {
      if (r.path != "/api/ls") return std::nullopt;
      mavrel::testing::Reply busy;
      busy.status = 503;
      busy.body = R"({"error":"Ocupado"})";
      return busy;
    });
  }

  // Builds the client and the queue over the configuration folder, as start-up does.
  AppState& start(std::string base_url = "") {
    if (base_url.empty()) base_url = service.base_url();
    auto backend = mavrel::app::make_backend(base_url, config(), runtime);
    state = std::make_unique<AppState>(AppState{backend.api, backend.uploader, &runtime});
    return *state;
  }

  // One call, answered exactly once; a synchronous command must answer before dispatch returns.
  Answer call(const std::string& name, const json& args = json::object(), bool sync = false) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    // As the page calls: the arguments as JSON text.
    mavrel::app::page_commands(*state)(name, args.dump(), [promise, answers](Answer a) {
      if (answers->fetch_add(1) == 0) {
        promise->set_value(std::move(a));
      } else {
        ADD_FAILURE() << "answered twice";
      }
    });
    if (sync) {
      EXPECT_EQ(answers->load(), 1) << name << " did not answer before dispatch returned";
    }
    auto f = promise->get_future();
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << name << " never answered";
      return mavrel::err(std::string("no answer"));
    }
    return f.get();
  }
  Answer sync_call(const std::string& name, const json& args = json::object()) { return call(name, args, true); }

  // The worker has ended and nothing is queued or running.
  bool idle() {
    const auto s = json::parse(ok(sync_call("get_state")));
    return !s["running"].get<bool>() && s["summary"]["active"] == 0;
  }

  std::string settings_file() const { return read_file(config() / "pc-settings.json"); }

  TempDir tmp{"mavrel-dispatch"};
  FakeService service;
  mavrel::rt::Runtime runtime{2, 2};
  std::unique_ptr<AppState> state;
};

TEST_F(Dispatch, OnlyTheFifteenNamesAreCommands) {
  start();
  for (const char* name : {"", "GET_STATE", "get_state ", " get_state", "getState", "dialog", "s"}) {
    EXPECT_EQ(rejection(sync_call(name)), texts::unknown_command(name)) << name;
  }
  EXPECT_EQ(texts::unknown_command("x"), "command x not found");
}

TEST_F(Dispatch, MissingOrIllTypedArgumentsRejectWithTheShellsText) {
  start();
  struct Case {
    const char* command;
    json args;
    std::string want;
  };
  const Case cases[] = {
      {"set_dest", json::object(), texts::missing_argument("set_dest", "dest")},
      {"set_dest", json(nullptr), texts::missing_argument("set_dest", "dest")},  // no arguments at all
      {"set_dest", {{"dest", nullptr}}, texts::invalid_argument("set_dest", "dest", "a string", "null")},
      {"retry", {{"id", 7}}, texts::invalid_argument("retry", "id", "a string", "a number")},
      {"retry", {{"ID", "x"}}, texts::missing_argument("retry", "id")},
      {"cancel", {{"id", json::array()}}, texts::invalid_argument("cancel", "id", "a string", "an array")},
      {"cancel", {{"id", "x"}, {"shown", 1}}, texts::invalid_argument("cancel", "shown", "a string", "a number")},
      {"cancel", {{"id", "x"}, {"shown", "Quitar"}},
       texts::invalid_argument("cancel", "shown", "\"cancel\" or \"remove\"", "another string")},
      {"login", {{"password", "x"}}, texts::missing_argument("login", "email")},
      {"login", {{"email", kEmail}, {"password", false}},
       texts::invalid_argument("login", "password", "a string", "a boolean")},
      {"ls", {{"path", {{"a", 1}}}}, texts::invalid_argument("ls", "path", "a string", "an object")},
      {"mkdir", {{"path", ""}}, texts::missing_argument("mkdir", "name")},
      {"add_paths", {{"paths", "a"}}, texts::invalid_argument("add_paths", "paths", "an array of strings", "a string")},
      {"add_paths", {{"paths", {"a", 1}}},
       texts::invalid_argument("add_paths", "paths", "an array of strings", "an array holding a number")},
  };
  for (const auto& c : cases) EXPECT_EQ(rejection(call(c.command, c.args)), c.want) << c.command << " " << c.args;

  // The texts name the argument and the command.
  EXPECT_EQ(texts::missing_argument("retry", "id"),
            "invalid args `id` for command `retry`: command retry missing required key id");
  EXPECT_EQ(texts::invalid_argument("retry", "id", "a string", "a number"),
            "invalid args `id` for command `retry`: expected a string, found a number");

  // A rejected call did nothing: no settings written, no request sent, nothing queued.
  EXPECT_FALSE(fs::exists(config() / "pc-settings.json"));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(ok(sync_call("get_state")).substr(0, 12), R"({"items":[],)");
  // A member named after the state parameter, or any other extra member, is ignored.
  EXPECT_EQ(ok(sync_call("set_dest", {{"dest", "a"}, {"s", 1}, {"extra", true}})), "null");
}

TEST_F(Dispatch, FreshInstallationSettingsAndState) {
  start(service.base_url() + "//");
  EXPECT_EQ(ok(sync_call("get_settings")),
            R"({"server":")" + service.base_url() + R"(","email":"","dest_dir":""})");
  EXPECT_EQ(ok(sync_call("get_state")),
            R"({"items":[],"running":false,"speed":0.0,"route":"","dest_dir":"",)"
            R"("summary":{"done":0,"bytes":0,"skipped":0,"errors":0,"active":0,"paused":0},"connection_lost":false})");
  EXPECT_FALSE(fs::exists(config() / "pc-settings.json"));  // reading writes nothing
}

TEST_F(Dispatch, SettingsTellOfAQueueFileKeptAside) {
  write_file(config() / "pc-queue.json", "[{\"id\":");
  start();
  const auto settings = json::parse(ok(sync_call("get_settings")));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(config()))
    if (e.path().filename().native().starts_with("pc-queue.json.bad-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(settings["queue_notice"],
            "No se pudo leer la cola guardada: se conserva aparte en " + aside[0].string() + " y la cola empieza vacía");
}

TEST_F(Dispatch, SetDestIsNormalisedKeptAndWritten) {
  start();
  EXPECT_EQ(ok(sync_call("set_dest", {{"dest", "/Rodaje 1/día 2//"}})), "null");
  EXPECT_EQ(ok(sync_call("get_settings")),
            R"({"server":")" + service.base_url() + R"(","email":"","dest_dir":"Rodaje 1/día 2/"})");
  // Written off the UI thread.
  EXPECT_TRUE(eventually([&] {
    return settings_file() == "{\n  \"server\": null,\n  \"email\": null,\n  \"dest_dir\": \"Rodaje 1/día 2/\"\n}";
  }));
  EXPECT_EQ(ok(sync_call("set_dest", {{"dest", ""}})), "null");
  EXPECT_TRUE(has_substr(ok(sync_call("get_state")), R"("dest_dir":"",)"));
  EXPECT_TRUE(eventually([&] { return settings_file().size() == 55u; }));  // the root is stored as "", not null
}

// A stored queue, restored at start: the paused and error items of a previous run.
class RestoredQueue : public Dispatch {
 protected:
  void SetUp() override {
    write_file(tmp / "card" / "a.mov", "abc");
    write_file(tmp / "card" / "b.mov", "defg");
    write_file(tmp / "card" / "c.mov", "hi");
    json items = json::array();
    auto item = [&](const char* id, const char* name, std::uint64_t size, const char* status) {
      json it = json::object();
      it["id"] = id;
      it["path"] = (tmp / "card" / name).string();
      it["name"] = name;
      it["size"] = size;
      it["mtime"] = 1700000000.5;
      it["dest_dir"] = "Rodaje/";
      it["status"] = status;
      it["loaded"] = 0;
      it["error"] = std::string(status) == "error" ? json("Servidor: 500 ") : json(nullptr);
      it["verified"] = false;
      it["key"] = nullptr;
      it["upload_id"] = nullptr;
      it["part_size"] = 0;
      it["etags"] = json::object();
      return it;
    };
    items.push_back(item("p1", "a.mov", 3, "paused"));
    items.push_back(item("e1", "b.mov", 4, "error"));
    items.push_back(item("p2", "c.mov", 2, "queued"));  // unfinished: comes back paused
    write_file(config() / "pc-queue.json", items.dump());
    start();
  }

  std::string item_json(const char* id, const char* name, std::uint64_t size, const char* status,
                        const char* error = nullptr) {
    return R"({"id":")" + std::string(id) + R"(","path":")" + (tmp / "card" / name).string() + R"(","name":")" +
           name + R"(","size":)" + std::to_string(size) + R"(,"mtime":1700000000.5,"dest_dir":"Rodaje/","status":")" +
           status + R"(","loaded":0,"error":)" + (error ? "\"" + std::string(error) + "\"" : "null") +
           R"(,"verified":false,"key":null,"upload_id":null,"part_size":0,"etags":{}})";
  }

  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    const auto state_json = json::parse(ok(sync_call("get_state")));
    for (const auto& it : state_json["items"]) {
      out.push_back(it["id"].get<std::string>() + ":" + it["status"].get<std::string>());
    }
    return out;
  }
};

TEST_F(RestoredQueue, GetStateWritesEveryItemAsTheQueueFileDoes) {
  EXPECT_EQ(ok(sync_call("get_state")),
            "{\"items\":[" + item_json("p1", "a.mov", 3, "paused") + "," +
                item_json("e1", "b.mov", 4, "error", "Pendiente de reintento") + "," +
                item_json("p2", "c.mov", 2, "paused") +
                R"(],"running":false,"speed":0.0,"route":"","dest_dir":"",)"
                R"("summary":{"done":0,"bytes":0,"skipped":0,"errors":1,"active":0,"paused":2},"connection_lost":false})");
}

TEST_F(RestoredQueue, QueueCommandsAnswerNullAndActOnTheQueue) {
  // cancel_all touches neither paused nor error items, but saves the queue.
  fs::remove(config() / "pc-queue.json");
  EXPECT_EQ(ok(sync_call("cancel_all")), "null");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"p1:paused", "e1:error", "p2:paused"}));
  EXPECT_TRUE(eventually([&] { return fs::exists(config() / "pc-queue.json"); }));  // saved off the UI thread

  // cancel with an unknown id changes nothing, and still rewrites the queue file.
  fs::remove(config() / "pc-queue.json");
  EXPECT_EQ(ok(sync_call("cancel", {{"id", "nope"}})), "null");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"p1:paused", "e1:error", "p2:paused"}));
  EXPECT_TRUE(eventually([&] { return fs::exists(config() / "pc-queue.json"); }));

  // cancel on a paused item removes it; a press that showed "Cancelar" leaves it.
  EXPECT_EQ(ok(sync_call("cancel", {{"id", "p2"}, {"shown", "cancel"}})), "null");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"p1:paused", "e1:error", "p2:paused"}));
  EXPECT_EQ(ok(sync_call("cancel", {{"id", "p2"}, {"shown", "remove"}})), "null");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"p1:paused", "e1:error"}));

  // clear_finished removes the item in error and keeps the paused one.
  EXPECT_EQ(ok(sync_call("clear_finished")), "null");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"p1:paused"}));
  EXPECT_TRUE(eventually([&] { return read_file(config() / "pc-queue.json").find(R"("id":"e1")") == std::string::npos; }));
  EXPECT_TRUE(has_substr(read_file(config() / "pc-queue.json"), R"("id":"p1")"));
}

TEST_F(RestoredQueue, RetryAndResumeStartTheWorker) {
  // The service fails the worker's listing of the destination, so the items end in error again.
  // What matters here is that each command queued its items and started a worker.
  busy_listings();
  EXPECT_EQ(ok(sync_call("retry", {{"id", "e1"}})), "null");
  EXPECT_TRUE(eventually([&] { return !service.requests_to("/api/ls").empty(); }));
  EXPECT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"p1:paused", "e1:error", "p2:paused"}));

  EXPECT_EQ(ok(sync_call("resume_paused")), "null");
  EXPECT_TRUE(eventually([&] { return statuses() == std::vector<std::string>{"p1:error", "e1:error", "p2:error"}; }));
  EXPECT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(RestoredQueue, ReportIsOneJsonStringWithItsBreaksAndQuotesEscaped) {
  EXPECT_EQ(ok(sync_call("set_dest", {{"dest", "Ro\"daje"}})), "null");
  const auto answer = ok(sync_call("report"));
  EXPECT_EQ(answer.find('\n'), std::string::npos);
  EXPECT_TRUE(has_substr(answer, R"(\nDestino: Ro\"daje/\n\npaused\t3\tRodaje/a.mov\nERROR Pendiente de reintento\t4\tRodaje/b.mov\n)"));
  const auto text = json::parse(answer).get<std::string>();
  const auto direct = state->uploader->report_text();
  // The first line holds the time, which may have moved on by a second.
  EXPECT_EQ(text.substr(text.find('\n')), direct.substr(direct.find('\n')));
}

TEST_F(Dispatch, GetStateShowsAnItemWhosePathIsNotUtf8BesideTheOthers) {
  busy_listings();
  start();
  write_file(tmp / "card" / "odd" / "clip\xff.mov", "x");
  write_file(tmp / "card" / "odd" / "ok.mov", "x");
  EXPECT_EQ(ok(call("add_paths", {{"paths", {(tmp / "card" / "odd").string()}}})), "2");
  const auto state = json::parse(ok(sync_call("get_state")));
  std::set<std::string> names;
  for (const auto& it : state.at("items")) names.insert(it.at("name").get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"clip%FF.mov", "ok.mov"}));
}

TEST_F(Dispatch, LoginTrimsTheAddressKeepsThePasswordAndStoresTheServicesAddress) {
  start();
  EXPECT_EQ(ok(sync_call("set_dest", {{"dest", "Rodaje"}})), "null");
  EXPECT_EQ(ok(call("login", {{"email", "\u00a0 ana@acme.es\t\u3000"}, {"password", kPassword}})), kAnaJson);
  const auto sent = service.requests_to("/api/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"ana@acme.es","password":" clave secreta "})");
  // The service's spelling of the address; the destination survives the sign-in.
  EXPECT_TRUE(eventually([&] {
    return settings_file() == "{\n  \"server\": null,\n  \"email\": \"Ana@Acme.es\",\n  \"dest_dir\": \"Rodaje/\"\n}";
  })) << settings_file();
  EXPECT_EQ(ok(sync_call("get_settings")),
            R"({"server":")" + service.base_url() + R"(","email":"Ana@Acme.es","dest_dir":"Rodaje/"})");
  EXPECT_TRUE(fs::exists(config() / "pc-session.json"));
}

TEST_F(Dispatch, FailedLoginLeavesTheSettingsAlone) {
  start();
  EXPECT_EQ(rejection(call("login", {{"email", kEmail}, {"password", "clave secreta"}})),
            "Servidor: 401 Email o contraseña incorrectos");
  EXPECT_FALSE(fs::exists(config() / "pc-settings.json"));

  mavrel::testing::Reply busy;
  busy.status = 429;
  busy.body = R"({"error":"x"})";
  service.push_reply("/api/login", busy);
  EXPECT_EQ(rejection(call("login", {{"email", kEmail}, {"password", kPassword}})),
            "Servidor: 429 Demasiados intentos, espera un minuto");
  EXPECT_FALSE(fs::exists(config() / "pc-settings.json"));
}

TEST_F(Dispatch, SessionCheckHasThreeOutcomes) {
  start();
  // No cookie: null, and nothing is asked of the service.
  EXPECT_EQ(ok(call("session_check")), "null");
  EXPECT_TRUE(service.requests().empty());

  ASSERT_TRUE(call("login", {{"email", kEmail}, {"password", kPassword}}).ok());
  EXPECT_EQ(ok(call("session_check")), kAnaJson);

  // The service ended the session: null, and the stored session is gone.
  service.expire_sessions();
  EXPECT_EQ(ok(call("session_check")), "null");
  EXPECT_FALSE(fs::exists(config() / "pc-session.json"));
  EXPECT_EQ(ok(call("session_check")), "null");
  EXPECT_EQ(service.requests_to("/api/me").size(), 3u);  // login's, the valid check's, the expired one's
}

TEST_F(Dispatch, SessionCheckAndLogoutWithoutTheService) {
  mavrel::testing::RawSocket refused(false);
  write_file(config() / "pc-session.json",
             R"({"cookie":"session=abc","origin":")" + *mavrel::net::web_origin(refused.url("")) + R"("})");
  start(refused.url(""));
  const auto r = rejection(call("session_check"));
  EXPECT_TRUE(starts_with(r, "Sin conexión con el servidor ("));
  EXPECT_TRUE(fs::exists(config() / "pc-session.json"));  // a lost connection is no expired session

  EXPECT_EQ(ok(call("logout")), "null");
  EXPECT_FALSE(fs::exists(config() / "pc-session.json"));
  EXPECT_EQ(ok(call("session_check")), "null");
}

TEST_F(Dispatch, LsWritesTheListingMemberByMember) {
  start();
  ASSERT_TRUE(call("login", {{"email", kEmail}, {"password", kPassword}}).ok());
  mavrel::testing::Reply listing;
  listing.status = 200;
  listing.body =
      R"({"extra":1,"path":"Rodaje/","folders":[{"name":"Día 1","path":"Rodaje/Día 1/","count":3,"size":18446744073709551615},)"
      R"(["B","Rodaje/B/","Etiqueta"]],"files":[{"modified":-5,"size":0,"path":"Rodaje/a \"b\".mov","name":"a \"b\".mov"}]})";
  service.push_reply("/api/ls", listing);
  // The page shows sub-folders only: the files are read by the record rules, but not sent.
  EXPECT_EQ(ok(call("ls", {{"path", "rodaje"}})),
            R"({"path":"Rodaje/","folders":[{"name":"Día 1","path":"Rodaje/Día 1/","label":null,"count":3,"size":18446744073709551615},)"
            R"({"name":"B","path":"Rodaje/B/","label":"Etiqueta","count":0,"size":0}]})");
  EXPECT_EQ(service.requests_to("/api/ls").back().query, "path=rodaje");

  EXPECT_EQ(ok(call("ls", {{"path", ""}})), R"({"path":"","folders":[]})");
  listing.body = R"({"path":"","folders":[],"files":[{"name":"a","path":"a","size":1.0}]})";
  service.push_reply("/api/ls", listing);
  EXPECT_EQ(rejection(call("ls", {{"path", ""}})), "Respuesta inesperada del servidor");

  service.expire_sessions();
  EXPECT_EQ(rejection(call("ls", {{"path", ""}})), "Sesión caducada. Vuelve a entrar.");
}

TEST_F(Dispatch, MkdirTrimsTheNameOnly) {
  start();
  ASSERT_TRUE(call("login", {{"email", kEmail}, {"password", kPassword}}).ok());
  service.add_folder("acme/Rodaje/");
  EXPECT_EQ(ok(call("mkdir", {{"path", "Rodaje/"}, {"name", " \u2003Día  2\n"}})), "null");
  EXPECT_EQ(service.requests_to("/api/mkdir").back().body, R"({"name":"Día  2","path":"Rodaje/"})");
  EXPECT_TRUE(service.has_folder("acme/Rodaje/Día  2/"));
  // The service's refusal is the rejection.
  EXPECT_TRUE(starts_with(rejection(call("mkdir", {{"path", "Rodaje/"}, {"name", "Día  2"}})), "Servidor: 409 "));
}

// While start-up restores the queue, the window is already up: what the page asks meanwhile waits,
// and goes to the dispatcher in the order it was asked, also when the page goes on asking while the
// waiting calls are being answered.
TEST_F(Dispatch, CallsMadeBeforeTheStateIsReadyWaitAndKeepTheirOrder) {
  mavrel::app::CommandsAfterStart after_start;
  const auto commands = after_start.handler();
  std::mutex m;
  std::vector<std::string> answers;
  auto answer = [&](std::string tag) {
    return [&, tag](Answer a) {
      std::lock_guard lock(m);
      answers.push_back(tag + " " + ok(a));
    };
  };
  auto answered = [&] {
    std::lock_guard lock(m);
    return answers.size();
  };
  EXPECT_TRUE(commands("set_dest", R"({"dest":"/Rodaje/"})", answer("1")));
  EXPECT_TRUE(commands("get_settings", "{}", answer("2")));
  EXPECT_EQ(answered(), 0u);

  start();
  std::thread starting([&] { after_start.start(*state); });
  EXPECT_TRUE(commands("set_dest", R"({"dest":"Otro"})", answer("3")));
  EXPECT_TRUE(commands("get_settings", "{}", answer("4")));
  starting.join();
  EXPECT_TRUE(commands("nope", "{}", answer("5")));
  ASSERT_TRUE(eventually([&] { return answered() == 5u; }));
  const std::string settings = R"({"server":")" + service.base_url() + R"(","email":"","dest_dir":")";
  EXPECT_EQ(answers, (std::vector<std::string>{"1 null", "2 " + settings + R"(Rodaje/"})", "3 null",
                                               "4 " + settings + R"(Otro/"})",
                                               "5 <rejected: " + texts::unknown_command("nope") + ">"}));
}

TEST_F(Dispatch, AddPathsCountsWhatItQueued) {
  busy_listings();
  start();
  EXPECT_EQ(ok(call("add_paths", {{"paths", json::array()}})), "0");
  write_file(tmp / "Tarjeta" / "A001.mov", "1");
  write_file(tmp / "Tarjeta" / "sub" / "B002.mov", "22");
  write_file(tmp / "Tarjeta" / ".DS_Store", "x");
  EXPECT_EQ(ok(sync_call("set_dest", {{"dest", "Rodaje"}})), "null");
  EXPECT_EQ(ok(call("add_paths", {{"paths", {(tmp / "Tarjeta").string(), (tmp / "missing").string()}}})), "2");
  std::set<std::string> dests;
  const auto state_json = json::parse(ok(sync_call("get_state")));
  for (const auto& it : state_json["items"]) dests.insert(it["dest_dir"].get<std::string>());
  EXPECT_EQ(dests, (std::set<std::string>{"Rodaje/Tarjeta/", "Rodaje/Tarjeta/sub/"}));
}

// Real uploads through the commands: the fake service with the fake object store behind it.
class Uploads : public Dispatch {
 protected:
  void SetUp() override {
    mavrel::testing::wire_service(service, store);  // ana@acme.example / secreto, folder Rodaje/
    start();
    ASSERT_TRUE(starts_with(ok(call("login", {{"email", "ana@acme.example"}, {"password", "secreto"}})), "{"));
    ASSERT_EQ(ok(sync_call("set_dest", {{"dest", "Rodaje"}})), "null");
  }
  void TearDown() override {
    store.release_holds(true);
    EXPECT_TRUE(eventually([&] { return idle(); }));
  }

  // Queues clip.mov (200,000 bytes) and waits until its upload is held at the store after its
  // first 1,000 bytes. Check with ASSERT_NO_FATAL_FAILURE.
  void start_held_upload() {
    write_file(tmp / "clip.mov", std::string(200000, 'c'));
    mavrel::testing::PutFault hold;
    hold.kind = mavrel::testing::PutFault::Kind::Hold;
    hold.after_bytes = 1000;
    store.push_fault(hold);
    ASSERT_EQ(ok(call("add_paths", {{"paths", {(tmp / "clip.mov").string()}}})), "1");
    ASSERT_TRUE(store.wait_until([&] { return store.held() == 1; }));
  }

  mavrel::testing::FakeStore store;
};

TEST_F(Uploads, RetryLeavesARunningItemAlone) {
  ASSERT_NO_FATAL_FAILURE(start_held_upload());

  const auto before = json::parse(ok(sync_call("get_state")));
  ASSERT_EQ(before["items"][0]["status"], "running");
  const auto id = before["items"][0]["id"].get<std::string>();
  // Requeueing it would start a second upload of the same file beside the one in flight.
  EXPECT_EQ(ok(sync_call("retry", {{"id", id}})), "null");
  const auto after = json::parse(ok(sync_call("get_state")));
  ASSERT_EQ(after["items"].size(), 1u);
  EXPECT_EQ(after["items"][0]["status"], "running");
  EXPECT_TRUE(after["running"].get<bool>());

  store.release_holds(true);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  const auto done = json::parse(ok(sync_call("get_state")));
  EXPECT_EQ(done["items"][0]["status"], "done");
  EXPECT_EQ(done["items"][0]["verified"], true);
  EXPECT_EQ(done["summary"]["done"], 1);
  EXPECT_EQ(done["summary"]["bytes"], 200000);
  EXPECT_EQ(store.puts().size(), 1u);  // one upload of the file, not two
  EXPECT_TRUE(has_substr(json::parse(ok(sync_call("report"))).get<std::string>(),
                         "\nOK verificado\t200000\tRodaje/clip.mov\n"));
}

// get_state answers an idle queue with the text it kept; each test asks until it is kept, changes
// the state, and expects the text the engine writes now.
std::string fresh_state(AppState& s) {
  std::string out;
  EXPECT_TRUE(s.uploader->write_state_json(out));
  return out;
}

TEST_F(RestoredQueue, GetStateAskedAgainShowsEveryChangeOfTheQueue) {
  const std::pair<const char*, json> changes[] = {
      {"set_dest", {{"dest", "Otra"}}},
      {"cancel", {{"id", "p2"}}},      // a paused item is removed
      {"clear_finished", json::object()},  // the item in error goes
      {"set_dest", {{"dest", ""}}},
      {"cancel", {{"id", "p1"}}},
  };
  for (const auto& [name, args] : changes) {
    SCOPED_TRACE(name + (" " + args.dump()));
    const std::string before = ok(sync_call("get_state"));
    ASSERT_EQ(ok(sync_call("get_state")), before);
    ASSERT_EQ(ok(sync_call("get_state")), before);
    ASSERT_EQ(ok(sync_call(name, args)), "null");
    const std::string after = ok(sync_call("get_state"));
    EXPECT_NE(after, before);
    EXPECT_EQ(after, fresh_state(*state));
  }
  EXPECT_EQ(ok(sync_call("get_state")).substr(0, 12), R"({"items":[],)");
}

// The window's start writes the first answer ahead of the page's first poll: that poll gets it,
// and the first change after it is answered as the engine writes it then.
TEST_F(RestoredQueue, TheAnswerWrittenAtStartIsTheStateUntilItChanges) {
  keep_state_answer(*state);
  ASSERT_TRUE(state->kept_state->text);
  const std::string first = *state->kept_state->text;
  EXPECT_EQ(first, fresh_state(*state));
  EXPECT_EQ(ok(sync_call("get_state")), first);
  ASSERT_EQ(ok(sync_call("cancel", {{"id", "p1"}})), "null");
  const std::string after = ok(sync_call("get_state"));
  EXPECT_NE(after, first);
  EXPECT_EQ(after, fresh_state(*state));
}

TEST_F(Uploads, GetStateAskedAgainShowsTheUploadMovingOnAndEnding) {
  ASSERT_NO_FATAL_FAILURE(start_held_upload());
  // Held: once what libcurl had already taken of the body is counted (the store holds it after its
  // first bytes, while the socket's buffers still take some more), nothing moves until it is let
  // go, so the answer is kept.
  std::string held;
  ASSERT_TRUE(eventually([&] {
    const std::string before = held;
    held = ok(sync_call("get_state"));
    return held == before;
  }));
  ASSERT_EQ(ok(sync_call("get_state")), held);
  ASSERT_EQ(ok(sync_call("get_state")), held);
  ASSERT_EQ(json::parse(held)["items"][0]["status"], "running");

  store.release_holds(true);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  const std::string done = ok(sync_call("get_state"));
  EXPECT_EQ(done, fresh_state(*state));
  const auto s = json::parse(done);
  EXPECT_EQ(s["items"][0]["status"], "done");
  EXPECT_FALSE(s["running"].get<bool>());
  EXPECT_EQ(s["summary"]["done"], 1);
}

}  // namespace
