// The window with the real command dispatcher: the page's calls go through hostBridge to
// dispatch_command and back, against the fake service on loopback.
#include "app/texts.h"
#include "shell/run_window.h"
#include "support/child_process.h"
#include "support/display.h"
#include "support/fake_service.h"
#include "support/page_backend.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

using namespace mavrel;
using namespace mavrel::testing;
using nlohmann::json;

namespace {

constexpr const char* kEmail = "ana@acme.es";
constexpr const char* kPassword = "clave";

class DispatchWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_test_environment();
    MAVREL_SKIP_WITHOUT_DISPLAY();
    ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    api::User ana;
    ana.email = "Ana@Acme.es";
    ana.name = "Ana Núñez";
    ana.company = api::Company{"acme", "Acme Films"};
    ana.app_name = "Mavrel";
    service.add_account({kEmail, kPassword, ana});

    backend = std::make_unique<PageBackend>(service.base_url(), tmp / "config",
                                            PageBackend::Options{.workers = 2, .blocking = 2, .quick_retries = false,
                                                                 .store_session = false});

    auto built = build_window(backend->page_commands());
    ASSERT_TRUE(built) << built.error();
    app = std::move(built).value();
    ASSERT_TRUE(wait_loaded(app->web_view(), "mavrel://app/index.html"));
  }

  // The outcome of one call through hostBridge: {"ok": answer} or {"err": text}.
  json invoke(const std::string& name, const std::string& args = "undefined") {
    auto r = call_js(app->web_view(), "try { return { ok: await hostBridge.invoke(" + json(name).dump() + ", " + args +
                                          ") }; } catch (e) { return { err: e }; }");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }
  // The same call made to the dispatcher directly.
  json direct(const std::string& name, const json& args) {
    std::promise<Result<std::string, std::string>> answer;
    backend->dispatch(name, args.dump(), [&](Result<std::string, std::string> r) { answer.set_value(std::move(r)); });
    auto r = answer.get_future().get();
    return r ? json{{"ok", json::parse(r.value())}} : json{{"err", r.error()}};
  }

  TempDir tmp{"mavrel-window"};
  FakeService service;
  std::unique_ptr<PageBackend> backend;
  std::unique_ptr<shell::Application> app;
};

TEST_F(DispatchWindow, CommandsRoundTripThroughTheWindow) {
  const json settings{{"ok", {{"server", service.base_url()}, {"email", ""}, {"dest_dir", ""}}}};
  EXPECT_EQ(invoke("get_settings"), settings);
  EXPECT_EQ(invoke("session_check"), (json{{"ok", nullptr}}));

  // An asynchronous command, answered from the run time's threads.
  auto user = invoke("login", R"({ email: "ana@acme.es", password: "clave" })");
  ASSERT_TRUE(user.contains("ok")) << user;
  EXPECT_EQ(user["ok"]["email"], "Ana@Acme.es");
  EXPECT_EQ(user["ok"]["company"]["name"], "Acme Films");
  EXPECT_EQ(invoke("session_check"), user);

  auto wrong = invoke("login", R"({ email: "ana@acme.es", password: "mala" })");
  ASSERT_TRUE(wrong.contains("err")) << wrong;
  EXPECT_TRUE(wrong["err"].get<std::string>().starts_with("Servidor: 401")) << wrong;

  auto listing = invoke("ls", R"({ path: "" })");
  ASSERT_TRUE(listing.contains("ok")) << listing;
  EXPECT_EQ(listing["ok"]["path"], "");

  EXPECT_EQ(invoke("set_dest", R"({ dest: "Rodaje 1" })"), (json{{"ok", nullptr}}));
  auto snapshot = invoke("get_state");
  ASSERT_TRUE(snapshot.contains("ok")) << snapshot;
  EXPECT_EQ(snapshot["ok"]["items"], json::array());
  EXPECT_EQ(snapshot["ok"]["dest_dir"], "Rodaje 1/");
  // The report is stamped with the second it was made; two reports made a second apart differ only there.
  auto unstamped = [](json answer) {
    if (answer.contains("ok") && answer["ok"].is_string()) {
      auto text = answer["ok"].get<std::string>();
      answer["ok"] = text.substr(std::min(text.find('\n'), text.size()));
    }
    return answer;
  };
  EXPECT_EQ(unstamped(invoke("report")), unstamped(direct("report", json::object())));

  // The dispatcher's own rejections reach the page unchanged.
  EXPECT_EQ(invoke("retry", "{ id: 5 }"), direct("retry", {{"id", 5}}));
  EXPECT_EQ(invoke("set_dest"), direct("set_dest", json::object()));
  EXPECT_EQ(invoke("get_State"), (json{{"err", app::texts::unknown_command("get_State")}}));
  // The shell rejects a name that no handler takes with the same words as the dispatcher.
  EXPECT_EQ(shell::command_not_found_text("get_State"), app::texts::unknown_command("get_State"));
  EXPECT_EQ(invoke("logout"), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("session_check"), (json{{"ok", nullptr}}));
}

TEST_F(DispatchWindow, ThePageStartsOnTheRealDispatcher) {
  // The page's own start asks for the settings and the session; once both have been answered and
  // two frames drawn, its first screen is on show.
  ASSERT_TRUE(call_js(app->web_view(), R"(await hostBridge.invoke('get_settings');
      await hostBridge.invoke('session_check');
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return null;)"));
  ASSERT_TRUE(save_snapshot(app->web_view(), artifacts_dir() / "window-start.png"));
}

// Start-up that cannot build the window writes its failure and ends with exit code 101.
TEST(WindowStart, WithoutADisplayTheProgramFailsWith101) {
  TempDir home{"mavrel-home"};
  ChildOptions options;
  options.env = {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                 "XDG_DATA_HOME=" + (home / "data").string(), "MAVREL_SERVER=http://127.0.0.1:9", "PATH=/usr/bin:/bin"};
  auto run = run_child({MAVREL_BINARY}, options);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, "error al arrancar Mavrel: cannot open the display\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
