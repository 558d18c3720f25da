// Accounts and sessions through the commands: two users of different companies (and an
// administrator) on one installation, against the fake service and the fake object store on
// loopback, with real files in a temporary configuration folder. Footage goes only to the account
// that queued it; a sign-out or an expired session stops what is going up and keeps it, paused,
// for the same account, whose next sign-in continues it; another account's sign-in keeps the
// previous account's queue aside until that account is back.
#include "api/api_client.h"
#include "app/app_state.h"
#include "app/page_commands.h"
#include "app/wiring.h"
#include "rt/runtime.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/fake_store.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/text_checks.h"
#include "support/upload_env.h"
#include "uploader/item.h"
#include "uploader/uploader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mavrel::app::AppState;
using mavrel::testing::FakeAccount;
using mavrel::testing::PutFault;
using mavrel::testing::TempDir;
using mavrel::testing::eventually;
using mavrel::testing::has_substr;
using mavrel::testing::read_file;
using mavrel::testing::starts_with;
using mavrel::testing::write_file;
using mavrel::uploader::Item;
using mavrel::uploader::ItemStatus;
using mavrel::uploader::UploadGate;
using json = mavrel::testing::Json;
using Answer = mavrel::Result<std::string, std::string>;
namespace fs = std::filesystem;

constexpr std::uint64_t kPart = 33'554'432;           // the fake service's part size
constexpr std::uint64_t kTwoParts = kPart + 1000;     // a multipart upload of two parts
constexpr const char* kExpired = "Sesión caducada. Vuelve a entrar.";

struct Person {
  const char* email;
  const char* password;
};
constexpr Person kAna{"ana@acme.example", "secreto"};  // acme, the account of wire_service
constexpr Person kBea{"bea@bravo.example", "clave"};   // bravo
constexpr Person kRoot{"root@mavrel.example", "raiz"};  // an administrator

std::string ok(const Answer& a) { return a.ok() ? a.value() : "<rejected: " + a.error() + ">"; }
std::string rejection(const Answer& a) { return a.ok() ? "<answered: " + a.value() + ">" : a.error(); }

// A store fault that holds the body of one PUT (a part, or 0 for a whole object) of a file.
PutFault hold(const std::string& name, std::uint32_t part) {
  PutFault f;
  f.kind = PutFault::Kind::Hold;
  f.match = [name, part](const mavrel::testing::StoreRequest& r) {
    return r.key.ends_with("/" + name) && r.part_number() == part;
  };
  return f;
}

class Accounts : public ::testing::Test {
 protected:
  Accounts() {
    mavrel::testing::wire_service(service, store);
    service.add_folder("acme/Rodaje día 1/");
    FakeAccount bea;
    bea.email = kBea.email;
    bea.password = kBea.password;
    bea.user.email = kBea.email;
    bea.user.name = "Bea";
    bea.user.company = mavrel::api::Company{"bravo", "Bravo Films"};
    service.add_account(bea);
    FakeAccount root;
    root.email = kRoot.email;
    root.password = kRoot.password;
    root.user.email = kRoot.email;
    root.user.name = "Root";
    service.add_account(root);
  }
  ~Accounts() override { stop(); }

  fs::path config() const { return tmp / "config"; }

  // What the engine told the user, line by line.
  std::vector<std::string> told_lines() {
    std::lock_guard g(told_m);
    return told;
  }
  std::mutex told_m;
  std::vector<std::string> told;

  // Builds the client and the queue over the configuration folder, as start-up does, with the
  // session cookie given (none: nothing stored).
  void start(std::optional<std::string> cookie = std::nullopt) {
    mavrel::uploader::UploaderConfig cfg;
    cfg.retry_base = 5ms;
    cfg.tell = [this](const std::string& line) {
      std::lock_guard g(told_m);
      told.push_back(line);
    };
    auto backend = cookie ? mavrel::app::make_backend(service.base_url(), config(), runtime, cfg, cookie)
                          : mavrel::app::make_backend(service.base_url(), config(), runtime, cfg);
    state = std::make_unique<AppState>(AppState{backend.api, backend.uploader, &runtime});
  }

  // Lets held bodies go, waits until nothing of ours runs on the run time, and drops the state.
  void stop() {
    store.release_holds(true);
    if (!state) return;
    EXPECT_TRUE(eventually([&] { return state->uploader.use_count() == 1 && state->api.use_count() == 2; }));
    // The engine's tasks keep the client (and its network thread) until they end: both are gone
    // before the run time is.
    std::weak_ptr<mavrel::api::ApiClient> client = state->api;
    std::weak_ptr<mavrel::uploader::Uploader> engine = state->uploader;
    state.reset();
    EXPECT_TRUE(eventually([&] { return client.expired() && engine.expired(); }));
  }

  Answer call(const std::string& name, const json& args = json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    // As the page calls: the arguments as JSON text.
    mavrel::app::page_commands(*state)(name, args.dump(), [promise, answers](Answer a) {
      if (answers->fetch_add(1) == 0) promise->set_value(std::move(a));
    });
    auto f = promise->get_future();
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << name << " never answered";
      return mavrel::err(std::string("no answer"));
    }
    return f.get();
  }
  Answer login(const Person& p) { return call("login", {{"email", p.email}, {"password", p.password}}); }

  mavrel::uploader::Uploader& up() { return *state->uploader; }
  Item item(const std::string& id) {
    auto it = up().get_item(id);
    EXPECT_TRUE(it) << "no item " << id;
    return it ? *it : Item{};
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& it : up().snapshot().items) {
      out.push_back(it.name + ":" + std::string(status_name(it.status)));
      if (it.error) out.back() += " (" + *it.error + ")";
    }
    return out;
  }
  // Queues the files and answers the ids of the new items, in order.
  std::vector<std::string> add(const std::vector<fs::path>& files) {
    const auto before = up().snapshot().items.size();
    json paths = json::array();
    for (const auto& f : files) paths.push_back(f.string());
    EXPECT_EQ(ok(call("add_paths", {{"paths", paths}})), std::to_string(files.size()));
    std::vector<std::string> ids;
    const auto items = up().snapshot().items;
    for (std::size_t i = before; i < items.size(); ++i) ids.push_back(items[i].id);
    return ids;
  }
  fs::path file(const std::string& name, std::uint64_t size) {
    const auto p = tmp / "card" / name;
    fs::create_directories(p.parent_path());
    write_file(p, "");
    fs::resize_file(p, size);
    return p;
  }
  // The worker has ended, with its last request and save.
  void workers_ended() { runtime.block_on(up().workers_ended()); }
  bool idle() {
    const auto s = up().status();
    return !s.running && s.summary.active == 0;
  }
  std::vector<std::string> paths_since(std::size_t from) {
    std::vector<std::string> out;
    const auto all = service.requests();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].path);
    return out;
  }

  TempDir tmp{"mavrel-accounts"};
  mavrel::testing::FakeStore store;
  mavrel::testing::FakeService service;
  mavrel::rt::Runtime runtime{4, 4};
  std::unique_ptr<AppState> state;
};

TEST_F(Accounts, SignOutPausesWhatIsGoingUpAndTheSameAccountFindsItAsItLeftIt) {
  start();
  ASSERT_TRUE(starts_with(ok(login(kAna)), "{\"email\":\"ana@acme.example\""));
  ASSERT_EQ(ok(call("set_dest", {{"dest", "Rodaje día 1"}})), "null");
  store.push_fault(hold("big.mov", 2));
  store.push_fault(hold("small.mov", 0));
  const auto ids = add({file("big.mov", kTwoParts), file("small.mov", 1000), file("later.mov", 10)});
  ASSERT_EQ(ids.size(), 3u);
  // Both running items are half-way: the big one has its first part stored, the small one is held.
  ASSERT_TRUE(store.wait_until([&] { return store.held() == 2 && item(ids[0]).etags.size() == 1; }))
      << ::testing::PrintToString(statuses());
  const Item running = item(ids[0]);

  ASSERT_EQ(ok(call("logout")), "null");
  // Answered once everything stopped: all three wait, paused; the multipart upload is kept.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"big.mov:paused", "small.mov:paused", "later.mov:paused"}));
  const Item paused = item(ids[0]);
  EXPECT_EQ(paused.key, running.key);
  EXPECT_EQ(paused.upload_id, running.upload_id);
  EXPECT_EQ(paused.etags, running.etags);
  EXPECT_EQ(paused.error, std::nullopt);
  EXPECT_TRUE(service.aborted_uploads().empty());
  EXPECT_FALSE(up().status().running);
  // The run's end went to the service under the account's own session, before it ended.
  const auto sent = paths_since(0);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "/api/logout");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "/api/upload/done"), 1);
  // On disk as well.
  const auto saved = mavrel::uploader::read_items_json(read_file(config() / "pc-queue.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 3u);
  EXPECT_EQ((*saved)[0].status, ItemStatus::Paused);
  EXPECT_EQ((*saved)[0].upload_id, running.upload_id);

  // Signed out: nothing may start, and nothing changes.
  EXPECT_EQ(rejection(call("resume_paused")), kExpired);
  EXPECT_EQ(rejection(call("retry", {{"id", ids[1]}})), kExpired);
  EXPECT_EQ(rejection(call("add_paths", {{"paths", {file("new.mov", 5).string()}}})), kExpired);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"big.mov:paused", "small.mov:paused", "later.mov:paused"}));
  const std::size_t requests_signed_out = service.requests().size();
  EXPECT_EQ(paths_since(requests_signed_out - 1), std::vector<std::string>{"/api/logout"});

  // The same account again: its queue and destination as it left them, and what the sign-out
  // stopped goes on by itself, the multipart upload with only its missing part.
  const auto inits = service.requests_to("/api/upload/init").size();
  ASSERT_TRUE(starts_with(ok(login(kAna)), "{\"email\":\"ana@acme.example\""));
  EXPECT_TRUE(has_substr(ok(call("get_state")), R"("dest_dir":"Rodaje día 1/")"));
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"big.mov:done", "small.mov:done", "later.mov:done"}));
  ASSERT_EQ(service.completed_uploads().size(), 1u);
  EXPECT_EQ(service.completed_uploads()[0].upload_id, *running.upload_id);
  // Only the two single files were announced again.
  EXPECT_EQ(service.requests_to("/api/upload/init").size(), inits + 2);
  int first_parts = 0;
  for (const auto& p : store.puts())
    first_parts += p.upload_id() == *running.upload_id && p.part_number() == 1 && p.body_complete;
  EXPECT_EQ(first_parts, 1) << "the stored part was not sent again";
  EXPECT_TRUE(store.object("acme/Rodaje día 1/big.mov"));
}

// Whether any request since `from` names the text (an upload id, a key) in its target or body.
bool mentioned_since(const mavrel::testing::FakeService& service, std::size_t from, const std::string& text) {
  const auto all = service.requests();
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i].target().find(text) != std::string::npos || all[i].body.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(Accounts, AnotherAccountFindsNeitherThePreviousItemsNorItsDestinationAndTheyWaitForTheirAccount) {
  start();
  ASSERT_TRUE(login(kAna).ok());
  ASSERT_EQ(ok(call("set_dest", {{"dest", "Rodaje día 1"}})), "null");
  store.push_fault(hold("big.mov", 2));
  const auto ids = add({file("big.mov", kTwoParts), file("done.mov", 10)});
  ASSERT_TRUE(store.wait_until([&] {
    return store.held() == 1 && item(ids[0]).etags.size() == 1 && item(ids[1]).status == ItemStatus::Done;
  })) << ::testing::PrintToString(statuses());
  const Item big = item(ids[0]);
  ASSERT_EQ(ok(call("logout")), "null");
  const auto keys_before = service.issued_keys().size();
  const auto bea_from = service.requests().size();

  ASSERT_TRUE(starts_with(ok(login(kBea)), "{\"email\":\"bea@bravo.example\""));
  // Her start: the company root and an empty queue; the previous account's upload is neither
  // aborted nor touched under her session, and it is kept aside on disk.
  EXPECT_EQ(ok(call("get_state")),
            R"({"items":[],"running":false,"speed":0.0,"route":"","dest_dir":"",)"
            R"("summary":{"done":0,"bytes":0,"skipped":0,"errors":0,"active":0,"paused":0},"connection_lost":false})");
  EXPECT_EQ(read_file(config() / "pc-settings.json"),
            "{\n  \"server\": null,\n  \"email\": \"bea@bravo.example\",\n  \"dest_dir\": \"\"\n}");
  EXPECT_EQ(read_file(config() / "pc-account.json"), R"({"email":"bea@bravo.example"})");
  EXPECT_EQ(fs::status(config() / "pc-account.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto saved = mavrel::uploader::read_items_json(read_file(config() / "pc-queue.json"));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->empty());
  const fs::path kept_file = mavrel::uploader::kept_queue_path(config(), kAna.email);
  const auto kept = mavrel::uploader::read_kept_queue(read_file(kept_file));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->dest_dir, "Rodaje día 1/");
  ASSERT_EQ(kept->items.size(), 1u) << "only what is unfinished";
  EXPECT_EQ(kept->items[0].upload_id, big.upload_id);
  EXPECT_EQ(fs::status(kept_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A retry of the previous account's item finds nothing to send.
  EXPECT_EQ(ok(call("retry", {{"id", ids[0]}})), "null");
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(service.issued_keys().size(), keys_before);

  // What she drops goes to her company's root, and nothing more reaches the other company.
  const auto mine = add({file("mine.mov", 20)});
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(item(mine[0]).status, ItemStatus::Done) << item(mine[0]).error.value_or("");
  const auto keys = service.issued_keys();
  EXPECT_EQ(std::vector<std::string>(keys.begin() + static_cast<std::ptrdiff_t>(keys_before), keys.end()),
            std::vector<std::string>{"bravo/mine.mov"});
  // She leaves a paused item of her own, stopped by her sign-out.
  store.push_fault(hold("hers.mov", 2));
  const auto hers = add({file("hers.mov", kTwoParts)});
  ASSERT_TRUE(store.wait_until([&] { return item(hers[0]).etags.size() == 1; }))
      << ::testing::PrintToString(statuses()) << " held " << store.held();
  const Item hers_running = item(hers[0]);
  ASSERT_EQ(ok(call("logout")), "null");
  EXPECT_FALSE(mentioned_since(service, bea_from, *big.upload_id));
  EXPECT_FALSE(mentioned_since(service, bea_from, *big.key));
  EXPECT_TRUE(service.aborted_uploads().empty());

  // A restart, and ana is back: her queue and destination come back, and the upload that her
  // sign-out stopped goes on with the same multipart upload, sending only its missing part.
  stop();
  start();
  const auto ana_from = service.requests().size();
  ASSERT_TRUE(login(kAna).ok());
  EXPECT_TRUE(has_substr(ok(call("get_state")), R"("dest_dir":"Rodaje día 1/")"));
  ASSERT_TRUE(eventually([&] { return idle(); })) << ::testing::PrintToString(statuses());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"big.mov:done"}));
  ASSERT_EQ(service.completed_uploads().size(), 1u);
  EXPECT_EQ(service.completed_uploads().back().upload_id, *big.upload_id);
  EXPECT_TRUE(store.object("acme/Rodaje día 1/big.mov"));
  EXPECT_FALSE(fs::exists(kept_file)) << "given back: the queue file holds it now";
  EXPECT_FALSE(mentioned_since(service, ana_from, *hers_running.upload_id)) << "bea's upload is not ana's";
  ASSERT_EQ(ok(call("logout")), "null");

  // And bea's own comes back to her: paused, since the restart came after her sign-out (a restart
  // resumes nothing), with her multipart upload, which goes on when she resumes it.
  ASSERT_TRUE(login(kBea).ok());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"hers.mov:paused"}));
  EXPECT_EQ(item(hers[0]).upload_id, hers_running.upload_id);
  ASSERT_EQ(ok(call("resume_paused")), "null");
  ASSERT_TRUE(eventually([&] { return idle(); })) << ::testing::PrintToString(statuses());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"hers.mov:done"}));
  EXPECT_EQ(service.completed_uploads().back().upload_id, *hers_running.upload_id);
  EXPECT_TRUE(store.object("bravo/hers.mov"));
  EXPECT_TRUE(service.aborted_uploads().empty());
}

// A sign-in that fails changes nothing: what was going up goes on, under the session that was
// there, and so does a queue that was paused by a restart rather than by a sign-out.
TEST_F(Accounts, AFailedSignInChangesNothingInTheQueue) {
  start();
  ASSERT_TRUE(login(kAna).ok());
  store.push_fault(hold("a.mov", 2));
  const auto ids = add({file("a.mov", kTwoParts), file("b.mov", 10), file("c.mov", 10)});
  ASSERT_TRUE(store.wait_until([&] { return store.held() == 1 && item(ids[0]).etags.size() == 1; }))
      << ::testing::PrintToString(statuses());
  const Item a = item(ids[0]);

  for (const Person& who : {Person{kAna.email, "mal"}, Person{kBea.email, "mal"}}) {
    EXPECT_TRUE(has_substr(rejection(login(who)), "Email o contraseña incorrectos"));
    EXPECT_EQ(up().gate(), UploadGate::Open) << who.email;
  }
  store.release_holds(true);
  ASSERT_TRUE(eventually([&] { return idle(); })) << ::testing::PrintToString(statuses());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"a.mov:done", "b.mov:done", "c.mov:done"}));
  ASSERT_EQ(service.completed_uploads().size(), 1u);
  EXPECT_EQ(service.completed_uploads()[0].upload_id, *a.upload_id) << "the same upload went on";
  EXPECT_EQ(read_file(config() / "pc-account.json"), R"({"email":"ana@acme.example"})");
}

// A stored queue: one paused multipart upload of the previous run, to the folder Rodaje/.
class StoredQueue : public Accounts {
 protected:
  void write_installation(const std::optional<std::string>& record, const std::optional<std::string>& email) {
    const auto big = file("big.mov", kTwoParts);
    json it = json::object();
    it["id"] = "i1";
    it["path"] = big.string();
    it["name"] = "big.mov";
    it["size"] = kTwoParts;
    it["mtime"] = 1700000000.5;
    it["dest_dir"] = "Rodaje/";
    it["status"] = "paused";
    it["loaded"] = kPart;
    it["error"] = nullptr;
    it["verified"] = false;
    it["key"] = "acme/Rodaje/big.mov";
    it["upload_id"] = "u-ana";
    it["part_size"] = kPart;
    it["etags"] = {{"1", "\"0123456789abcdef0123456789abcdef\""}};
    write_file(config() / "pc-queue.json", json::array({it}).dump());
    settings = "{\n  \"server\": null,\n  \"email\": " + (email ? "\"" + *email + "\"" : std::string("null")) +
               ",\n  \"dest_dir\": \"Rodaje/\"\n}";
    write_file(config() / "pc-settings.json", settings);
    if (record) write_file(config() / "pc-account.json", json{{"email", *record}}.dump());
  }
  std::string settings;
};

TEST_F(StoredQueue, AfterARestartOnlyTheAccountThatLeftTheQueueFindsIt) {
  struct Case {
    const char* what;
    std::optional<std::string> record;          // pc-account.json
    std::optional<std::string> settings_email;  // pc-settings.json's "email"
    Person who;                                 // the stored session's account
    bool kept;
  };
  const Case cases[] = {
      {"the recorded account", kAna.email, std::nullopt, kAna, true},
      {"another account than the recorded one", kAna.email, kBea.email, kBea, false},
      {"no record yet: the settings' address is the owner", std::nullopt, kAna.email, kAna, true},
      {"no record yet: another account than the settings' address", std::nullopt, kAna.email, kBea, false},
      {"nobody has signed in yet: the first account takes the queue", std::nullopt, std::nullopt, kBea, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config());
    write_installation(c.record, c.settings_email);
    const auto aborted_before = service.aborted_uploads().size();
    start(service.open_session(c.who.email));
    ASSERT_TRUE(has_substr(ok(call("session_check")), std::string("\"email\":\"") + c.who.email + "\""));

    const auto snap = up().snapshot();
    if (c.kept) {
      ASSERT_EQ(snap.items.size(), 1u);
      EXPECT_EQ(snap.items[0].status, ItemStatus::Paused);
      EXPECT_EQ(snap.items[0].upload_id, std::optional<std::string>("u-ana"));
      EXPECT_EQ(snap.dest_dir, "Rodaje/");
      EXPECT_EQ(service.aborted_uploads().size(), aborted_before);
      EXPECT_EQ(read_file(config() / "pc-settings.json"), settings) << "not rewritten";
    } else {
      EXPECT_TRUE(snap.items.empty());
      EXPECT_EQ(snap.dest_dir, "");
      EXPECT_EQ(service.aborted_uploads().size(), aborted_before) << "kept for the account that left it";
      const auto kept =
          mavrel::uploader::read_kept_queue(read_file(mavrel::uploader::kept_queue_path(config(), kAna.email)));
      ASSERT_TRUE(kept);
      ASSERT_EQ(kept->items.size(), 1u);
      EXPECT_EQ(kept->items[0].status, ItemStatus::Paused) << "paused by the restart, not by this change";
      EXPECT_EQ(kept->items[0].upload_id, std::optional<std::string>("u-ana"));
      EXPECT_EQ(kept->dest_dir, "Rodaje/");
      EXPECT_EQ(read_file(config() / "pc-settings.json"),
                "{\n  \"server\": null,\n  \"email\": " +
                    (c.settings_email ? "\"" + *c.settings_email + "\"" : std::string("null")) +
                    ",\n  \"dest_dir\": \"\"\n}");
      const auto saved = mavrel::uploader::read_items_json(read_file(config() / "pc-queue.json"));
      ASSERT_TRUE(saved);
      EXPECT_TRUE(saved->empty());
    }
    // From now on the queue is recorded as this account's.
    EXPECT_EQ(read_file(config() / "pc-account.json"), std::string(R"({"email":")") + c.who.email + "\"}");
    stop();
  }
}

// A change of accounts cut short by a kill after it kept the queue aside, before the queue file
// let go of it: the account's next sign-in takes back what is not in the queue already, once.
TEST_F(StoredQueue, WhatAKilledChangeOfAccountsKeptAsideComesBackOnce) {
  write_installation(std::string(kAna.email), std::nullopt);
  const fs::path other_file = file("other.mov", 10);
  Item other = Item::make(other_file,
                          std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                              std::chrono::file_clock::to_sys(fs::last_write_time(other_file))),
                          10, "Rodaje/");
  other.id = "i2";
  other.status = ItemStatus::Queued;  // stopped by that change: it goes on
  Item stored = *mavrel::uploader::read_items_json(read_file(config() / "pc-queue.json"))->begin();
  Item gone = Item::make(tmp / "card" / "gone.mov", std::chrono::system_clock::now(), 10, "Rodaje/");
  const fs::path kept_file = mavrel::uploader::kept_queue_path(config(), kAna.email);
  write_file(kept_file, mavrel::uploader::write_kept_queue({kAna.email, "Rodaje/", {stored, other, gone}}));

  start(service.open_session(kAna.email));
  ASSERT_TRUE(has_substr(ok(call("session_check")), kAna.email));
  ASSERT_TRUE(eventually([&] { return idle(); })) << ::testing::PrintToString(statuses());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"big.mov:paused", "other.mov:done"}));
  EXPECT_FALSE(fs::exists(kept_file));
  EXPECT_TRUE(service.aborted_uploads().empty());

  // A file of another account's, or one that does not read, is moved aside, not lost.
  write_file(kept_file, "{\"email\":\"bea@bravo.example\",\"dest_dir\":\"\"}\n[]");
  ASSERT_EQ(ok(call("logout")), "null");
  ASSERT_TRUE(login(kAna).ok());
  EXPECT_FALSE(fs::exists(kept_file));
  EXPECT_TRUE(fs::exists(kept_file.native() + ".bad"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"big.mov:paused", "other.mov:done"}));
  // And the user hears where it went.
  EXPECT_EQ(told_lines(), (std::vector<std::string>{"Mavrel: no se pudo leer la cola guardada de " + std::string(kAna.email) +
                                                    ": se conserva aparte en " + kept_file.native() + ".bad\n"}));

  // A second such file goes beside the first, never over it.
  write_file(kept_file, "not a kept queue");
  ASSERT_EQ(ok(call("logout")), "null");
  ASSERT_TRUE(login(kAna).ok());
  EXPECT_FALSE(fs::exists(kept_file));
  EXPECT_EQ(read_file(kept_file.native() + ".bad"), "{\"email\":\"bea@bravo.example\",\"dest_dir\":\"\"}\n[]");
  EXPECT_EQ(read_file(kept_file.native() + ".bad-2"), "not a kept queue");
}

TEST_F(Accounts, AnExpiredSessionPausesTheQueueUntilTheSameAccountSignsInAgain) {
  start();
  ASSERT_TRUE(login(kAna).ok());
  ASSERT_EQ(ok(call("set_dest", {{"dest", "Rodaje"}})), "null");
  store.push_fault(hold("a.mov", 2));
  store.push_fault(hold("b.mov", 2));
  const auto ids = add({file("a.mov", kTwoParts), file("b.mov", kTwoParts), file("c.mov", 10)});
  ASSERT_TRUE(store.wait_until([&] {
    return store.held() == 2 && item(ids[0]).etags.size() == 1 && item(ids[1]).etags.size() == 1;
  })) << ::testing::PrintToString(statuses());
  const Item a = item(ids[0]);
  const Item b = item(ids[1]);

  // The service ends the session while both parts are on their way: the uploads that ask it
  // anything more learn that the session ran out.
  const std::size_t before = service.requests().size();
  service.expire_sessions();
  store.release_holds();
  ASSERT_TRUE(eventually([&] { return idle(); })) << ::testing::PrintToString(statuses());
  workers_ended();

  // Nothing failed: the whole queue waits, paused, with its uploads, and nothing more was sent
  // (neither the third file, nor the run's end).
  EXPECT_EQ(statuses(), (std::vector<std::string>{"a.mov:paused", "b.mov:paused", "c.mov:paused"}));
  for (const auto& [id, was] : {std::pair{ids[0], a}, std::pair{ids[1], b}}) {
    const Item now = item(id);
    EXPECT_EQ(now.error, std::nullopt);
    EXPECT_EQ(now.upload_id, was.upload_id);
    EXPECT_EQ(now.etags.count(1), 1u);
  }
  for (const auto& path : paths_since(before)) EXPECT_EQ(path, "/api/upload/complete");
  EXPECT_TRUE(service.aborted_uploads().empty());
  EXPECT_EQ(up().gate(), UploadGate::SessionExpired);

  // The page learns of it from its poll, and nothing can start until someone signs in.
  EXPECT_EQ(rejection(call("get_state")), kExpired);
  EXPECT_EQ(rejection(call("resume_paused")), kExpired);
  EXPECT_EQ(rejection(call("add_paths", {{"paths", json::array()}})), kExpired);
  EXPECT_EQ(json::parse(ok(call("get_settings")))["dest_dir"], "Rodaje/");
  const auto saved = mavrel::uploader::read_items_json(read_file(config() / "pc-queue.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 3u);
  for (const auto& it : *saved) EXPECT_EQ(it.status, ItemStatus::Paused) << it.name;

  // Signed in again, the same account finds its queue and finishes it by itself, with the same
  // uploads.
  const auto inits = service.requests_to("/api/upload/init").size();
  ASSERT_TRUE(login(kAna).ok());
  EXPECT_TRUE(has_substr(ok(call("get_state")), R"("dest_dir":"Rodaje/")"));
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"a.mov:done", "b.mov:done", "c.mov:done"}));
  std::multiset<std::string> completed;
  for (const auto& c : service.completed_uploads()) completed.insert(c.upload_id);
  EXPECT_EQ(completed, (std::multiset<std::string>{*a.upload_id, *b.upload_id}));
  EXPECT_EQ(service.requests_to("/api/upload/init").size(), inits + 1) << "only c.mov was announced";
}

}  // namespace
