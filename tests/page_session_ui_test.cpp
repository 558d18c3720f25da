// The destination picker against a slow or ending session, in the real window: an administrator
// can neither use nor create at the root before a listing has said where the picker stands, and a
// session that runs out while the picker asks the service sends the user back to sign in.
#include "support/page_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace mavrel;
using namespace mavrel::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class PageSession : public PageWindow {
 protected:
  // The service keeps every listing while the gate is shut (bounded, should the test stop early).
  void hold_listings() {
    service.set_handler([this](const RecordedRequest& r) -> std::optional<Reply> {
      if (r.path != "/api/ls") return std::nullopt;
      ++listings_asked;
      std::unique_lock lock(gate_);
      gate_open_.wait_for(lock, 60s, [&] { return open_; });
      return std::nullopt;
    });
  }
  void gate(bool open) {
    {
      std::lock_guard lock(gate_);
      open_ = open;
    }
    gate_open_.notify_all();
  }
  void TearDown() override {
    gate(true);
    PageWindow::TearDown();
    service.set_handler(nullptr);
  }
  json buttons() {
    return js("return [document.getElementById('dest-use').disabled, document.getElementById('create-folder').disabled];");
  }

  std::atomic<int> listings_asked{0};

 private:
  std::mutex gate_;
  std::condition_variable gate_open_;
  bool open_ = false;
};

TEST_F(PageSession, AnAdministratorCannotUseOrCreateAtTheRootBeforeAListingArrives) {
  hold_listings();
  ASSERT_NO_FATAL_FAILURE(open(service.open_session(kAdminEmail)));
  // From the first paint, before the script has done anything with them.
  EXPECT_EQ(buttons(), (json{true, true}));
  ASSERT_TRUE(wait_js("document.getElementById('dropzone').classList.contains('disabled')"));

  click("#change-dest");
  ASSERT_TRUE(pump_until([&] { return listings_asked.load() == 1; }));
  EXPECT_TRUE(shown("dest-modal"));
  EXPECT_EQ(buttons(), (json{true, true}));
  js(R"(const f = document.getElementById('new-folder'); f.value = 'RaizIndebida';
        f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return null;)");

  gate(true);
  ASSERT_TRUE(wait_js("document.querySelectorAll('#folders .folder').length === 2"));
  EXPECT_EQ(buttons(), (json{true, true}));  // the root, for an administrator
  EXPECT_TRUE(service.requests_to("/api/mkdir").empty());
  click("#folders .folder[data-p='acme/']");
  ASSERT_TRUE(wait_js("page.pickerPath === 'acme/'"));
  EXPECT_EQ(buttons(), (json{false, false}));
  click("#dest-cancel");

  // After a sign-out the next user's picker waits for a listing of its own, whatever the last
  // listing left the buttons at.
  click("#logout");
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  EXPECT_EQ(buttons(), (json{true, true}));
  sign_in(kAdminEmail, kAdminPassword);
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  gate(false);
  click("#change-dest");
  ASSERT_TRUE(pump_until([&] { return listings_asked.load() == 3; }));
  EXPECT_EQ(js("return page.pickerPath;"), "acme/");
  EXPECT_EQ(buttons(), (json{true, true}));
  EXPECT_EQ(backend->dest_dir(), "");
}

TEST_F(PageSession, AnExpiredSessionInThePickerGoesBackToSignInWithTheEmailKept) {
  write_file(config_dir / "pc-settings.json", R"({"server": null, "email": "ana@acme.example", "dest_dir": null})");
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));

  // The listing answers that the session ran out.
  service.expire_sessions();
  click("#change-dest");
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  EXPECT_FALSE(shown("main"));
  EXPECT_FALSE(shown("dest-modal"));
  EXPECT_EQ(js("return [document.querySelectorAll('.spinner').length, page.timer, page.user];"), (json{0, nullptr, nullptr}));
  EXPECT_EQ(js("return document.getElementById('email').value;"), kCompanyEmail);
  EXPECT_TRUE(wait_js("document.activeElement && document.activeElement.id === 'password'"));
  EXPECT_EQ(text("#login-error"), "Sesión caducada. Vuelve a entrar.");

  // Signed in again, the folder creation answers that the session ran out.
  sign_in(kCompanyEmail, kCompanyPassword);
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  EXPECT_EQ(text("#login-error"), "");
  click("#change-dest");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#folders .folder').length === 1"));
  service.expire_sessions();
  js("document.getElementById('new-folder').value = 'Día 9'; return null;");
  click("#create-folder");
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  EXPECT_FALSE(shown("dest-modal"));
  EXPECT_EQ(js("return [document.querySelectorAll('.spinner').length, page.timer];"), (json{0, nullptr}));
  EXPECT_EQ(js("return document.getElementById('email').value;"), kCompanyEmail);
  EXPECT_EQ(text("#dest-error"), "");
}

namespace fs = std::filesystem;
using PageStart = PageWindow;

TEST_F(PageStart, FirstScreenTellsOfAQueueFileKeptAside) {
  fs::create_directories(config_dir);
  write_file(config_dir / "pc-queue.json", "[{\"id\":\"a\",");
  ASSERT_NO_FATAL_FAILURE(open(std::nullopt));
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden') && "
                      "!document.getElementById('start-notice').classList.contains('hidden')"));
  const std::string shown = js("return document.getElementById('start-notice').textContent;");
  EXPECT_TRUE(shown.starts_with("No se pudo leer la cola guardada: se conserva aparte en " +
                                (config_dir / "pc-queue.json.bad-").string()))
      << shown;
  js("document.getElementById('start-notice').click(); return null;");
  EXPECT_TRUE(js("return document.getElementById('start-notice').classList.contains('hidden');").get<bool>());
}

}  // namespace

