/*
 * Implements the helpers declared in window_driver.h on top of GTK 3, WebKitGTK, cairo and Xlib
 * with its XTest extension. Asynchronous WebKit calls (scripts, snapshots) are made blocking:
 * their callback fills a struct on the caller's stack and sets a `done` flag, and pump_until runs
 * the default main context until that flag is set. Watchers of navigation decisions and context
 * menus pair a class-wide emission hook, which sees each emission before any handler, with a
 * per-view handler connected after those already there. Comparing the two records shows which
 * emissions an earlier handler stopped. Synthetic pointer and key input goes through XTest on the
 * X display that GTK opened, and is flushed at once.
 */
#include "support/window_driver.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

// Last: X11's macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace mavrel::testing {

namespace {

// What GLib gives as text, freed; `none` when it gives nothing.
std::string taken(gchar* text, const char* none = "") {
  // A null text becomes `none`; g_free accepts null, so the free needs no check.
  std::string out = text ? text : none;
  g_free(text);
  return out;
}

// Where a widget's window is on the screen, and the size it was given.
std::pair<int, int> widget_origin(GtkWidget* widget) {
  // gdk_window_get_origin gives root-window coordinates, the same space XTest moves the pointer
  // in, so tests can aim clicks from it.
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  return {x, y};
}

// The allocation is what the parent handed out at the last layout, so it can lag a requested
// resize until the main loop has run.
std::pair<int, int> widget_allocation(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  return {a.width, a.height};
}

}  // namespace

void apply_test_environment() {
  // Only the exact value "1" turns the sandbox off; any other value, or none, leaves it on. setenv
  // with overwrite 1 replaces values already in the environment.
  const char* off = std::getenv("MAVREL_TEST_NO_WEBKIT_SANDBOX");
  if (off && std::string(off) == "1") setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
}

bool open_display(int bound_seconds) {
  // With the default of 20 seconds and a 100 ms pause, this makes about 200 attempts before giving
  // up.
  const gint64 give_up = g_get_monotonic_time() + gint64{bound_seconds} * G_USEC_PER_SEC;
  // GTK's set-up is done once; a later call only tries the connection again.
  while (!gtk_init_check(nullptr, nullptr)) {
    // The deadline is checked only after a failed attempt, so a bound of 0 still makes one
    // attempt.
    if (g_get_monotonic_time() >= give_up) return false;
    g_usleep(100 * 1000);
  }
  return true;
}

void init_gtk(int* argc, char*** argv) { gtk_init(argc, argv); }

void run_main_loop(int seconds) {
  // Blocks for the whole period whatever happens; the timeout gets the loop itself as data and
  // quits it, after which the loop is released.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add_seconds(static_cast<guint>(seconds), [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

bool pump_until(Until pred, int bound_seconds) {
  const gint64 deadline = g_get_monotonic_time() + gint64{bound_seconds} * G_USEC_PER_SEC;
  // A do-nothing 20 ms tick keeps the blocking iteration below from sleeping indefinitely when no
  // other source fires, so the deadline is rechecked at least about every 20 ms.
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // The predicate is tried before any iteration, so a condition that already holds returns without
  // running the loop.
  bool ok = pred();
  while (!ok && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = pred();
  }
  // The tick is removed on both exits, success and deadline.
  g_source_remove(tick);
  return ok;
}

void pump_pending() {
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

Result<std::string, std::string> call_js_text(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::optional<Result<std::string, std::string>> result;
  } out;
  // Length -1 means the body is null-terminated; the nulls are no arguments, the main world, no
  // source address and no cancellable.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          // A null value without a GError still yields an error text, "no result".
          o->result.emplace(err(std::string(error ? error->message : "no result")));
          if (error) g_error_free(error);
        } else {
          // JSON has no undefined, so it is reported as "null"; taken also gives "null" when
          // jsc_value_to_json produces nothing.
          if (jsc_value_is_undefined(value)) {
            o->result.emplace(std::string("null"));
          } else {
            o->result.emplace(taken(jsc_value_to_json(value, 0), "null"));
          }
          // The value from the finish call belongs to this callback, hence the unref in this
          // branch only.
          g_object_unref(value);
        }
        // `done` is set after `result` on every path, so when pump_until sees it, the optional
        // below is filled.
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; })) return err(std::string("the script did not finish"));
  return std::move(*out.result);
}

bool wait_loaded(WebKitWebView* view, const std::string& uri) {
  return pump_until([&] {
    const char* current = webkit_web_view_get_uri(view);
    // Requires the load to be finished as well as the address to match, and a non-null address
    // before comparing; an empty `uri` accepts any loaded document.
    return !webkit_web_view_is_loading(view) && current && (uri.empty() || uri == current);
  });
}

namespace {

// What the view shows; null when no snapshot could be made.
cairo_surface_t* snapshot(WebKitWebView* view) {
  struct Out {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } out;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        // The error is discarded; a null surface stands for failure, and a non-null one belongs to
        // the caller.
        o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        o->done = true;
      },
      &out);
  if (!pump_until([&] { return out.done; })) return nullptr;
  return out.surface;
}

}  // namespace

bool save_snapshot(WebKitWebView* view, const std::string& file) {
  cairo_surface_t* surface = snapshot(view);
  if (!surface) return false;
  // The surface is destroyed whether or not writing succeeded.
  const bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

Pixels view_pixels(WebKitWebView* view) {
  Pixels px;
  cairo_surface_t* shown = snapshot(view);
  if (!shown) return px;
  // Painting the snapshot onto a fresh RGB24 image gives a known 32-bit xRGB layout whatever
  // format WebKit returned; alpha is not kept.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cairo_image_surface_get_width(shown),
                                                      cairo_image_surface_get_height(shown));
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, shown, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Flush before reading the image's memory directly, so all cairo drawing has landed.
  cairo_surface_flush(image);
  px.width = cairo_image_surface_get_width(image);
  px.height = cairo_image_surface_get_height(image);
  // Cairo may pad rows, so each row starts at y * stride rather than y * width * 4.
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  px.rgb.reserve(static_cast<std::size_t>(px.width) * px.height * 3);
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) {
      std::uint32_t p = 0;
      std::memcpy(&p, data + y * stride + x * 4, 4);  // xRGB in the machine's byte order
      // Reading the pixel as a native uint32 makes the shifts independent of byte order; e.g.
      // 0x00FF8040 gives red 0xFF, green 0x80 and blue 0x40, as the cast keeps the low byte.
      px.rgb.push_back(static_cast<unsigned char>(p >> 16));
      px.rgb.push_back(static_cast<unsigned char>(p >> 8));
      px.rgb.push_back(static_cast<unsigned char>(p));
    }
  cairo_surface_destroy(image);
  cairo_surface_destroy(shown);
  return px;
}

int Pixels::differing(const Pixels& other, int x, int y, int w, int h, int by) const {
  // Images of different sizes count the whole requested rectangle as differing, unclipped: w * h.
  if (other.width != width || other.height != height) return w * h;
  int n = 0;
  // The rectangle is clipped to the image; e.g. x = -5, w = 10 on a width of 100 visits columns 0
  // to 4.
  for (int row = std::max(0, y); row < std::min(height, y + h); ++row)
    for (int column = std::max(0, x); column < std::min(width, x + w); ++column) {
      const std::size_t at = (static_cast<std::size_t>(row) * width + column) * 3;
      for (int c = 0; c < 3; ++c)
        if (std::abs(rgb[at + c] - other.rgb[at + c]) > by) {
          ++n;
          break;
        }
    }
  return n;
}

// ---- The view

std::string view_uri(WebKitWebView* view) {
  // A view that has never loaded has no address.
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

void load_uri(WebKitWebView* view, const std::string& uri) { webkit_web_view_load_uri(view, uri.c_str()); }

void reload(WebKitWebView* view) { webkit_web_view_reload(view); }

Rgba background_color(WebKitWebView* view) {
  GdkRGBA bg;
  webkit_web_view_get_background_color(view, &bg);
  return {bg.red, bg.green, bg.blue, bg.alpha};
}

std::pair<int, int> view_origin(WebKitWebView* view) { return widget_origin(GTK_WIDGET(view)); }

std::pair<int, int> view_allocation(WebKitWebView* view) { return widget_allocation(GTK_WIDGET(view)); }

void focus_view(WebKitWebView* view) { gtk_widget_grab_focus(GTK_WIDGET(view)); }

void record_resources(WebKitWebView* view, std::map<std::string, ReceivedResource>* out) {
  // The lambda captures nothing, so unary + turns it into the plain function pointer G_CALLBACK
  // needs.
  auto record = [](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
    g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* r, gpointer data) {
                       // operator[] creates or reuses the entry for the address, so a second load
                       // of the same address overwrites it. References into a std::map stay valid
                       // as others are inserted, so &got can outlive this handler.
                       auto& got = (*static_cast<std::map<std::string, ReceivedResource>*>(data))[webkit_web_resource_get_uri(r)];
                       WebKitURIResponse* response = webkit_web_resource_get_response(r);
                       got.mime = response ? webkit_uri_response_get_mime_type(response) : "";
                       webkit_web_resource_get_data(r, nullptr, +[](GObject* source, GAsyncResult* res, gpointer data) {
                         gsize size = 0;
                         guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), res, &size, nullptr);
                         // The body is set only when the data arrives, so it stays empty until
                         // then; the data call's error is discarded.
                         static_cast<ReceivedResource*>(data)->body = std::string(reinterpret_cast<char*>(bytes), size);
                         g_free(bytes);
                       }, &got);
                     }), data);
  };
  // Every resource the view starts loading from now on gets its own "finished" handler with `out`
  // as data.
  g_signal_connect(view, "resource-load-started", G_CALLBACK(+record), out);
}

namespace {

std::string navigation_uri(WebKitPolicyDecision* decision) {
  // Valid only for navigation and new-window decisions; both callers skip response decisions
  // before calling it.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

}  // namespace

NavigationWatch::NavigationWatch(WebKitWebView* view)
    : view_(view), signal_(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW)) {
  auto hook = [](GSignalInvocationHint*, guint n, const GValue* params, gpointer data) -> gboolean {
    // The hook's values are the view, the decision and its type, in that order. Returning TRUE
    // keeps the hook installed, including on the skipped response decisions.
    if (n < 3 || g_value_get_enum(&params[2]) == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
    static_cast<NavigationWatch*>(data)->asked.insert(
        navigation_uri(WEBKIT_POLICY_DECISION(g_value_get_object(&params[1]))));
    return TRUE;
  };
  auto after_shell = [](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) -> gboolean {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
      static_cast<NavigationWatch*>(data)->passed.insert(navigation_uri(decision));
    // FALSE lets the emission go on, so this handler decides nothing.
    return FALSE;
  };
  hook_ = g_signal_add_emission_hook(signal_, 0, +hook, this, nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(+after_shell), this);
}

NavigationWatch::~NavigationWatch() {
  // Removes after_shell, the only handler here connected with `this` as data.
  g_signal_remove_emission_hook(signal_, hook_);
  g_signal_handlers_disconnect_by_data(view_, this);
}

namespace {

gboolean count_menu(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
  // Counts every context-menu emission of any web view, before any handler; TRUE keeps the hook
  // installed.
  ++static_cast<ViewMenus*>(data)->asked;
  return TRUE;
}

gboolean note_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  // The enum class is referenced so that g_enum_get_value can find each action's nick, and
  // released after the loop.
  auto* actions = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
  std::vector<std::string> names;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    const int action = webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data));
    const GEnumValue* value = g_enum_get_value(actions, action);
    // An action number with no enum value gets its number instead, e.g. "action 7".
    names.push_back(value ? value->value_nick : "action " + std::to_string(action));
  }
  g_type_class_unref(actions);
  static_cast<ViewMenus*>(data)->passed.push_back(std::move(names));
  // FALSE lets the menu go on to show.
  return FALSE;
}

// The popped-up menu of the view, if one shows.
GtkMenuShell* shown_menu() {
  GtkMenuShell* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    // A popped-up GtkMenu sits in a toplevel window of its own; the last visible one in the list
    // wins.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child && GTK_IS_MENU(child) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_MENU_SHELL(child);
  }
  g_list_free(windows);
  return found;
}

}  // namespace

unsigned long watch_menus(WebKitWebView* view, ViewMenus* menus) {
  const gulong hook =
      g_signal_add_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0, &count_menu, menus, nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(&note_menu), menus);
  return hook;
}

void unwatch_menus(WebKitWebView* view, ViewMenus* menus, unsigned long hook) {
  g_signal_remove_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), hook);
  // The hook is removed even with a null view; the handlers are left alone then, as they went with
  // the view.
  if (view) g_signal_handlers_disconnect_by_data(view, menus);
}

bool menu_shown() { return shown_menu() != nullptr; }

void close_shown_menu() {
  // Deactivating the menu shell hides it, as a click outside it would.
  if (GtkMenuShell* m = shown_menu()) gtk_menu_shell_deactivate(m);
}

// ---- The window

std::string window_title(GtkWindow* window) {
  const char* title = gtk_window_get_title(window);
  return title ? title : "";
}

bool window_resizable(GtkWindow* window) { return gtk_window_get_resizable(window); }

bool window_decorated(GtkWindow* window) { return gtk_window_get_decorated(window); }

std::pair<int, int> window_origin(GtkWindow* window) { return widget_origin(GTK_WIDGET(window)); }

std::pair<int, int> window_allocation(GtkWindow* window) { return widget_allocation(GTK_WIDGET(window)); }

std::pair<int, int> window_size(GtkWindow* window) {
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  return {w, h};
}

void resize_window(GtkWindow* window, int width, int height) { gtk_window_resize(window, width, height); }

void present(GtkWindow* window) { gtk_window_present(window); }

// Compared with TRUE to turn the gboolean into bool.
bool has_keyboard(GtkWindow* window) { return gtk_window_has_toplevel_focus(window) == TRUE; }

Rect primary_monitor() {
  GdkRectangle screen;
  // The geometry is in the same screen coordinates as window_origin.
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
  return {screen.x, screen.y, screen.width, screen.height};
}

void close_when_shown(const std::string& uri, bool* shown, int bound_seconds) {
  struct Watch {
    std::string uri;
    gint64 deadline;
    bool* shown;
  };
  // Allocated on the heap because it lives on after this call; the destroy notify below frees it
  // when the source is removed.
  auto* watch = new Watch{uri, g_get_monotonic_time() + gint64{bound_seconds} * G_USEC_PER_SEC, shown};
  g_timeout_add_full(G_PRIORITY_DEFAULT, 20, [](gpointer data) -> gboolean {
    auto* w = static_cast<Watch*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
      // Only windows whose direct child is a web view are considered.
      GtkWidget* child = GTK_IS_WINDOW(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
      if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
      WebKitWebView* view = WEBKIT_WEB_VIEW(child);
      // g_strcmp0 copes with a view that has no address yet.
      const bool loaded = !webkit_web_view_is_loading(view) && g_strcmp0(webkit_web_view_get_uri(view), w->uri.c_str()) == 0;
      // Only one window is closed, and the source then removes itself. The deadline is checked
      // only while some window holds a view, so without one the source keeps polling.
      if (loaded || g_get_monotonic_time() > w->deadline) {
        *w->shown = loaded;
        // gtk_window_close asks as the title bar's close button does, emitting delete-event.
        gtk_window_close(GTK_WINDOW(l->data));
        g_list_free(windows);
        return G_SOURCE_REMOVE;
      }
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }, watch, [](gpointer data) { delete static_cast<Watch*>(data); });
}

// ---- The native open dialog

GtkWindow* find_open_dialog(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  // Invisible dialogs are skipped; among visible ones with the title, the last in the list wins.
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
        g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), title.c_str()) == 0)
      found = GTK_WINDOW(w->data);
  g_list_free(windows);
  return found;
}

GtkWindow* open_dialog(const std::string& title) {
  GtkWindow* found = nullptr;
  // The assignment inside the predicate keeps the found dialog; after the default bound it stays
  // null.
  pump_until([&] { return (found = find_open_dialog(title)) != nullptr; });
  return found;
}

GtkWindow* transient_for(GtkWindow* window) { return gtk_window_get_transient_for(window); }

bool chooses_folders(GtkWindow* dialog) {
  return gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
}

std::string dialog_folder(GtkWindow* dialog) {
  // Waits at most 20 seconds, as the dialog may show Recent, which has no folder.
  pump_until([&] {
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    const bool shows = folder != nullptr;
    g_free(folder);
    return shows;
  }, 20);
  return taken(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)), "<none>");
}

bool select_only(GtkWindow* dialog, const std::string& path) {
  return pump_until([&] {
    // Redone on every try, as the dialog may still be listing the folder and change the selection;
    // unselecting first clears whatever it selected of its own.
    gtk_file_chooser_unselect_all(GTK_FILE_CHOOSER(dialog));
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), path.c_str());
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    // Holds only for exactly one selected name that equals `path`.
    const bool only = names && !names->next && path == static_cast<const char*>(names->data);
    g_slist_free_full(names, g_free);
    return only;
  });
}

bool choose(GtkWindow* dialog, const std::string& path) {
  // Checked right away, without running the main loop.
  gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), path.c_str());
  gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  const bool selected = chosen && path == chosen;
  g_free(chosen);
  return selected;
}

void select_all(GtkWindow* dialog) { gtk_file_chooser_select_all(GTK_FILE_CHOOSER(dialog)); }

int selected_count(GtkWindow* dialog) {
  GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  const guint n = g_slist_length(names);
  g_slist_free_full(names, g_free);
  return static_cast<int>(n);
}

void answer_dialog(GtkWindow* dialog, bool accept) {
  // The dialog's response handlers get ACCEPT or CANCEL as from its buttons.
  gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
}

// ---- The desktop around the window

std::string home_dir() { return g_get_home_dir(); }

// g_filename_to_uri gives null for a relative path, which becomes "".
std::string file_uri(const std::string& path) { return taken(g_filename_to_uri(path.c_str(), nullptr, nullptr)); }

void set_clipboard(const std::string& text) {
  // The length is passed explicitly rather than relying on the terminator.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
}

std::string clipboard_text() {
  // Runs a nested main loop until the clipboard's owner answers.
  return taken(gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)), "<nothing>");
}

PngImage read_png(const unsigned char* data, std::size_t size) {
  PngImage out;
  // The loader is fixed to PNG, so other data fails at write or close.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  out.written = gdk_pixbuf_loader_write(loader, data, size, nullptr);
  // Closing is tried only after a successful write; the pixbuf belongs to the loader and is read
  // before the loader is released.
  out.closed = out.written && gdk_pixbuf_loader_close(loader, nullptr);
  if (out.closed) {
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    out.width = gdk_pixbuf_get_width(pixbuf);
    out.height = gdk_pixbuf_get_height(pixbuf);
    out.alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  }
  g_object_unref(loader);
  return out;
}

// Assumes the default GDK display is X11.
Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void move_pointer(int x, int y) {
  // Screen -1 is the current screen; CurrentTime sends the event with no delay.
  XTestFakeMotionEvent(xdisplay(), -1, x, y, CurrentTime);
  XFlush(xdisplay());
}

void press_button(int button, bool down) {
  XTestFakeButtonEvent(xdisplay(), static_cast<unsigned>(button), down, CurrentTime);
  XFlush(xdisplay());
}

void click_button(int button) {
  XTestFakeButtonEvent(xdisplay(), static_cast<unsigned>(button), True, CurrentTime);
  XTestFakeButtonEvent(xdisplay(), static_cast<unsigned>(button), False, CurrentTime);
  XFlush(xdisplay());
}

void type_key(unsigned long keysym, bool shift) {
  // Shift is pressed before the key and released after it, as a user does.
  const KeyCode shift_code = XKeysymToKeycode(xdisplay(), XK_Shift_L);
  const KeyCode code = XKeysymToKeycode(xdisplay(), keysym);
  if (shift) XTestFakeKeyEvent(xdisplay(), shift_code, True, CurrentTime);
  XTestFakeKeyEvent(xdisplay(), code, True, CurrentTime);
  XTestFakeKeyEvent(xdisplay(), code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(xdisplay(), shift_code, False, CurrentTime);
  XFlush(xdisplay());
}

std::optional<unsigned long> other_process_window(const std::string& title, int width, int height) {
  XErrorsIgnored ignored;
  Display* d = xdisplay();
  // With only_if_exists True the atom is None when no client created it, and then no window
  // qualifies.
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  // Only direct children of the root window are checked.
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return std::nullopt;
  std::optional<unsigned long> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || a.width != width ||
        a.height != height)
      continue;
    char* name = nullptr;
    // XFetchName answers nonzero on success; the name is freed either way.
    const bool named = XFetchName(d, children[i], &name) && name && title == name;
    if (name) XFree(name);
    if (!named || pid_atom == None) continue;
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // A property of format 32 is returned by Xlib as an array of long, hence reading it as
    // unsigned long.
    if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1) {
      const auto pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
      // Windows of this process are skipped, so only the child program's window is found.
      if (pid != ::getpid()) found = children[i];
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

std::optional<std::vector<char>> window_pixels(unsigned long window, int x, int y, int width, int height) {
  // The window may belong to a process that has just exited.
  XErrorsIgnored ignored;
  XImage* image = XGetImage(xdisplay(), window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  std::vector<char> out;
  for (int row = 0; row < height; ++row)
    for (int column = 0; column < width; ++column) {
      const unsigned long p = XGetPixel(image, column, row);
      // Each pixel is stored as the raw bytes of an unsigned long in native order; with 8-byte
      // longs a 10 by 10 area gives 800 bytes.
      out.insert(out.end(), reinterpret_cast<const char*>(&p), reinterpret_cast<const char*>(&p) + sizeof p);
    }
  XDestroyImage(image);
  return out;
}

void click_in(unsigned long window, int x, int y) {
  XErrorsIgnored ignored;
  Window child = 0;
  int rx = 0, ry = 0;
  // Converts the window's coordinates to root coordinates, where XTest moves the pointer.
  XTranslateCoordinates(xdisplay(), window, DefaultRootWindow(xdisplay()), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(xdisplay(), -1, rx, ry, CurrentTime);
  XTestFakeButtonEvent(xdisplay(), 1, True, CurrentTime);
  XTestFakeButtonEvent(xdisplay(), 1, False, CurrentTime);
  XFlush(xdisplay());
}

void ask_to_close(unsigned long window) {
  XErrorsIgnored ignored;
  Display* d = xdisplay();
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  // The ICCCM close request: a WM_PROTOCOLS client message whose first long is WM_DELETE_WINDOW.
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With no event mask, XSendEvent delivers to the client that created the window.
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
}

// Each push has its matching pop in the destructor, so these objects must nest as scopes do.
XErrorsIgnored::XErrorsIgnored() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
XErrorsIgnored::~XErrorsIgnored() { gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default()); }

// ---- A drag from another window

DragSource::DragSource(std::vector<std::string> uris) : uris_(std::move(uris)) {
  // A popup window is not placed by the window manager, so it lands exactly at 0, 0; its 120 by
  // 120 size puts screen point 60, 60 inside it.
  window_ = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(window_), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window_), 120, 120);
  box_ = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window_), box_);
  static const GtkTargetEntry kUriList[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box_, GDK_BUTTON1_MASK, kUriList, 1, GDK_ACTION_COPY);
  g_signal_connect(box_, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
                     auto& uris = static_cast<DragSource*>(self)->uris_;
                     std::vector<gchar*> list;
                     // gtk_selection_data_set_uris takes a null-terminated array of gchar*; the
                     // pointers point into uris_, which lives as long as the DragSource.
                     for (auto& u : uris) list.push_back(u.data());
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                   }),
                   this);
  g_signal_connect(box_, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                     static_cast<DragSource*>(self)->begun = true;
                   }), this);
  g_signal_connect(box_, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                     static_cast<DragSource*>(self)->ended = true;
                   }), this);
  gtk_widget_show_all(window_);
}

DragSource::~DragSource() { gtk_widget_destroy(window_); }

bool DragSource::start() {
  // Waits until the box is mapped, or the press would land on whatever lies beneath.
  if (!pump_until([&] { return gtk_widget_get_mapped(box_); })) return false;
  move_to(60, 60);
  button(true);
  // GTK begins a drag only once the pointer has moved far enough while pressed; this moves in 8 px
  // diagonal steps, up to 64 px, stopping early once begun.
  for (int step = 1; step <= 8 && !begun; ++step) move_to(60 + 8 * step, 60 + 8 * step);
  // `begun` is set by the drag-begin handler, so this waits for GTK to handle the motion.
  return pump_until([&] { return begun; });
}

void DragSource::move_to(int x, int y) {
  XTestFakeMotionEvent(xdisplay(), -1, x, y, CurrentTime);
  // Handles pending events after each motion, so GTK sees every step in order.
  pump_pending();
}

void DragSource::release() { button(false); }

void DragSource::button(bool down) {
  XTestFakeButtonEvent(xdisplay(), 1, down, CurrentTime);
  pump_pending();
}

}  // namespace mavrel::testing
