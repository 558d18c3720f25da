/*
 * A GoogleTest fixture that drives the page in a real window over the real back end, against the
 * fake service and store. SetUp wires the fakes and adds an administrator account and a company.
 * open() then builds the back end, wraps its command handler so that each call is counted and can
 * be held back, builds the window and installs the test interface script. close() takes things
 * down in a fixed order: menu watch, held calls, window, transfers, then the back end once nothing
 * holds the engine. The remaining members forward to the window driver.
 */
#include "support/page_window.h"

#include "shell/shell.h"
#include "support/display.h"
#include "support/ui_harness.h"
#include "support/service_wiring.h"

#include <chrono>

namespace mavrel::testing {

namespace {

// The page's test interface, from the source folder: it is no file of the program's.
const std::string& test_interface() {
  // Read once per process and kept for every later open().
  static const std::string script =
      read_file(std::filesystem::path(MAVREL_SOURCE_DIR) / "tests" / "support" / "page_test_interface.js");
  return script;
}

}  // namespace

PageWindow::PageWindow() = default;
PageWindow::~PageWindow() = default;

void PageWindow::SetUp() {
  apply_test_environment();
  // Skips before the fakes are wired, so a run without a display starts no servers.
  MAVREL_SKIP_WITHOUT_DISPLAY();
  company_cookie = wire_service(service, store);
  FakeAccount admin;
  admin.email = kAdminEmail;
  admin.password = kAdminPassword;
  admin.user.email = kAdminEmail;
  admin.user.name = "Root";
  // An empty bucket, unlike the company user's.
  admin.user.bucket = "";
  service.add_account(admin);
  service.add_company("bravo", "Bravo Films");
}

void PageWindow::open(std::optional<std::string> cookie) {
  // Only the cookie is set; the other options keep their defaults: four workers and four blocking
  // threads, quick retries, and the session stored.
  backend = std::make_unique<PageBackend>(service.base_url(), config_dir, PageBackend::Options{.cookie = std::move(cookie)});
  auto counted = [this, dispatch = backend->page_commands()](const std::string& name, const std::string& args,
                                                             shell::Responder respond) {
    // Counts every call, held ones included, so asked() shows a call before it is answered.
    ++asked_[name];
    if (const auto held = held_.find(name); held != held_.end()) {
      // The call is copied with its responder; returning true tells the window that the call was
      // taken, though its answer waits for release_calls().
      held->second.push_back([dispatch, name, args, respond] { dispatch(name, args, respond); });
      return true;
    }
    return dispatch(name, args, std::move(respond));
  };
  auto built = build_window(counted);
  // A fatal assertion here returns from open() only, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(built) << built.error();
  app = std::move(built).value();
  ASSERT_TRUE(wait_loaded(view(), "mavrel://app/index.html"));
  // The script is an expression whose awaited value must be exactly true for the interface to
  // count as installed.
  const auto installed = call_js(view(), "return await " + test_interface() + ";");
  ASSERT_TRUE(installed && *installed == true) << (installed ? installed->dump() : installed.error());
}

void PageWindow::close(Transfers transfers) {
  using namespace std::chrono_literals;
  // No back end means never opened or already closed, so TearDown's close() after an explicit one
  // does nothing.
  if (!backend) return;
  stop_watching_menus();
  // Dropped without running, so their responders are never called.
  held_.clear();  // rejected while the window stands
  // The window goes before the back end, so the page sends no more commands while the engine winds
  // down.
  app.reset();
  if (transfers == Transfers::Cancel) {
    backend->cancel_all();
    store.clear_faults();
  }
  // Released in both modes, so transfers waiting on a hold can end or see their cancellation.
  store.release_holds(true);
  const bool idle = store.wait_until(
      [&] {
        const auto s = backend->snapshot();
        if (s.running) return false;
        // When cancelling, a stopped run is enough; with LetEnd, no item may still be Running.
        if (transfers == Transfers::Cancel) return true;
        for (const auto& i : s.items)
          if (i.status == uploader::ItemStatus::Running) return false;
        return true;
      },
      120s);
  EXPECT_TRUE(idle) << "the worker did not end";
  backend->let_go();
  // The worker's task keeps the Uploader until it has told the service that the run ended.
  EXPECT_TRUE(store.wait_until([&] { return backend->gone(); }, 120s));
  backend.reset();
}

void PageWindow::release_calls(const std::string& name) {
  const auto held = held_.find(name);
  if (held == held_.end()) return;
  // Moved out and erased before any call runs, so later calls of that name go straight to the back
  // end and the calls may change held_.
  const auto calls = std::move(held->second);
  held_.erase(held);
  for (const auto& call : calls) call();
}

WebKitWebView* PageWindow::view() const { return app->web_view(); }
GtkWindow* PageWindow::window() const { return app->window(); }

nlohmann::json PageWindow::js(const std::string& body) {
  auto r = call_js(view(), body);
  EXPECT_TRUE(r) << r.error() << "\n in: " << body;
  // On failure the error is recorded and a null value returned, so the test goes on.
  return r ? *r : nlohmann::json();
}

bool PageWindow::wait_js(const std::string& expr) {
  const bool ok = testing::pump_until([&] {
    // The double negation turns any value into a boolean for the comparison with true.
    auto r = call_js(view(), "return !!(" + expr + ");");
    return r && *r == true;
  });
  EXPECT_TRUE(ok) << "never true: " << expr;
  return ok;
}

std::vector<std::string> PageWindow::restore_queue(std::size_t count, std::uint64_t size,
                                                   const std::function<uploader::ItemStatus(std::size_t)>& status) {
  std::vector<uploader::Item> items;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    // Files go 500 to a folder: item 1234 becomes card/C2/A001C1234.mov.
    const auto file = dir / "card" / ("C" + std::to_string(i / 500)) / ("A001C" + std::to_string(i) + ".mov");
    // Each folder is created at its first file, i = 0, 500, 1000 and so on.
    if (i % 500 == 0) std::filesystem::create_directories(file.parent_path());
    write_file(file, "");
    // Growing the empty file to `size` gives it that length without writing any data.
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
  // Written where the engine looks at start-up, so it takes effect only for a later open().
  write_file(config_dir / "pc-queue.json", queue);
  return ids;
}

bool PageWindow::pump_until(const std::function<bool()>& pred, std::chrono::seconds bound) {
  return testing::pump_until(pred, static_cast<int>(bound.count()));
}

std::pair<int, int> PageWindow::view_origin() const { return testing::view_origin(view()); }

std::pair<int, int> PageWindow::window_origin() const { return testing::window_origin(window()); }

std::pair<int, int> PageWindow::window_allocation() const { return testing::window_allocation(window()); }

void PageWindow::present() { testing::present(window()); }

bool PageWindow::has_keyboard() const { return testing::has_keyboard(window()); }

void PageWindow::focus_view() { testing::focus_view(view()); }

void PageWindow::resize_window(int width, int height) { testing::resize_window(window(), width, height); }

std::pair<int, int> PageWindow::window_size(GtkWindow* other) const {
  return testing::window_size(other ? other : window());
}

bool PageWindow::snapshot_to(const std::string& name) { return save_snapshot(view(), artifacts_dir() / name); }

std::shared_ptr<const ViewMenus> PageWindow::watch_menus() {
  stop_watching_menus();
  menus_ = std::make_shared<ViewMenus>();
  menu_hook_ = testing::watch_menus(view(), menus_.get());
  return menus_;
}

void PageWindow::stop_watching_menus() {
  if (!menus_) return;
  // After the window is gone, no view is passed for unhooking.
  unwatch_menus(app ? view() : nullptr, menus_.get(), menu_hook_);
  menus_.reset();
}

}  // namespace mavrel::testing
