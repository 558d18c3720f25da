#pragma once
// The page in the real window for a test: WebKitGTK under Xvfb, the real command dispatcher,
// service client and upload engine over a temporary configuration folder, against the fake
// service and the fake object store on loopback. Header-only, for the window tests.
#include "app/app_state.h"
#include "app/page_commands.h"
#include "shell/run_window.h"
#include "shell/shell.h"
#include "support/fake_service.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"
#include "support/upload_env.h"
#include "uploader/item.h"
#include "uploader/uploader.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mavrel::testing {

class PageWindow : public ::testing::Test {
 protected:
  static constexpr const char* kCompanyEmail = "ana@acme.example";  // wire_service's company user
  static constexpr const char* kCompanyPassword = "secreto";
  static constexpr const char* kAdminEmail = "root@mavrel.example";
  static constexpr const char* kAdminPassword = "raiz";

  void SetUp() override {
    apply_test_environment();
    company_cookie = wire_service(service, store);
    FakeAccount admin;
    admin.email = kAdminEmail;
    admin.password = kAdminPassword;
    admin.user.email = kAdminEmail;
    admin.user.name = "Root";
    admin.user.bucket = "";
    service.add_account(admin);
    service.add_company("bravo", "Bravo Films");
  }
  void TearDown() override { close(); }

  // Builds the back end over the configuration folder as start-up does, with the given session
  // cookie stored (none: signed out), and opens the window on the page. Check with
  // ASSERT_NO_FATAL_FAILURE.
  void open(std::optional<std::string> cookie) {
    using namespace std::chrono_literals;
    runtime = std::make_unique<rt::Runtime>(4, 4);
    uploader::UploaderConfig config;
    config.executor = runtime->executor();
    config.blocking_executor = runtime->blocking_executor();
    config.retry_base = 5ms;
    api = api::ApiClient::create(service.base_url(), config_dir);
    api->set_cookie(std::move(cookie));
    uploader = uploader::Uploader::create(api, config_dir, config);

    auto counted = [this, dispatch = app::page_commands(app::AppState{api, uploader, runtime.get()})](
                       const std::string& name, const std::string& args, shell::Responder respond) {
      ++asked_[name];
      return dispatch(name, args, std::move(respond));
    };
    auto built = build_window(counted);
    ASSERT_TRUE(built) << built.error();
    app = std::move(built).value();
    ASSERT_TRUE(wait_loaded(view(), "mavrel://app/index.html"));
  }

  // What close() does with the transfers under way.
  enum class Transfers {
    Cancel,  // cancels them all and lifts the store's faults: a test's end
    LetEnd,  // lets each one end as it would (the store's holds released), as a user's quitting does
  };

  // Closes the window, waits for every transfer to end, and takes the back end down.
  void close(Transfers transfers = Transfers::Cancel) {
    using namespace std::chrono_literals;
    if (!runtime) return;
    app.reset();
    if (transfers == Transfers::Cancel) {
      uploader->cancel_all();
      store.clear_faults();
    }
    store.release_holds(true);
    const bool idle = store.wait_until(
        [&] {
          const auto s = uploader->snapshot();
          if (s.running) return false;
          if (transfers == Transfers::Cancel) return true;
          for (const auto& i : s.items)
            if (i.status == uploader::ItemStatus::Running) return false;
          return true;
        },
        120s);
    EXPECT_TRUE(idle) << "the worker did not end";
    std::weak_ptr<uploader::Uploader> up = uploader;
    std::weak_ptr<api::ApiClient> client = api;
    uploader.reset();
    api.reset();
    // The worker's task keeps the Uploader until it has told the service that the run ended.
    EXPECT_TRUE(store.wait_until([&] { return up.expired() && client.expired(); }, 120s));
    runtime.reset();
  }

  WebKitWebView* view() const { return app->web_view(); }

  // Runs the body of an async function in the page and returns its result.
  nlohmann::json js(const std::string& body) {
    auto r = call_js(view(), body);
    EXPECT_TRUE(r) << r.error() << "\n in: " << body;
    return r ? *r : nlohmann::json();
  }
  // Waits (bounded) until the expression is true in the page.
  bool wait_js(const std::string& expr) {
    const bool ok = pump_until([&] {
      auto r = call_js(view(), "return !!(" + expr + ");");
      return r && *r == true;
    });
    EXPECT_TRUE(ok) << "never true: " << expr;
    return ok;
  }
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
  // The footer's buttons, as their texts.
  nlohmann::json footer() {
    return js("return [...document.querySelectorAll('#actions button')].map((b) => b.textContent);");
  }

  // Writes pc-queue.json with `count` items, item i of status status(i), each for a file of its
  // own (sparse, `size` bytes) under folder "card"; returns their ids in order.
  std::vector<std::string> restore_queue(std::size_t count, std::uint64_t size,
                                         const std::function<uploader::ItemStatus(std::size_t)>& status) {
    std::vector<uploader::Item> items;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
      const auto file = dir / "card" / ("C" + std::to_string(i / 500)) / ("A001C" + std::to_string(i) + ".mov");
      if (i % 500 == 0) std::filesystem::create_directories(file.parent_path());
      write_file(file, "");
      std::filesystem::resize_file(file, size);
      // With the file's own time, as add_paths queues it: only the queued file is sent.
      auto item = uploader::Item::make(file, std::chrono::file_clock::to_sys(std::filesystem::last_write_time(file)),
                                       size, "Rodaje/");
      item.status = status(i);
      if (item.status == uploader::ItemStatus::Error) item.error = "algo";
      ids.push_back(item.id);
      items.push_back(std::move(item));
    }
    std::string queue;
    EXPECT_TRUE(uploader::write_items_json(items, queue));
    write_file(config_dir / "pc-queue.json", queue);
    return ids;
  }

  TempDir dir;
  std::filesystem::path config_dir = dir / "config";
  FakeStore store;
  FakeService service;
  std::string company_cookie;
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<uploader::Uploader> uploader;
  std::unique_ptr<shell::Application> app;
  std::map<std::string, int> asked_;  // the commands the page sent, by name (UI thread only)
};

}  // namespace mavrel::testing
