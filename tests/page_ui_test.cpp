// The page in the real window: WebKitGTK under Xvfb, the real command dispatcher, service client and
// upload engine, against the fake service and the fake object store on loopback. Each test drives
// the page with script evaluated in it, as a user's clicks would, and checks what it shows.
#include "support/page_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <vector>

using namespace mavrel;
using namespace mavrel::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class PageTest : public PageWindow {
 protected:
  // Closing at a test's end lets what is under way end on its own.
  void TearDown() override { close(Transfers::LetEnd); }

  // A command's round trip through the page's bridge: a message the page posted before it has
  // reached the dispatcher, and an answer handed to the page before it has been handled.
  void round_trip() { js("await hostBridge.invoke('get_settings'); return null;"); }
  // Keeps the main loop (and the page) running for a while. Only for animations that a snapshot
  // should not catch half-way; never as a wait for something to happen or not.
  void settle(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    pump_until([&] { return std::chrono::steady_clock::now() >= until; });
  }
  // A native drag-and-drop notification, as the shell hands it to the page.
  void drag(const std::string& type, const std::vector<std::string>& paths = {}) {
    json payload{{"type", type}};
    if (type == "drop") payload["paths"] = paths;
    js("window.__mavrelHostEmit('drag-drop', " + payload.dump() + "); return null;");
  }
  // Each queue row as {status, name, sub, title}.
  json rows() {
    return js(R"(return [...document.querySelectorAll('#queue .item')].map((r) => ({
        cls: r.className, name: r.querySelector('.name').textContent, sub: r.querySelector('.sub').textContent,
        title: r.querySelector('.name').title, rm: r.querySelector('.rm').title,
        retry: !!r.querySelector('[data-act=retry]'), bar: r.querySelector('.bar-fill')?.style.width ?? null })); )");
  }
  void snapshot(const std::string& name) {
    settle(400ms);  // the progress bar's and the drop zone's short animations
    EXPECT_TRUE(snapshot_to(name)) << name;
  }
  // Writes local files under the test folder and returns their paths.
  std::string make_file(const std::string& rel, std::uint64_t size) {
    const auto p = dir / rel;
    write_file(p, std::string(size, 'x'));
    return p.string();
  }
};

// ---- Small pure parts of the script, through the page itself --------------------------------

TEST_F(PageTest, SizesEscapingAndProgressWidths) {
  ASSERT_NO_FATAL_FAILURE(open(std::nullopt));
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  struct Case {
    const char* expr;
    json expected;
  } cases[] = {
      {"page.fmt(812.6) + '/s'", "812 bytes/s"},
      {"page.fmt(null) + '/s'", "0 bytes/s"},
      {"page.fmt(0)", "0 bytes"},
      {"page.fmt(-5)", "0 bytes"},
      {"page.fmt(999)", "999 bytes"},
      {"page.fmt(1000)", "1.0 KB"},
      {"page.fmt(999999)", "1000.0 KB"},
      {"page.fmt(1500000)", "1.5 MB"},
      {"page.fmt(1050)", "1.1 KB"},  // an exact half goes up
      {"page.fmt(5000e12)", "5000.0 TB"},
      {"page.esc(`<a href=\"x\">Tom & Jerry's</a>`)", "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
      {"page.esc(null) + page.esc(undefined)", ""},
      {"page.esc(42)", "42"},
      // A running row's bar: empty for a file of size 0, full when more was sent than the size.
      {"page.barWidth({ status: 'running', size: 0, loaded: 0 })", "0.0%"},
      {"page.barWidth({ status: 'running', size: 10, loaded: 25 })", "100.0%"},
      {"page.barWidth({ status: 'running', size: 3, loaded: 1 })", "33.3%"},
      {"/width: ?([0-9.]+)%/.exec(page.itemHTML({ id: 'a', name: 'n', status: 'running', size: 3, loaded: 1, dest_dir: '' }))[1]",
       "33.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(js(std::string("return ") + c.expr + ";"), c.expected) << c.expr;
}

// The page's table of what a row shows of each status is the engine's: the same statuses, each
// with the same icon, label and buttons, and a row of each status shows them so.
TEST_F(PageTest, EachStatusRowShowsWhatTheEnginesTableOfStatesSays) {
  ASSERT_NO_FATAL_FAILURE(open(std::nullopt));
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  const json table = js("return Object.fromEntries(Object.entries(page.rowStates));");
  ASSERT_EQ(table.size(), uploader::kStatusMeanings.size()) << table.dump();
  for (const auto& m : uploader::kStatusMeanings) {
    const std::string name(m.name), actions(m.page_actions);
    SCOPED_TRACE(name);
    ASSERT_TRUE(table.contains(name));
    EXPECT_EQ(table[name],
              (json{{"icon", std::string(m.page_icon)}, {"label", std::string(m.page_label)}, {"actions", actions}}));

    const json row = js("const row = page.makeRow(); page.fillRow(row, { id: 'i', name: 'n', dest_dir: '', size: 1500,"
                        " loaded: 700, error: 'Falló', status: '" + name + "' });"
                        " return { icon: row.icon.className, sub: row.sub.textContent, rm: row.rm.title,"
                        " shown: row.rm.dataset.shown, retry: !!row.el.querySelector('[data-act=retry]') };");
    std::string label(m.page_label);
    for (const auto& [field, text] : {std::pair<std::string, std::string>{"{size}", "1.5 KB"},
                                      {"{loaded}", "700 bytes"}, {"{error}", "Falló"}})
      if (const auto at = label.find(field); at != std::string::npos) label.replace(at, field.size(), text);
    const bool cancels = actions.starts_with("cancel");
    EXPECT_EQ(row, (json{{"icon", "ico " + std::string(m.page_icon)},
                         {"sub", label},
                         {"rm", cancels ? "Cancelar" : "Quitar"},
                         {"shown", cancels ? "cancel" : "remove"},
                         {"retry", actions.find("retry") != std::string::npos}}));
  }
}

// ---- Start ------------------------------------------------------------------------------------

TEST_F(PageTest, StartWithoutSessionShowsSignInThenWrongAndRightPassword) {
  write_file(config_dir / "pc-settings.json", R"({"server": null, "email": "ana@acme.example", "dest_dir": null})");
  ASSERT_NO_FATAL_FAILURE(open(std::nullopt));
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  EXPECT_FALSE(shown("main"));
  EXPECT_TRUE(service.requests_to("/api/me").empty());  // no stored session: nothing to check
  EXPECT_EQ(js("return document.getElementById('email').value;"), kCompanyEmail);
  EXPECT_TRUE(wait_js("document.activeElement && document.activeElement.id === 'password'"));
  EXPECT_EQ(js("return page.timer;"), nullptr);
  snapshot("page-sign-in.png");

  sign_in(kCompanyEmail, "mala");
  ASSERT_TRUE(wait_js("document.getElementById('login-error').textContent !== ''"));
  EXPECT_EQ(text("#login-error"), "Servidor: 401 Email o contraseña incorrectos");
  EXPECT_EQ(js("return [email.value, password.value, document.getElementById('login-btn').disabled];"),
            (json{kCompanyEmail, "mala", false}));
  EXPECT_TRUE(shown("login"));

  sign_in(kCompanyEmail, kCompanyPassword);
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  EXPECT_FALSE(shown("login"));
  EXPECT_EQ(text("#login-error"), "");
  EXPECT_EQ(js("return document.getElementById('password').value;"), "");
  EXPECT_EQ(text("#company"), "Acme Producciones");
  EXPECT_EQ(text("#user-email"), kCompanyEmail);
  ASSERT_TRUE(wait_js("document.getElementById('dest').textContent === 'Raíz de la empresa'"));
  EXPECT_EQ(text("#status"), "Sin subidas");
  EXPECT_FALSE(shown("queue"));
  EXPECT_EQ(footer(), json::array());
  EXPECT_NE(js("return page.timer;"), nullptr);
}

// The form checks its fields itself and says what is wrong in Spanish, in its error line, with the
// field marked and focused; nothing is sent. The view's own hints never show (they would be in
// the system's language).
TEST_F(PageTest, TheSignInFormChecksItsFieldsInSpanish) {
  ASSERT_NO_FATAL_FAILURE(open(std::nullopt));
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  struct Case {
    const char* email;
    const char* password;
    const char* said;
    const char* field;
  };
  const Case cases[] = {
      {"", "secreto", "Escribe tu email.", "email"},
      {"   ", "", "Escribe tu email.", "email"},
      {"ana", "secreto", "Ese email no está bien escrito.", "email"},
      {"ana@", "secreto", "Ese email no está bien escrito.", "email"},
      {"ana @acme.example", "secreto", "Ese email no está bien escrito.", "email"},
      {kCompanyEmail, "", "Escribe tu contraseña.", "password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.email) + " / " + c.password);
    js("document.getElementById('login-error').textContent = ''; email.blur(); password.blur(); return null;");
    sign_in(c.email, c.password);
    ASSERT_TRUE(wait_js("document.getElementById('login-error').textContent !== ''"));
    EXPECT_EQ(text("#login-error"), c.said);
    EXPECT_EQ(js("return [document.activeElement.id, document.activeElement.classList.contains('invalid')];"),
              (json{c.field, true}));
    // Typing in the field takes the mark away.
    js("document.activeElement.dispatchEvent(new Event('input')); return null;");
    EXPECT_EQ(js("return document.querySelectorAll('.invalid').length;"), 0);
  }
  round_trip();
  EXPECT_EQ(asked("login"), 0);
  // A well-formed pair is sent as typed.
  sign_in(" ana@acme.example", kCompanyPassword);
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  EXPECT_EQ(asked("login"), 1);
}

TEST_F(PageTest, StartWithStoredSessionGoesStraightToTheMainScreen) {
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  EXPECT_FALSE(shown("login"));
  EXPECT_EQ(text("#company"), "Acme Producciones");
  EXPECT_EQ(text("#dz-title"), "Arrastra aquí la tarjeta o la carpeta del día");
  EXPECT_EQ(js("return [document.getElementById('pick-folder').disabled, document.getElementById('pick-files').disabled];"),
            (json{false, false}));
  EXPECT_EQ(service.requests_to("/api/me").size(), 1u);
}

TEST_F(PageTest, StartWithExpiredSessionShowsSignIn) {
  service.expire_sessions();
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  EXPECT_FALSE(shown("main"));
  EXPECT_EQ(text("#login-error"), "");
}

TEST_F(PageTest, NeitherScreenShowsUntilTheSessionCheckHasFailed) {
  write_file(config_dir / "pc-settings.json", R"({"server": null, "email": "ana@acme.example", "dest_dir": null})");
  // The service takes the session check and keeps it until the test lets it fail.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  service.set_handler([&, released](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.path != "/api/me") return std::nullopt;
    asked = true;
    released.wait_for(60s);  // bounded, should the test stop early
    Reply drop;
    drop.status = 200;
    drop.drop = Reply::Drop::BeforeReply;
    return drop;
  });
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  // The page's start has reached the check and waits for its answer.
  ASSERT_TRUE(pump_until([&] { return asked.load() && this->asked("session_check") == 1; }));
  EXPECT_FALSE(shown("login"));
  EXPECT_FALSE(shown("main"));
  release.set_value();
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  EXPECT_FALSE(shown("main"));
  EXPECT_EQ(text("#login-error"), "");  // the failure's text is shown nowhere
  EXPECT_EQ(js("return document.getElementById('email').value;"), kCompanyEmail);
  EXPECT_TRUE(wait_js("document.activeElement && document.activeElement.id === 'password'"));
  service.set_handler(nullptr);
}

// ---- Administrator and destination picker -------------------------------------------------------

TEST_F(PageTest, AdministratorMustChooseACompanyFolderFirst) {
  const std::string file = make_file("suelto.mov", 500);
  ASSERT_NO_FATAL_FAILURE(open(service.open_session(kAdminEmail)));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  EXPECT_EQ(text("#company"), "Administración");
  ASSERT_TRUE(wait_js("document.getElementById('dropzone').classList.contains('disabled')"));
  EXPECT_EQ(text("#dz-title"), "Elige primero la carpeta de una empresa");
  EXPECT_EQ(text("#dest"), "Elige la carpeta de una empresa");
  EXPECT_EQ(js("return [document.getElementById('pick-folder').disabled, document.getElementById('pick-files').disabled];"),
            (json{true, true}));

  // Files dropped now are not queued: the picker opens at the root instead.
  drag("enter");
  EXPECT_TRUE(shown("drag-overlay"));  // the overlay shows either way
  drag("drop", {file});
  EXPECT_FALSE(shown("drag-overlay"));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#folders .folder').length === 2"));
  EXPECT_TRUE(shown("dest-modal"));
  EXPECT_TRUE(backend->snapshot().items.empty());
  EXPECT_EQ(js(R"(return [...document.querySelectorAll('#crumbs > *')].map((c) => [c.textContent, c.className, c.dataset.p ?? null]);)"),
            (json{{"Raíz", "crumb cur", ""}}));
  EXPECT_EQ(js(R"(return [...document.querySelectorAll('#folders .folder')].map((f) =>
                 [f.dataset.p, f.querySelector('.ico').className, f.querySelector('.n').textContent, f.querySelector('.c').textContent]);)"),
            (json{{"acme/", "ico ico-folder", "Acme Producciones", "1"}, {"bravo/", "ico ico-folder", "Bravo Films", "0"}}));
  EXPECT_EQ(js("return [document.getElementById('dest-use').disabled, document.getElementById('create-folder').disabled];"),
            (json{true, true}));
  snapshot("page-picker-admin-root.png");

  // Enter in the name field creates nothing at the root either.
  js(R"(const f = document.getElementById('new-folder'); f.value = 'Nueva';
        f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return null;)");
  round_trip();
  EXPECT_EQ(asked("mkdir"), 0);
  EXPECT_TRUE(service.requests_to("/api/mkdir").empty());

  // Into a company: the crumbs follow, both buttons come back.
  click("#folders .folder[data-p='acme/']");
  ASSERT_TRUE(wait_js("page.pickerPath === 'acme/'"));
  EXPECT_EQ(js(R"(return [...document.querySelectorAll('#crumbs > *')].map((c) => [c.textContent, c.className]);)"),
            json::array({json::array({"Raíz", "crumb"}), json::array({"›", "muted"}), json::array({"acme", "crumb cur"})}));
  EXPECT_EQ(js("return [document.getElementById('dest-use').disabled, document.getElementById('create-folder').disabled];"),
            (json{false, false}));
  EXPECT_EQ(js(R"(return [...document.querySelectorAll('#folders .folder .n')].map((n) => n.textContent);)"),
            (json{"Rodaje"}));

  // A new folder, by Enter; the picker opens it. Blanks around the name are dropped.
  js(R"(const f = document.getElementById('new-folder'); f.value = '  Día 3 ';
        f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return null;)");
  ASSERT_TRUE(wait_js("page.pickerPath === 'acme/Día 3/'"));
  EXPECT_TRUE(service.has_folder("acme/Día 3/"));
  EXPECT_EQ(js("return document.getElementById('new-folder').value;"), "");
  EXPECT_EQ(js(R"(return [...document.querySelectorAll('#crumbs > *')].map((c) => [c.textContent, c.dataset.p ?? null]);)"),
            json::array({json::array({"Raíz", ""}), json::array({"›", nullptr}), json::array({"acme", "acme/"}),
                         json::array({"›", nullptr}), json::array({"Día 3", "acme/Día 3/"})}));
  EXPECT_EQ(text("#folders .empty"), "Sin subcarpetas");

  // The same name again: the service refuses, the text shows, the name stays.
  js("document.getElementById('new-folder').value = 'Día 3'; return null;");
  click("#crumbs .crumb[data-p='acme/']");
  ASSERT_TRUE(wait_js("page.pickerPath === 'acme/'"));
  click("#create-folder");
  ASSERT_TRUE(wait_js("document.getElementById('dest-error').textContent !== ''"));
  EXPECT_EQ(text("#dest-error"), "Servidor: 409 La carpeta ya existe");
  EXPECT_EQ(js("return document.getElementById('new-folder').value;"), "Día 3");

  // A listing that fails leaves the loading block, the crumbs and the folder chosen last.
  Reply broken;
  broken.status = 500;
  broken.body = R"({"error":"Caído"})";
  service.push_reply("/api/ls", broken);
  click("#folders .folder[data-p='acme/Día 3/']");
  ASSERT_TRUE(wait_js("document.getElementById('dest-error').textContent === 'Servidor: 500 Caído'"));
  EXPECT_EQ(js("return page.pickerPath;"), "acme/");
  EXPECT_EQ(js("return !!document.querySelector('#folders .empty .spinner');"), true);
  EXPECT_EQ(js("return document.querySelector('#crumbs .cur').textContent;"), "acme");

  // "Usar esta carpeta" takes the folder listed last; the main screen follows at once.
  click("#dest-use");
  ASSERT_TRUE(wait_js("document.getElementById('dest-modal').classList.contains('hidden')"));
  EXPECT_EQ(backend->dest_dir(), "acme/");
  ASSERT_TRUE(wait_js("document.getElementById('dest').textContent === 'acme'"));
  EXPECT_FALSE(js("return document.getElementById('dropzone').classList.contains('disabled');").get<bool>());
  EXPECT_EQ(text("#dz-title"), "Arrastra aquí la tarjeta o la carpeta del día");

  // Now a drop is queued under that folder.
  drag("drop", {file});
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item').length === 1"));
  EXPECT_EQ(backend->snapshot().items.at(0).dest_dir, "acme/");
}

TEST_F(PageTest, PickerCancelKeepsTheDestinationAndReopensWhereItIs) {
  service.add_folder("acme/Rodaje/Día 1/");
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  backend->set_dest("Rodaje/Día 1/");
  // The state changed behind the page's back; the next poll draws it.
  ASSERT_TRUE(wait_js("document.getElementById('dest').textContent === 'Rodaje/Día 1'"));
  click("#change-dest");
  ASSERT_TRUE(wait_js("page.pickerPath === 'Rodaje/Día 1/' && !document.getElementById('dest-modal').classList.contains('hidden')"));
  EXPECT_EQ(js(R"(return [...document.querySelectorAll('#crumbs .crumb')].map((c) => c.textContent);)"),
            (json{"Raíz", "Rodaje", "Día 1"}));
  // A company user may choose the company's root.
  click("#crumbs .crumb[data-p='']");
  ASSERT_TRUE(wait_js("page.pickerPath === ''"));
  EXPECT_EQ(js("return [document.getElementById('dest-use').disabled, document.getElementById('create-folder').disabled];"),
            (json{false, false}));
  click("#dest-cancel");
  EXPECT_FALSE(shown("dest-modal"));
  EXPECT_EQ(backend->dest_dir(), "Rodaje/Día 1/");
}

// A folder of 100,000 files (a listing of about 10 MB) opens in the picker like any other, and can
// be chosen.
TEST_F(PageTest, PickerOpensAFolderOfAHundredThousandFiles) {
#if defined(__SANITIZE_ADDRESS__)
  // The fake service's listing and the client's reading of it, every allocation checked, take
  // minutes: the scale is the normal build's to show.
  GTEST_SKIP() << "a listing of 100,000 files is for the build without AddressSanitizer";
#endif
  for (int i = 0; i < 100000; ++i) service.add_file("acme/Archivo/C" + std::to_string(100000 + i) + ".mov", 1000);
  service.add_file("acme/Archivo/Día 1/a.mov", 5);
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  click("#change-dest");
  ASSERT_TRUE(wait_js("document.querySelector(\"#folders .folder[data-p='Archivo/']\") !== null"));
  click("#folders .folder[data-p='Archivo/']");
  ASSERT_TRUE(wait_js("page.pickerPath === 'Archivo/' && !document.querySelector('#folders .spinner')"));
  EXPECT_EQ(js(R"(return [...document.querySelectorAll('#folders .folder')].map((f) =>
                 [f.dataset.p, f.querySelector('.n').textContent, f.querySelector('.c').textContent]);)"),
            (json{{"Archivo/Día 1/", "Día 1", "1"}}));
  EXPECT_EQ(text("#dest-error"), "");
  click("#dest-use");
  ASSERT_TRUE(wait_js("document.getElementById('dest-modal').classList.contains('hidden')"));
  EXPECT_EQ(backend->dest_dir(), "Archivo/");
}

TEST_F(PageTest, AFolderCreatedWhileTheUserMovesOnIsOpenedWhereItWasMade) {
  service.add_folder("acme/Otra/");
  // The service holds the creation until the user has gone elsewhere in the picker.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  service.set_handler([&, released](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.path != "/api/mkdir") return std::nullopt;
    asked = true;
    released.wait_for(60s);  // bounded, should the test stop early
    return std::nullopt;     // then the service answers as usual
  });
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  click("#change-dest");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#folders .folder').length === 2"));
  click("#folders .folder[data-p='Rodaje/']");
  ASSERT_TRUE(wait_js("page.pickerPath === 'Rodaje/'"));
  js("document.getElementById('new-folder').value = 'Día 4'; return null;");
  click("#create-folder");
  ASSERT_TRUE(pump_until([&] { return asked.load(); }));
  click("#crumbs .crumb[data-p='']");
  ASSERT_TRUE(wait_js("page.pickerPath === ''"));
  click("#folders .folder[data-p='Otra/']");
  ASSERT_TRUE(wait_js("page.pickerPath === 'Otra/'"));
  release.set_value();
  ASSERT_TRUE(wait_js("page.pickerPath === 'Rodaje/Día 4/'"));
  EXPECT_TRUE(service.has_folder("acme/Rodaje/Día 4/"));
  EXPECT_EQ(text("#dest-error"), "");
  service.set_handler(nullptr);
}

// ---- Queue ------------------------------------------------------------------------------------

TEST_F(PageTest, FilesAreQueuedUploadedAndReported) {
  const std::string big = make_file("card/A001.mov", 6 << 20);
  make_file("card/B002.mov", 3 << 20);
  make_file("card/<img src=x onerror=alert(1)> & 'x'.mov", 1000);
  make_file("card/C003.mov", 300);
  // The fake service lists only folders it knows; the real one lists a new folder as empty.
  service.add_folder("acme/card/");
  // The first two PUTs stop half-way until the test lets them go, so the queue is seen running.
  PutFault hold;
  hold.kind = PutFault::Kind::Hold;
  hold.after_bytes = 100;
  store.push_faults(2, hold);

  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  drag("over");
  EXPECT_TRUE(js("return document.getElementById('dropzone').classList.contains('hot');").get<bool>());
  EXPECT_TRUE(shown("drag-overlay"));
  drag("leave");
  EXPECT_FALSE(js("return document.getElementById('dropzone').classList.contains('hot');").get<bool>());
  EXPECT_FALSE(shown("drag-overlay"));
  drag("drop", {(dir / "card").string()});

  const bool two = wait_js("document.querySelectorAll('#queue .item.running').length === 2");
  ASSERT_TRUE(two) << rows() << " held " << store.held() << " puts " << store.puts().size();
  {
    const bool held = store.wait_until([&] { return store.held() == 2; }, 10s);
    std::string seen;
    for (const auto& p : store.puts())
      seen += p.key + " " + std::to_string(p.body_size) + " " + p.fault + " " + std::to_string(p.status) + "\n";
    ASSERT_TRUE(held) << rows() << " held " << store.held() << "\n" << seen;
  }
  ASSERT_TRUE(wait_js("document.querySelector('#status .spinner')"));
  EXPECT_TRUE(shown("queue"));
  const std::string status = text("#status");
  EXPECT_TRUE(status.starts_with("4 en curso · ")) << status;  // queued and running
  EXPECT_TRUE(status.ends_with("/s")) << status;
  EXPECT_EQ(footer(), (json{"Cancelar todo"}));
  EXPECT_EQ(js("return document.querySelector('#actions button').className;"), "btn danger");
  auto r = rows();
  ASSERT_EQ(r.size(), 4u) << r;
  int running = 0;
  for (const auto& row : r) {
    const std::string cls = row["cls"];
    if (cls == "item running") {
      ++running;
      EXPECT_EQ(row["rm"], "Cancelar");
      const std::string width = row["bar"];
      EXPECT_TRUE(width.ends_with("%")) << width;
      EXPECT_NE(row["sub"].get<std::string>().find(" de "), std::string::npos) << row;
    } else {
      EXPECT_EQ(cls, "item queued") << row;
      EXPECT_TRUE(row["sub"].get<std::string>().starts_with("En cola · ")) << row;
      EXPECT_EQ(row["bar"], nullptr);
      EXPECT_EQ(row["rm"], "Cancelar");
    }
  }
  EXPECT_EQ(running, 2);
  snapshot("page-main-running.png");

  store.release_holds(true);
  {
    const bool finished =
        wait_js("document.querySelectorAll('#queue .item.done').length === 4 && !document.querySelector('#status .spinner')");
    ASSERT_TRUE(finished) << rows() << text("#status");
  }
  r = rows();
  std::vector<std::string> names;
  for (const auto& row : r) {
    names.push_back(row["name"]);
    EXPECT_EQ(row["cls"], "item done");
    EXPECT_EQ(row["title"], "card/" + row["name"].get<std::string>());
    EXPECT_EQ(row["rm"], "Quitar");
    EXPECT_EQ(row["bar"], nullptr);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"<img src=x onerror=alert(1)> & 'x'.mov", "A001.mov", "B002.mov", "C003.mov"}));
  // The name with markup is text, not markup.
  EXPECT_EQ(js("return document.querySelectorAll('#queue img').length;"), 0);
  EXPECT_EQ(js(R"(return [...document.querySelectorAll('#queue .sub')].map((s) => s.textContent).sort();)"),
            (json{"Subido y verificado · 1.0 KB", "Subido y verificado · 3.1 MB", "Subido y verificado · 300 bytes",
                  "Subido y verificado · 6.3 MB"}));
  EXPECT_EQ(js("return document.getElementById('status').className;"), "status ok");
  EXPECT_EQ(js("return document.querySelector('#status .ico').className;"), "ico ico-ok");
  const std::string done = text("#status");
  EXPECT_EQ(done, "4 subidos y verificados · 9.4 MB");
  EXPECT_EQ(footer(), (json{"Informe", "Limpiar"}));
  EXPECT_TRUE(store.object("acme/card/<img src=x onerror=alert(1)> & 'x'.mov").has_value());
  EXPECT_EQ(store.size_of("acme/card/A001.mov"), std::filesystem::file_size(big));

  // The report, as the back end wrote it, in its dialog.
  click("#actions [data-act=report]");
  ASSERT_TRUE(wait_js("!document.getElementById('report-modal').classList.contains('hidden') &&"
                      " document.querySelector('#report-text .report-block')"));
  const std::string shown_report = text("#report-text");
  const std::string expected = backend->report_text();
  // Both begin with the time of writing; the rest is the same.
  ASSERT_NE(shown_report.find('\n'), std::string::npos);
  EXPECT_EQ(shown_report.substr(shown_report.find('\n')), expected.substr(expected.find('\n')));
  EXPECT_NE(shown_report.find("<img src=x onerror=alert(1)>"), std::string::npos);
  snapshot("page-report.png");

  // "Copiar": the text goes to the clipboard, the button says so for a moment.
  const auto copy_and_read = [&] {
    set_clipboard("antes");
    click("#report-copy");
    EXPECT_TRUE(wait_js("document.getElementById('report-copy').textContent === 'Copiado'"));
    std::string out = clipboard_text();
    EXPECT_TRUE(wait_js("document.getElementById('report-copy').textContent === 'Copiar'"));
    return out;
  };
  EXPECT_EQ(copy_and_read(), shown_report);
  // Where the asynchronous clipboard refuses, the selection is copied instead.
  js("navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError')); return null;");
  EXPECT_EQ(copy_and_read(), shown_report);
  EXPECT_EQ(js("return window.getSelection().toString();"), shown_report);
  click("#report-close");
  EXPECT_FALSE(shown("report-modal"));

  // "Limpiar" empties the list.
  click("#actions [data-act=clear]");
  ASSERT_TRUE(wait_js("document.getElementById('queue').classList.contains('hidden')"));
  EXPECT_EQ(text("#queue"), "");
  EXPECT_EQ(text("#status"), "Sin subidas");
  EXPECT_EQ(footer(), json::array());
}

TEST_F(PageTest, RetryCancelResumeAndCancelAll) {
  // Restored from the last run: one unfinished item comes back paused, one in error.
  const std::string paused_file = make_file("p/paused.mov", 2000);
  const std::string failed_file = make_file("p/failed.mov", 1200);
  {
    // With the files' own times, as add_paths queues them: only the queued file is sent.
    auto modified = [](const std::string& f) { return std::chrono::file_clock::to_sys(std::filesystem::last_write_time(f)); };
    auto paused = uploader::Item::make(paused_file, modified(paused_file), 2000, "");
    auto failed = uploader::Item::make(failed_file, modified(failed_file), 1200, "");
    failed.status = uploader::ItemStatus::Error;
    failed.error = "algo";
    std::string queue;
    ASSERT_TRUE(uploader::write_items_json({paused, failed}, queue));
    write_file(config_dir / "pc-queue.json", queue);
  }
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item').length === 2"));
  auto r = rows();
  EXPECT_EQ(r[0]["cls"], "item paused");
  EXPECT_EQ(r[0]["sub"], "Pendiente de continuar · 2.0 KB");
  EXPECT_EQ(r[0]["rm"], "Quitar");
  EXPECT_EQ(r[1]["cls"], "item error");
  EXPECT_EQ(r[1]["sub"], "Pendiente de reintento");
  EXPECT_EQ(r[1]["retry"], true);
  EXPECT_EQ(footer(), (json{"Continuar pendientes", "Informe", "Limpiar"}));
  EXPECT_EQ(js("return document.getElementById('status').className;"), "status warn");
  EXPECT_EQ(js("return document.querySelector('#status .ico').className;"), "ico ico-err");
  EXPECT_EQ(text("#status"), "0 subidos y verificados · 0 bytes · 1 errores");

  click("#actions [data-act=resume]");
  ASSERT_TRUE(wait_js("document.querySelector('#queue .item').className === 'item done'"));
  EXPECT_EQ(js("return document.querySelector('#queue .item:nth-child(2)').className;"), "item error");

  // An error text with markup shows literally; "Reintentar" sends the file again.
  Reply refused;
  refused.status = 400;
  refused.body = R"({"error":"<i>Nombre</i> & \"raro\""})";
  service.push_reply("/api/upload/init", refused);
  click("#queue [data-act=retry]");
  ASSERT_TRUE(wait_js("document.querySelector('#queue .item:nth-child(2) .sub').textContent.includes('<i>')"));
  EXPECT_EQ(text("#queue .item:nth-child(2) .sub"), "Servidor: 400 <i>Nombre</i> & \"raro\"");
  EXPECT_EQ(js("return document.querySelectorAll('#queue i').length;"), 0);
  ASSERT_TRUE(wait_js("!document.querySelector('#status .spinner')"));
  EXPECT_TRUE(text("#status").ends_with(" · 1 errores")) << text("#status");
  click("#queue [data-act=retry]");
  // Both rows show done before the worker has ended; the status line follows it.
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.done').length === 2 && !document.querySelector('#status .spinner')"));
  EXPECT_EQ(js("return document.getElementById('status').className;"), "status ok");
  EXPECT_EQ(text("#status"), "2 subidos y verificados · 3.2 KB");

  // A running item cancelled from its row stays as cancelled; a second click removes it.
  PutFault hold;
  hold.kind = PutFault::Kind::Hold;
  hold.after_bytes = 1000;
  store.push_faults(3, hold);
  drag("drop", {make_file("c/one.mov", 2 << 20)});
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.running').length === 1"));
  EXPECT_EQ(js("return document.querySelector('#queue .item.running .rm').title;"), "Cancelar");
  click("#queue .item.running .rm");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.cancelled').length === 1"));
  EXPECT_EQ(text("#queue .item.cancelled .sub"), "Cancelado");
  EXPECT_EQ(js("return document.querySelector('#queue .item.cancelled .ico').className;"), "ico ico-slash");
  EXPECT_EQ(js("return document.querySelector('#queue .item.cancelled .rm').title;"), "Quitar");
  click("#queue .item.cancelled .rm");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item').length === 2"));

  // "Cancelar todo" stops what runs and what waits.
  drag("drop", {make_file("d/two.mov", 2 << 20), make_file("d/three.mov", 2 << 20)});
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.running').length === 2"));
  EXPECT_EQ(footer(), (json{"Cancelar todo"}));
  click("#actions [data-act=cancel-all]");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.cancelled').length === 2"));
  ASSERT_TRUE(wait_js("!document.querySelector('#status .spinner')"));
  EXPECT_EQ(footer(), (json{"Informe", "Limpiar"}));
}

TEST_F(PageTest, AnUnchangedStateIsDrawnOnceAndAChosenDestinationRedraws) {
  make_file("e/file.mov", 100);
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  drag("drop", {(dir / "e" / "file.mov").string()});
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.done').length === 1 && !document.querySelector('#status .spinner')"));
  // Count the polls' answers as the page gets them (before the poll itself goes on with them).
  js(R"(window.__polls = 0;
        const poll = hostBridge.poll;
        hostBridge.poll = (cmd, args) => poll(cmd, args).then((answer) => {
          if (cmd === 'get_state') window.__polls += 1;
          return answer;
        });
        return null;)");
  // Once a poll has found the final state drawn, mark the drawing; polls with the same answer
  // leave it alone.
  ASSERT_TRUE(wait_js("window.__polls >= 2"));
  js("document.querySelector('#queue .item').dataset.mark = '1'; window.__polls = 0; return null;");
  ASSERT_TRUE(wait_js("window.__polls >= 3"));
  EXPECT_EQ(js("return document.querySelector('#queue .item').dataset.mark ?? null;"), "1");
  // Choosing the same destination again forces the next drawing.
  click("#change-dest");
  ASSERT_TRUE(wait_js("!document.getElementById('dest-modal').classList.contains('hidden') && !document.querySelector('#folders .spinner')"));
  click("#dest-use");
  ASSERT_TRUE(wait_js("document.querySelector('#queue .item').dataset.mark === undefined"));
}

// ---- Account, sign-out, expiry ---------------------------------------------------------------------

TEST_F(PageTest, AccountMenuAndSignOutKeepTheEmailAndTheQueue) {
  write_file(config_dir / "pc-settings.json", R"({"server": null, "email": "ana@acme.example", "dest_dir": null})");
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  // Count the polling timers from here on.
  js(R"(window.__live = new Set();
        const set = window.setInterval.bind(window), clear = window.clearInterval.bind(window);
        window.setInterval = (f, ms) => { const t = set(f, ms); window.__live.add(t); return t; };
        window.clearInterval = (t) => { window.__live.delete(t); clear(t); };
        window.__live.add(page.timer); return null;)");

  click("#user-btn");
  EXPECT_TRUE(shown("user-menu"));
  EXPECT_EQ(text("#user-email"), kCompanyEmail);
  click("#user-btn");
  EXPECT_FALSE(shown("user-menu"));
  click("#user-btn");
  click("#dropzone");
  EXPECT_FALSE(shown("user-menu"));

  for (int round = 0; round < 3; ++round) {
    click("#user-btn");
    click("#logout");
    ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
    EXPECT_FALSE(shown("main"));
    EXPECT_FALSE(shown("user-menu"));
    EXPECT_EQ(js("return [document.getElementById('email').value, document.getElementById('password').value, page.timer, window.__live.size];"),
              (json{kCompanyEmail, "", nullptr, 0}));
    EXPECT_TRUE(wait_js("document.activeElement && document.activeElement.id === 'password'"));
    EXPECT_FALSE(backend->has_session());
    sign_in(kCompanyEmail, kCompanyPassword);
    ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
    EXPECT_EQ(js("return window.__live.size;"), 1);
  }
  EXPECT_EQ(service.requests_to("/api/logout").size(), 3u);

  // A drop on the sign-in screen does nothing and shows nothing.
  click("#user-btn");
  click("#logout");
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  drag("enter");
  EXPECT_FALSE(shown("drag-overlay"));
  drag("drop", {make_file("f/x.mov", 10)});
  round_trip();
  EXPECT_EQ(asked("add_paths"), 0);
  EXPECT_TRUE(backend->snapshot().items.empty());
}

TEST_F(PageTest, AnotherUserSigningInSeesTheirOwnDestinationLineAndDropZone) {
  ASSERT_NO_FATAL_FAILURE(open(service.open_session(kAdminEmail)));
  ASSERT_TRUE(wait_js("document.getElementById('dropzone').classList.contains('disabled')"));
  EXPECT_EQ(text("#dest"), "Elige la carpeta de una empresa");
  click("#logout");
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  // The queue's state is the same for the next user; what depends on who signed in is not.
  sign_in(kCompanyEmail, kCompanyPassword);
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  EXPECT_EQ(text("#company"), "Acme Producciones");
  EXPECT_EQ(text("#dest"), "Raíz de la empresa");
  EXPECT_FALSE(js("return document.getElementById('dropzone').classList.contains('disabled');").get<bool>());
  EXPECT_EQ(text("#dz-title"), "Arrastra aquí la tarjeta o la carpeta del día");
  EXPECT_EQ(js("return [document.getElementById('pick-folder').disabled, document.getElementById('pick-files').disabled];"),
            (json{false, false}));
}

// Work that the user waits on past a moment shows a busy sign where it was asked for, until it
// ends: the sign-in, the adding of dropped files, a new folder of the picker. (The report's is the
// report dialog's own.)
TEST_F(PageTest, WorkAwaitedPastAMomentShowsABusySign) {
  const std::string file = make_file("tarjeta/A001.mov", 10);
  ASSERT_NO_FATAL_FAILURE(open(std::nullopt));
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  struct Case {
    const char* command;  // held while the sign shows
    const char* prepare;  // what comes first, and what shows once it has
    const char* ready;
    std::string ask;      // what asks for it
    const char* busy;     // the element that shows the sign
    const char* done;     // what shows once it has ended
  };
  const Case cases[] = {
      {"login", "", "true",
       "document.getElementById('email').value = 'ana@acme.example'; document.getElementById('password').value = 'secreto';"
       " document.getElementById('login-btn').click();",
       "#login-btn", "!document.getElementById('main').classList.contains('hidden')"},
      {"add_paths", "", "true", "window.__mavrelHostEmit('drag-drop', " + json{{"type", "drop"}, {"paths", {file}}}.dump() + ");",
       "#dropzone", "document.querySelectorAll('#queue .item').length === 1"},
      {"mkdir", "document.getElementById('change-dest').click();",
       "!document.getElementById('dest-modal').classList.contains('hidden') && !document.querySelector('#folders .spinner')"
       " && !document.getElementById('create-folder').disabled",
       "document.getElementById('new-folder').value = 'Día 2'; document.getElementById('create-folder').click();",
       "#create-folder", "page.pickerPath === 'Día 2/'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    js(std::string(c.prepare) + " return null;");
    ASSERT_TRUE(wait_js(c.ready));
    hold_calls(c.command);
    js(c.ask + " return null;");
    ASSERT_TRUE(wait_js("document.querySelector('" + std::string(c.busy) + ".busy[aria-busy=true]')"));
    release_calls(c.command);
    ASSERT_TRUE(wait_js(c.done));
    EXPECT_TRUE(wait_js("!document.querySelector('.busy')"));
  }
}

TEST_F(PageTest, AnUnhandledExpiredSessionSendsTheUserBackToSignIn) {
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  // Count the unhandled failures after the page's own listener has seen each.
  js("window.__unhandled = []; window.addEventListener('unhandledrejection', (e) => window.__unhandled.push(String(e.reason))); return null;");

  // Unhandled failures: only one whose text holds "Sesión caducada", anywhere, leads back.
  js("Promise.reject('Servidor: 500 otra cosa'); return null;");
  ASSERT_TRUE(wait_js("window.__unhandled.length > 0"));
  EXPECT_EQ(js("return window.__unhandled;"), (json{"Servidor: 500 otra cosa"}));
  EXPECT_TRUE(shown("main"));
  EXPECT_NE(js("return page.timer;"), nullptr);
  const json before = js("return page.lastRender;");
  js("Promise.reject('Error: Sesión caducada. Vuelve a entrar.'); return null;");
  ASSERT_TRUE(wait_js("!document.getElementById('login').classList.contains('hidden')"));
  EXPECT_FALSE(shown("main"));
  EXPECT_EQ(js("return [page.user, page.timer];"), (json{nullptr, nullptr}));
  EXPECT_EQ(js("return page.lastRender;"), before);
  // The sign-in screen says why, until the next sign-in.
  EXPECT_EQ(text("#login-error"), "Sesión caducada. Vuelve a entrar.");
  sign_in(kCompanyEmail, kCompanyPassword);
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  EXPECT_EQ(text("#login-error"), "");
}

TEST_F(PageTest, PickingFilesInTheNativeDialogQueuesThem) {
  const std::string a = make_file("g/a.mov", 10), b = make_file("g/b.mov", 20);
  make_file("g/caf\xe9.mov", 30);  // a name from a Latin-1 card: the dialog hands over its bytes
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  click("#pick-files");
  GtkWindow* chooser = open_dialog("Elige los archivos a subir");
  ASSERT_NE(chooser, nullptr);
  // The dialog opens on a folder of its own, maybe with a row of its own selected: a.mov alone is
  // selected once its folder has loaded.
  ASSERT_TRUE(select_only(chooser, a));
  select_all(chooser);
  ASSERT_TRUE(pump_until([&] { return selected_count(chooser) == 3; }));
  answer_dialog(chooser, true);
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.done').length === 3"));
  EXPECT_EQ(js(R"(return [...document.querySelectorAll('#queue .name')].map((n) => n.textContent).sort();)"),
            (json{"a.mov", "b.mov", "caf%E9.mov"}));
}

}  // namespace

