// The window under Xvfb: its settings, hostBridge's calls, who may call, the open dialog.
#include "app/window_app.h"
#include "shell/run_window.h"
#include "shell/page_policy.h"
#include "shell/shell.h"
#include "support/display.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"
#include "uploader/path_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace mavrel;
using namespace mavrel::testing;
using nlohmann::json;

namespace {

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_test_environment();
    MAVREL_SKIP_WITHOUT_DISPLAY();
    auto app = build_window([this](const std::string& name, const std::string& args, shell::Responder respond) {
      return stand_in(name, json::parse(args), std::move(respond));
    });
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(app).value();
    ASSERT_TRUE(wait_loaded(view(), "mavrel://app/index.html"));
  }
  void TearDown() override {
    for (auto& t : threads_) t.join();
  }

  // A small stand-in for the command dispatcher: answers on the UI thread or from another
  // thread, rejects, drops a call, or does not know the name.
  bool stand_in(const std::string& name, const json& args, shell::Responder respond) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(name);
    }
    if (name == "echo") {
      respond(args.dump());
    } else if (name == "fail") {
      respond(err(std::string("Servidor: 401 Email o contraseña incorrectos")));
    } else if (name == "later") {
      threads_.emplace_back([respond, args] { respond(json{{"from", "worker"}, {"args", args}}.dump()); });
    } else if (name == "twice") {
      respond(std::string("1"));
      respond(std::string("2"));
    } else if (name == "drop") {
      // never answered
    } else {
      return false;
    }
    return true;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool called(const std::string& name) {
    auto c = calls();
    return std::find(c.begin(), c.end(), name) != c.end();
  }

  WebKitWebView* view() const { return app_->web_view(); }
  GtkWindow* window() const { return app_->window(); }

  // The outcome of one call through hostBridge: {"ok": answer} or {"err": text, "type": typeof}.
  json invoke(const std::string& expr) {
    auto r = call_js(view(), "try { return { ok: await (" + expr + ") }; } catch (e) { return { err: e, type: typeof e }; }");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  }

  std::unique_ptr<shell::Application> app_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::thread> threads_;
};

json rejected(const std::string& text) { return {{"err", text}, {"type", "string"}}; }

TEST_F(ShellTest, WindowOpensCentredAtItsSizeWithItsTitleAndShowsThePage) {
  EXPECT_EQ(window_title(window()), "Mavrel");
  ASSERT_TRUE(pump_until([&] { return view_allocation(view()) == std::pair(780, 640); }));
  const auto [w, h] = window_size(window());
  EXPECT_EQ(w, 780);
  EXPECT_EQ(h, 640);
  const Rect screen = primary_monitor();
  const auto [x, y] = window_origin(window());
  EXPECT_NEAR(x, screen.x + (screen.width - 780) / 2, 1);
  EXPECT_NEAR(y, screen.y + (screen.height - 640) / 2, 1);
  EXPECT_TRUE(window_resizable(window()));
  EXPECT_TRUE(window_decorated(window()));

  const Rgba bg = background_color(view());
  EXPECT_EQ(std::lround(bg.red * 255), 14);
  EXPECT_EQ(std::lround(bg.green * 255), 17);
  EXPECT_EQ(std::lround(bg.blue * 255), 23);
  EXPECT_EQ(bg.alpha, 1.0);

  // The page is the embedded index.html, with hostBridge in place before its own script ran.
  auto page = call_js(view(), R"(return { href: location.href, html: document.documentElement.outerHTML.length,
      invoke: typeof hostBridge.invoke, open: typeof hostBridge.dialog.open, drop: typeof hostBridge.onDragDrop };)");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["href"], "mavrel://app/index.html");
  EXPECT_GT((*page)["html"].get<int>(), 100);
  EXPECT_EQ((*page)["invoke"], "function");
  EXPECT_EQ((*page)["open"], "function");
  EXPECT_EQ((*page)["drop"], "function");

  const auto shot = artifacts_dir() / "window.png";
  ASSERT_TRUE(save_snapshot(view(), shot));
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
}

TEST_F(ShellTest, WindowCannotShrinkBelowItsMinimumAndCanGrow) {
  resize_window(window(), 100, 100);
  ASSERT_TRUE(pump_until([&] { return view_allocation(view()) == std::pair(640, 520); }));
  resize_window(window(), 1200, 900);
  ASSERT_TRUE(pump_until([&] { return view_allocation(view()) == std::pair(1200, 900); }));
}

TEST_F(ShellTest, InvokeAnswersDecodedOrRejectsWithText) {
  struct Case {
    const char* call;
    json outcome;
  } cases[] = {
      {"hostBridge.invoke('echo', { s: 'ñandú \"x\"\\n', n: [1, 2.5, null], b: true })",
       {{"ok", {{"s", "ñandú \"x\"\n"}, {"n", {1, 2.5, nullptr}}, {"b", true}}}}},
      {"hostBridge.invoke('echo')", {{"ok", json::object()}}},
      {"hostBridge.invoke('later', { id: 'a' })", {{"ok", {{"from", "worker"}, {"args", {{"id", "a"}}}}}}},
      {"hostBridge.invoke('twice')", {{"ok", 1}}},
      {"hostBridge.invoke('fail')", rejected("Servidor: 401 Email o contraseña incorrectos")},
      {"hostBridge.invoke('nope')", rejected("command nope not found")},
      {"hostBridge.invoke('Echo')", rejected("command Echo not found")},
      {"hostBridge.invoke('echo ')", rejected("command echo  not found")},
      {"hostBridge.invoke('')", rejected("command  not found")},
      {"hostBridge.invoke('echo', [1])", rejected("invalid arguments for command echo: expected an object")},
      {"hostBridge.invoke('drop')", rejected("command drop gave no answer")},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.call), c.outcome) << c.call;
}

TEST_F(ShellTest, ShellCommandsOutsideThePermissionTableAreRefused) {
  struct Case {
    const char* call;
    json outcome;
  } cases[] = {
      {"hostBridge.invoke('shell:window.set_title', { title: 'x' })",
       rejected("shell:window.set_title not allowed on window main")},
      {"hostBridge.invoke('shell:window.close')", rejected("shell:window.close not allowed on window main")},
      {"hostBridge.invoke('shell:app.version')", rejected("shell:app.version not allowed on window main")},
      {"hostBridge.invoke('shell:event.listen', { event: 'drag-drop' })", {{"ok", nullptr}}},
      {"hostBridge.invoke('shell:event.listen', {})",
       rejected("invalid argument event for command shell:event.listen: expected a string")},
      {"hostBridge.dialog.open({ directory: 'yes' })",
       rejected("invalid argument directory for command shell:dialog.open: expected a boolean")},
      {"hostBridge.dialog.open({ title: 5 })",
       rejected("invalid argument title for command shell:dialog.open: expected a string")},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.call), c.outcome) << c.call;
  EXPECT_EQ(window_title(window()), "Mavrel");
  EXPECT_TRUE(app_->window_open());
  for (const auto& name : calls()) EXPECT_FALSE(name.starts_with("shell:")) << name;
}

// What a script that does not hold the bridge's token gets when it posts to the channel itself.
constexpr const char* kForeignPost = R"(
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mavrel;
  if (!channel) return { reply: 'no channel' };
  const post = (m) => channel.postMessage(m).then((r) => String(r), (e) => 'error ' + (e.message || e));
  return {
    reply: await post(JSON.stringify({ token: 'guess', cmd: 'echo', args: {} })),
    tokenless: await post(JSON.stringify({ cmd: 'echo', args: {} })),
    raw: await post({ cmd: 'echo' }),
  };)";

TEST_F(ShellTest, OnlyTheBridgeItselfCanInvoke) {
  const json refused = json{{"err", shell::kNotLocalPageText}}.dump();
  auto direct = call_js(view(), kForeignPost);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(*direct, (json{{"reply", refused}, {"tokenless", refused}, {"raw", refused}}));
  EXPECT_FALSE(called("echo"));
  EXPECT_EQ(invoke("hostBridge.invoke('echo', { a: 1 })"), (json{{"ok", {{"a", 1}}}}));
}

TEST_F(ShellTest, OpenDialogAnswersPathsOrNull) {
  TempDir dir;
  write_file(dir / "card" / "a.mov", "a");
  write_file(dir / "card" / "b ñ.mov", "b");
  std::filesystem::create_directories(dir / "day");

  // Starts a dialog from the page, lets the user act on it, and returns the page's answer.
  auto pick = [&](const std::string& options, const char* title, const std::function<void(GtkWindow*)>& act) {
    auto started = call_js(view(), "window.__picked = undefined; hostBridge.dialog.open(" + options +
                        ").then((p) => { window.__picked = { ok: p }; }, (e) => { window.__picked = { err: e }; });"
                        "return null;");
    EXPECT_TRUE(started) << started.error();
    GtkWindow* chooser = nullptr;
    EXPECT_TRUE(pump_until([&] { return (chooser = find_open_dialog(title)) != nullptr; })) << title;
    if (!chooser) return json();
    act(chooser);
    json picked;
    EXPECT_TRUE(pump_until([&] {
      auto r = call_js(view(), "return window.__picked === undefined ? 'pending' : window.__picked;");
      if (r && *r != "pending") picked = *r;
      return r && *r != "pending";
    }));
    return picked;
  };

  const std::string a = (dir / "card" / "a.mov").string(), b = (dir / "card" / "b ñ.mov").string();
  const std::string day = (dir / "day").string();
  auto several = pick("{ directory: false, multiple: true, title: 'Elige los archivos a subir' }",
                      "Elige los archivos a subir", [&](GtkWindow* c) {
                        // The dialog opens on a folder of its own (with a row of its own
                        // selected): a.mov alone is selected once its folder has loaded; then both.
                        EXPECT_TRUE(select_only(c, a));
                        select_all(c);
                        EXPECT_TRUE(pump_until([&] { return selected_count(c) == 2; }));
                        answer_dialog(c, true);
                      });
  ASSERT_TRUE(several.contains("ok")) << several;
  auto paths = several["ok"];
  ASSERT_TRUE(paths.is_array());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (json{a, b}));

  auto folder = pick("{ directory: true, multiple: false, title: 'Elige la carpeta a subir' }",
                     "Elige la carpeta a subir", [&](GtkWindow* c) {
                       EXPECT_TRUE(chooses_folders(c));
                       // The folder is selected once its parent has loaded, which takes its time;
                       // the dialog's own folder may finish loading meanwhile and take the place of
                       // the one asked for, so it is asked for again until it is chosen.
                       EXPECT_TRUE(pump_until([&] { return choose(c, day); }));
                       answer_dialog(c, true);
                     });
  EXPECT_EQ(folder, (json{{"ok", day}}));

  auto cancelled = pick("{ directory: false, multiple: true, title: 'Cancelado' }", "Cancelado",
                        [](GtkWindow* c) { answer_dialog(c, false); });
  EXPECT_EQ(cancelled, (json{{"ok", nullptr}}));
}

// The program's window from start to end: the description on its own thread, the window, the event
// loop; closing the window as its title bar's button does ends the loop with exit code 0.
TEST(RunWindow, ClosingTheWindowEndsTheEventLoopWithCodeZero) {
  apply_test_environment();
  MAVREL_SKIP_WITHOUT_DISPLAY();
  // GTK's connection to the display, once a busy server takes it (run_window opens no other).
  open_display();
  // Once the window shows the page (or once a bound meant for broken tests has run out), it is
  // closed as its title bar's button does.
  bool closed = false;
  close_when_shown("mavrel://app/index.html", &closed);
  EXPECT_EQ(shell::run_window(app::window_app(),
                              [](const std::string&, const std::string&, shell::Responder) { return false; },
                              uploader::pathtext::path_to_text, "error al arrancar Mavrel"),
            0);
  EXPECT_TRUE(closed);
}

// The checks every message of the channel passes before anything runs, without a window: the
// bridge alone holds the token, so no page can post these.
TEST(PageCall, OnlyMessagesWithTheTokenAndACommandNameAreCalls) {
  const std::string not_local(shell::kNotLocalPageText), malformed(shell::kMalformedCallText);
  struct Case {
    std::string message;
    std::string refused;  // empty: read as a call
    std::string name, args;
    bool object = true;
  } cases[] = {
      {"not json", not_local},
      {R"({"cmd":"echo"})", not_local},
      {R"({"token":"other","cmd":"echo"})", not_local},
      {R"({"token":7,"cmd":"echo"})", not_local},
      {R"(["tok","echo"])", not_local},
      {R"({"token":"tok"})", malformed},
      {R"({"token":"tok","cmd":5})", malformed},
      {R"({"token":"tok","cmd":"echo"})", "", "echo", "{}"},
      {R"({"token":"tok","cmd":"echo","args":null})", "", "echo", "{}"},
      {R"({"token":"tok","cmd":"echo","args":{ "b" : [1, 2.5, null], "a":"ñ" }})", "", "echo",
       R"({"a":"ñ","b":[1,2.5,null]})"},
      {R"({"token":"tok","cmd":"echo","args":[1]})", "", "echo", "[1]", false},
      {R"({"token":"tok","cmd":"get_state","args":{},"poll":{"doc":"d1","held":3}})", "", "get_state", "{}"},
      {R"({"token":"tok","cmd":"get_state","poll":{"doc":"d1","held":-1}})", malformed},
      {R"({"token":"tok","cmd":"get_state","poll":{"doc":1,"held":0}})", malformed},
      {R"({"token":"tok","cmd":"get_state","poll":{"held":0}})", malformed},
      {R"({"token":"tok","cmd":"get_state","poll":true})", malformed},
  };
  for (const auto& c : cases) {
    auto call = shell::read_call(c.message, "tok");
    if (!c.refused.empty()) {
      ASSERT_FALSE(call) << c.message;
      EXPECT_EQ(call.error(), c.refused) << c.message;
      continue;
    }
    ASSERT_TRUE(call) << c.message;
    EXPECT_EQ(call->name, c.name) << c.message;
    EXPECT_EQ(call->args, c.args) << c.message;
    EXPECT_EQ(call->args_object, c.object) << c.message;
    EXPECT_EQ(call->poll.has_value(), c.message.find("poll") != std::string::npos) << c.message;
  }
  // A repeated call is told apart by its command and arguments, and says which answer it holds.
  auto repeated = shell::read_call(R"({"token":"tok","cmd":"get_state","args":{"x":1},"poll":{"doc":"d1","held":3}})", "tok");
  ASSERT_TRUE(repeated && repeated->poll);
  EXPECT_EQ(repeated->poll->document, "d1");
  EXPECT_EQ(repeated->poll->call, "get_state\n{\"x\":1}");
  EXPECT_EQ(repeated->poll->held, 3u);
  // Without a token of its own the channel takes no call at all.
  EXPECT_FALSE(shell::read_call(R"({"token":"","cmd":"echo"})", ""));
}

// The table behind the page's context menu (the view's real menu: page_press_ui_test): what the
// view offers, and what is kept, by where the click was.
TEST(PageMenu, KeepsTheClipboardsItemsWhereTextCanBeCopiedOrEdited) {
  using M = shell::MenuItem;
  // Go back, go forward, stop, reload, inspect: all of them items the policy does not keep.
  const std::vector<M> navigation = {M::Other, M::Other, M::Other, M::Other, M::Other};
  const std::vector<M> editing = {M::Cut,       M::Copy,  M::Paste, M::Delete, M::Other, M::SelectAll,
                                  M::Other,     M::Other, M::Other, M::Other,  M::Other};
  const std::vector<M> selection = {M::Copy, M::Other};
  const std::vector<M> link = {M::Other, M::Other};
  struct Case {
    shell::MenuPlace place;
    std::vector<M> offered, kept;
  } cases[] = {
      {{}, navigation, {}},
      {{}, link, {}},
      {{.editable = true}, editing, {M::Cut, M::Copy, M::Paste, M::Delete, M::SelectAll}},
      {{.editable = true}, {M::PasteAsPlainText, M::Other}, {M::PasteAsPlainText}},
      {{.selection = true}, selection, {M::Copy}},
      {{.selection = true}, editing, {M::Copy}},  // cutting or pasting needs a text field
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::page_menu_items(c.place, c.offered), c.kept) << c.place.editable << c.place.selection;
}

}  // namespace
