#include "support/page_window.h"

#include "api/api_client.h"
#include "app/app_state.h"
#include "app/page_commands.h"
#include "app/wiring.h"
#include "rt/runtime.h"
#include "shell/run_window.h"
#include "shell/shell.h"
#include "support/display.h"
#include "support/ui_harness.h"
#include "support/upload_env.h"
#include "uploader/uploader.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace mavrel::testing {

namespace {

// The page's test interface, from the source folder: it is no file of the program's.
const std::string& test_interface() {
  static const std::string script =
      read_file(std::filesystem::path(MAVREL_SOURCE_DIR) / "tests" / "support" / "page_test_interface.js");
  return script;
}

}  // namespace

PageWindow::PageWindow() = default;
PageWindow::~PageWindow() = default;

void PageWindow::SetUp() {
  apply_test_environment();
  MAVREL_SKIP_WITHOUT_DISPLAY();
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

void PageWindow::open(std::optional<std::string> cookie) {
  using namespace std::chrono_literals;
  runtime = std::make_unique<rt::Runtime>(4, 4);
  uploader::UploaderConfig config;
  config.executor = runtime->executor();
  config.blocking_executor = runtime->blocking_executor();
  config.retry_base = 5ms;
  auto backend = app::make_backend(service.base_url(), config_dir, *runtime, config, std::move(cookie));
  api = std::move(backend.api);
  uploader = std::move(backend.uploader);

  auto counted = [this, dispatch = app::page_commands(app::AppState{api, uploader, runtime.get()})](
                     const std::string& name, const std::string& args, shell::Responder respond) {
    ++asked_[name];
    return dispatch(name, args, std::move(respond));
  };
  auto built = build_window(counted);
  ASSERT_TRUE(built) << built.error();
  app = std::move(built).value();
  ASSERT_TRUE(wait_loaded(view(), "mavrel://app/index.html"));
  const auto installed = call_js(view(), "return await " + test_interface() + ";");
  ASSERT_TRUE(installed && *installed == true) << (installed ? installed->dump() : installed.error());
}

void PageWindow::close(Transfers transfers) {
  using namespace std::chrono_literals;
  if (!runtime) return;
  stop_watching_menus();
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

WebKitWebView* PageWindow::view() const { return app->web_view(); }
GtkWindow* PageWindow::window() const { return app->window(); }

nlohmann::json PageWindow::js(const std::string& body) {
  auto r = call_js(view(), body);
  EXPECT_TRUE(r) << r.error() << "\n in: " << body;
  return r ? *r : nlohmann::json();
}

bool PageWindow::wait_js(const std::string& expr) {
  const bool ok = testing::pump_until([&] {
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

bool PageWindow::pump_until(const std::function<bool()>& pred, std::chrono::seconds bound) {
  return testing::pump_until(pred, bound);
}

void PageWindow::pump_pending() { testing::pump_pending(); }

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

XErrorsIgnored::XErrorsIgnored() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
XErrorsIgnored::~XErrorsIgnored() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }

std::pair<int, int> PageWindow::view_origin() const {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view())), &x, &y);
  return {x, y};
}

std::pair<int, int> PageWindow::window_origin() const {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window())), &x, &y);
  return {x, y};
}

std::pair<int, int> PageWindow::window_allocation() const {
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(window()), &a);
  return {a.width, a.height};
}

void PageWindow::present() { gtk_window_present(window()); }

bool PageWindow::has_keyboard() const { return gtk_window_has_toplevel_focus(window()) == TRUE; }

void PageWindow::focus_view() { gtk_widget_grab_focus(GTK_WIDGET(view())); }

void PageWindow::resize_window(int width, int height) { gtk_window_resize(window(), width, height); }

std::pair<int, int> PageWindow::window_size(GtkWindow* other) const {
  int w = 0, h = 0;
  gtk_window_get_size(other ? other : window(), &w, &h);
  return {w, h};
}

std::string PageWindow::home_dir() { return g_get_home_dir(); }

void PageWindow::set_clipboard(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
}

std::string PageWindow::clipboard_text() {
  gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = copied ? copied : "<nothing>";
  g_free(copied);
  return out;
}

GtkWindow* PageWindow::open_dialog(const std::string& title) {
  GtkWindow* found = nullptr;
  pump_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
          g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), title.c_str()) == 0)
        found = GTK_WINDOW(w->data);
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

std::string PageWindow::dialog_folder(GtkWindow* dialog) {
  pump_until([&] {
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    const bool shows = folder != nullptr;
    g_free(folder);
    return shows;
  }, std::chrono::seconds(20));
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
  std::string out = folder ? folder : "<none>";
  g_free(folder);
  return out;
}

bool PageWindow::select_only(GtkWindow* dialog, const std::filesystem::path& path) {
  return pump_until([&] {
    gtk_file_chooser_unselect_all(GTK_FILE_CHOOSER(dialog));
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), path.c_str());
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    const bool only = names && !names->next && path == static_cast<const char*>(names->data);
    g_slist_free_full(names, g_free);
    return only;
  });
}

void PageWindow::select_all(GtkWindow* dialog) { gtk_file_chooser_select_all(GTK_FILE_CHOOSER(dialog)); }

int PageWindow::selected_count(GtkWindow* dialog) {
  GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  const guint n = g_slist_length(names);
  g_slist_free_full(names, g_free);
  return static_cast<int>(n);
}

void PageWindow::answer_dialog(GtkWindow* dialog, bool accept) {
  gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
}

bool PageWindow::snapshot_to(const std::string& name) { return save_snapshot(view(), artifacts_dir() / name); }

namespace {

gboolean count_menu(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
  ++static_cast<ViewMenus*>(data)->asked;
  return TRUE;
}

gboolean note_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  auto* actions = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
  std::vector<std::string> names;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    const int action = webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data));
    const GEnumValue* value = g_enum_get_value(actions, action);
    names.push_back(value ? value->value_nick : "action " + std::to_string(action));
  }
  g_type_class_unref(actions);
  static_cast<ViewMenus*>(data)->passed.push_back(std::move(names));
  return FALSE;
}

// The popped-up menu of the view, if one shows.
GtkMenuShell* shown_menu() {
  GtkMenuShell* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child && GTK_IS_MENU(child) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_MENU_SHELL(child);
  }
  g_list_free(windows);
  return found;
}

}  // namespace

std::shared_ptr<const ViewMenus> PageWindow::watch_menus() {
  stop_watching_menus();
  menus_ = std::make_shared<ViewMenus>();
  menu_hook_ = g_signal_add_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0, &count_menu,
                                          menus_.get(), nullptr);
  g_signal_connect(view(), "context-menu", G_CALLBACK(&note_menu), menus_.get());
  return menus_;
}

void PageWindow::stop_watching_menus() {
  if (!menus_) return;
  g_signal_remove_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), menu_hook_);
  if (app) g_signal_handlers_disconnect_by_data(view(), menus_.get());
  menus_.reset();
}

bool PageWindow::menu_shown() { return shown_menu() != nullptr; }

void PageWindow::close_shown_menu() {
  if (GtkMenuShell* m = shown_menu()) gtk_menu_shell_deactivate(m);
}

}  // namespace mavrel::testing
