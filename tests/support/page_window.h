#pragma once
// The page in the real window for a test: WebKitGTK under Xvfb, the real command dispatcher,
// service client and upload engine over a temporary configuration folder, against the fake
// service and the fake object store on loopback. The page's state and parts are reached through
// its test interface (page_test_interface.js), as `page` in the scripts that tests run.
//
// WebKit and GTK stay in the window driver (window_driver.*), and the engine in page_backend.cpp:
// what a test does to the window beside the page (the pointer's place, the window's size, the
// native dialogs) goes through the members below and the driver's functions, and what it reads of
// the engine or does to it through `backend`.
#include "support/fake_service.h"
#include "support/fake_store.h"
#include "support/page_backend.h"
#include "support/temp_dir.h"
#include "support/window_driver.h"
#include "uploader/item.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mavrel::shell {
class Application;
}

namespace mavrel::testing {

class PageWindow : public ::testing::Test {
 protected:
  static constexpr const char* kCompanyEmail = "ana@acme.example";  // wire_service's company user
  static constexpr const char* kCompanyPassword = "secreto";
  static constexpr const char* kAdminEmail = "root@mavrel.example";
  static constexpr const char* kAdminPassword = "raiz";

  PageWindow();
  ~PageWindow() override;
  void SetUp() override;
  void TearDown() override { close(); }

  // Builds the back end over the configuration folder as start-up does, with the given session
  // cookie stored (none: signed out), opens the window on the page and puts the page's test
  // interface into it. Check with ASSERT_NO_FATAL_FAILURE.
  void open(std::optional<std::string> cookie);

  // What close() does with the transfers under way.
  enum class Transfers {
    Cancel,  // cancels them all and lifts the store's faults: a test's end
    LetEnd,  // lets each one end as it would (the store's holds released), as a user's quitting does
  };

  // Closes the window, waits for every transfer to end, and takes the back end down.
  void close(Transfers transfers = Transfers::Cancel);

  WebKitWebView* view() const;
  GtkWindow* window() const;

  // Runs the body of an async function in the page and returns its result.
  nlohmann::json js(const std::string& body);
  // Waits (bounded) until the expression is true in the page.
  bool wait_js(const std::string& expr);
  // The commands the page has sent by that name.
  int asked(const std::string& name) const {
    const auto it = asked_.find(name);
    return it == asked_.end() ? 0 : it->second;
  }
  bool shown(const std::string& id) {
    return js("return !document.getElementById('" + id + "').classList.contains('hidden');") == true;
  }
  std::string text(const std::string& selector) {
    auto r = js("const e = document.querySelector(" + nlohmann::json(selector).dump() +
                "); return e ? e.textContent : null;");
    return r.is_string() ? r.get<std::string>() : "<none>";
  }
  void click(const std::string& selector) {
    js("document.querySelector(" + nlohmann::json(selector).dump() + ").click(); return null;");
  }
  void sign_in(const std::string& email, const std::string& password) {
    js("document.getElementById('email').value = " + nlohmann::json(email).dump() + ";" +
       "document.getElementById('password').value = " + nlohmann::json(password).dump() + ";" +
       "document.getElementById('login-btn').click(); return null;");
  }
  // From the call on, the page's calls of the command get no answer until release_calls(name)
  // hands them on to the back end, in the order they came.
  void hold_calls(const std::string& name) { held_[name]; }
  void release_calls(const std::string& name);
  // The footer's buttons, as their texts.
  nlohmann::json footer() {
    return js("return [...document.querySelectorAll('#actions button')].map((b) => b.textContent);");
  }

  // Writes pc-queue.json with `count` items, item i of status status(i), each for a file of its
  // own (sparse, `size` bytes) under folder "card"; returns their ids in order.
  std::vector<std::string> restore_queue(std::size_t count, std::uint64_t size,
                                         const std::function<uploader::ItemStatus(std::size_t)>& status);

  // ---- The main loop, and the window around the page (the rest is the window driver's:
  // pump_pending, open_dialog, clipboard_text, menu_shown, ...) ----

  // Runs the main loop until pred() holds; false when a bound meant for broken tests ran out first.
  static bool pump_until(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(90));
  // The view's and the window's top-left corners on the screen; the window's allocated size.
  std::pair<int, int> view_origin() const;
  std::pair<int, int> window_origin() const;
  std::pair<int, int> window_allocation() const;
  // Brings the window to the front, with the keyboard.
  void present();
  // Whether the window has the keyboard, and gives the keyboard to the view within it.
  bool has_keyboard() const;
  void focus_view();
  // Asks for a new window size; a window's current size (the main window's when none is given).
  void resize_window(int width, int height);
  std::pair<int, int> window_size(GtkWindow* other = nullptr) const;
  // Saves what the view shows as a PNG file under the build's test artifacts.
  bool snapshot_to(const std::string& name);
  // The view's own context menus from the call on, until the window closes.
  std::shared_ptr<const ViewMenus> watch_menus();

  TempDir dir;
  std::filesystem::path config_dir = dir / "config";
  FakeStore store;
  FakeService service;
  std::string company_cookie;
  std::unique_ptr<PageBackend> backend;  // from open() to close()
  std::unique_ptr<shell::Application> app;
  std::map<std::string, int> asked_;  // the commands the page sent, by name (UI thread only)
  std::map<std::string, std::vector<std::function<void()>>> held_;  // the held calls, by name

 private:
  void stop_watching_menus();
  std::shared_ptr<ViewMenus> menus_;
  unsigned long menu_hook_ = 0;
};

}  // namespace mavrel::testing
