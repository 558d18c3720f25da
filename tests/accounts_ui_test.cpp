// Accounts in the real window (WebKitGTK under Xvfb, the real dispatcher, service client and upload
// engine, the fake service and object store on loopback), as the users who found the faults met
// them: an editor signs out half-way through an upload and an administrator signs in; the editor
// signs in again; the service ends the session while files go up.
#include "support/page_window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace mavrel;
using namespace mavrel::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::uint64_t kTwoParts = 33'554'432 + 1000;  // a multipart upload of two parts

PutFault hold(const std::string& name, std::uint32_t part) {
  PutFault f;
  f.kind = PutFault::Kind::Hold;
  f.match = [name, part](const StoreRequest& r) { return r.key.ends_with("/" + name) && r.part_number() == part; };
  return f;
}

class AccountsWindow : public PageWindow {
 protected:
  static constexpr const char* kEditor = kCompanyEmail;  // the company's editor
  static constexpr const char* kEditorPassword = kCompanyPassword;

  void SetUp() override {
    PageWindow::SetUp();
    service.add_folder("acme/Rodaje día 1/");
  }
  // Closing at a test's end lets what is under way end on its own.
  void TearDown() override { close(Transfers::LetEnd); }

  // The back end over the configuration folder as start-up builds it, with the editor's session
  // stored as her last sign-in left it, and the window on the page, at its main screen.
  void open() {
    write_file(config_dir / "pc-settings.json",
               "{\n  \"server\": null,\n  \"email\": \"" + std::string(kEditor) + "\",\n  \"dest_dir\": null\n}");
    ASSERT_NO_FATAL_FAILURE(PageWindow::open(company_cookie));
    ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  }

  // Waits (bounded) until the back end's state holds, keeping the window's loop running.
  bool wait_back_end(const std::function<bool()>& pred) {
    const bool ok = pump_until(pred);
    EXPECT_TRUE(ok) << describe();
    return ok;
  }
  void sign_out() {
    click("#user-btn");
    click("#logout");
    ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  }
  void drop(const std::vector<std::string>& paths) {
    js("window.__mavrelHostEmit('drag-drop', " + json{{"type", "drop"}, {"paths", paths}}.dump() + "); return null;");
  }
  // The destination, chosen in the picker as a user does.
  void choose_destination(const std::string& folder) {
    click("#change-dest");
    ASSERT_TRUE(wait_js("document.querySelector(" + json("#folders .folder[data-p='" + folder + "']").dump() + ")"));
    click("#folders .folder[data-p='" + folder + "']");
    ASSERT_TRUE(wait_js("page.pickerPath === " + json(folder).dump()));
    click("#dest-use");
    ASSERT_TRUE(wait_js("document.getElementById('dest-modal').classList.contains('hidden')"));
  }
  std::string file(const std::string& name, std::uint64_t size) {
    const auto p = dir / "card" / name;
    std::filesystem::create_directories(p.parent_path());
    write_file(p, "");
    std::filesystem::resize_file(p, size);
    return p.string();
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& it : backend->snapshot().items) out.push_back(it.name + ":" + std::string(status_name(it.status)));
    return out;
  }
  std::string describe() { return ::testing::PrintToString(statuses()); }
  // The editor's window at its main screen, "Rodaje día 1/" chosen, and big.mov dropped: a
  // multipart upload whose second part the store holds. Check with ASSERT_NO_FATAL_FAILURE.
  void start_held_upload() {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(choose_destination("Rodaje día 1/"));
    store.push_fault(hold("big.mov", 2));
    drop({file("big.mov", kTwoParts)});
    ASSERT_TRUE(wait_back_end([&] { return store.held() == 1 && backend->snapshot().items.size() == 1; }));
  }
  // The queue's rows as the page shows them: class and sub-text.
  json rows() {
    return js(R"(return [...document.querySelectorAll('#queue .item')].map((r) =>
        [r.className, r.querySelector('.name').textContent, r.querySelector('.sub').textContent]);)");
  }
};

TEST_F(AccountsWindow, AnAdministratorWhoSignsInAfterAnEditorInheritsNothingOfHers) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(choose_destination("Rodaje día 1/"));
  ASSERT_TRUE(wait_js("document.getElementById('dest').textContent === 'Rodaje día 1'"));
  store.push_fault(hold("big.mov", 2));
  store.push_fault(hold("toma.mov", 0));
  drop({file("big.mov", kTwoParts), file("toma.mov", 1000)});
  ASSERT_TRUE(wait_back_end([&] { return store.held() == 2 && backend->snapshot().items.size() == 2; }));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.running').length === 2"));
  const auto big = *backend->get_item(backend->snapshot().items[0].id);
  ASSERT_TRUE(big.upload_id);

  // She signs out half-way: what was going up stops, kept for her, and nothing was given up.
  ASSERT_NO_FATAL_FAILURE(sign_out());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"big.mov:paused", "toma.mov:paused"}));
  EXPECT_EQ(backend->get_item(big.id)->upload_id, big.upload_id);
  EXPECT_TRUE(service.aborted_uploads().empty());
  EXPECT_FALSE(backend->status().running);

  // The administrator signs in on the same machine: no destination and no items of hers (kept
  // aside for her, her unfinished upload untouched); the drop zone waits for a company's folder.
  const auto keys_before = service.issued_keys().size();
  sign_in(kAdminEmail, kAdminPassword);
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  EXPECT_EQ(text("#company"), "Administración");
  ASSERT_TRUE(wait_js("document.getElementById('dest').textContent === 'Elige la carpeta de una empresa'"));
  EXPECT_TRUE(js("return document.getElementById('dropzone').classList.contains('disabled');").get<bool>());
  EXPECT_FALSE(shown("queue"));
  EXPECT_EQ(text("#status"), "Sin subidas");
  EXPECT_TRUE(backend->snapshot().items.empty());
  EXPECT_TRUE(service.aborted_uploads().empty());
  EXPECT_TRUE(std::filesystem::exists(kept_queue_file(config_dir, kEditor)));

  // A file he drops goes nowhere until he has chosen a company's folder.
  drop({file("suyo.mov", 10)});
  ASSERT_TRUE(wait_js("!document.getElementById('dest-modal').classList.contains('hidden')"));
  EXPECT_TRUE(backend->snapshot().items.empty());
  EXPECT_EQ(service.issued_keys().size(), keys_before);
}

TEST_F(AccountsWindow, TheSameEditorSignsInAgainAndFindsHerQueueAndDestination) {
  ASSERT_NO_FATAL_FAILURE(start_held_upload());
  const std::string id = backend->snapshot().items[0].id;
  ASSERT_TRUE(wait_back_end([&] { return backend->get_item(id)->etags.size() == 1; }));
  const auto upload_id = backend->get_item(id)->upload_id;

  ASSERT_NO_FATAL_FAILURE(sign_out());
  EXPECT_EQ(js("return document.getElementById('email').value;"), kEditor);
  // Her queue and destination as she left them; what the sign-out stopped goes on by itself.
  sign_in(kEditor, kEditorPassword);
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  EXPECT_EQ(text("#dest"), "Rodaje día 1");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.done').length === 1"));
  ASSERT_EQ(service.completed_uploads().size(), 1u);
  EXPECT_EQ(service.completed_uploads()[0].upload_id, *upload_id) << "resumed, not started again";
  EXPECT_TRUE(store.object("acme/Rodaje día 1/big.mov"));
}

TEST_F(AccountsWindow, AnExpiredSessionSendsThePageToSignInAndTheQueueWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(start_held_upload());
  ASSERT_TRUE(wait_js("document.querySelector('#status .spinner')"));
  const std::string id = backend->snapshot().items[0].id;

  // The service ends the session while the last part goes up: the upload stops, kept, and the
  // page goes back to sign-in with the address kept and no spinner left turning.
  service.expire_sessions();
  store.release_holds();
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  EXPECT_FALSE(shown("main"));
  EXPECT_EQ(js("return document.getElementById('email').value;"), kEditor);
  ASSERT_TRUE(wait_back_end([&] { return !backend->status().running; }));
  const auto paused = *backend->get_item(id);
  EXPECT_EQ(paused.status, uploader::ItemStatus::Paused);
  EXPECT_EQ(paused.error, std::nullopt);
  EXPECT_TRUE(paused.upload_id);
  EXPECT_TRUE(service.requests_to("/api/upload/done").empty());

  sign_in(kEditor, kEditorPassword);
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  EXPECT_EQ(text("#dest"), "Rodaje día 1");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.done').length === 1"));
  ASSERT_EQ(service.completed_uploads().size(), 1u);
  EXPECT_EQ(service.completed_uploads()[0].upload_id, *paused.upload_id);
}

}  // namespace
