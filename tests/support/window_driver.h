#pragma once
// Helpers for tests of the real window under Xvfb, without the JSON library or the shell
// (support/ui_harness.h adds them): driving the GTK main loop with a bound, running script in the
// page, snapshots, and what a test does to the window, the view and the display beside the page
// (sizes and places, the native open dialog, the view's context menus and navigation decisions,
// the clipboard, a drag from another window). GTK, WebKit and X stay in window_driver.cpp (library
// mavrel_window_driver): no test compiles them. This header keeps to light standard headers too
// (no <functional>, <chrono> or <memory>), as window_driver.cpp compiles it beside WebKit.
#include "common/result.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _XDisplay Display;

namespace mavrel::testing {

// WebKitGTK's sandbox stays on unless a test run asks to turn it off (some CI containers cannot
// create the namespaces it needs): MAVREL_TEST_NO_WEBKIT_SANDBOX=1. The program never reads this.
// The tests do not use the accessibility bus; without it no test waits on its time-outs when the
// machine is busy.
void apply_test_environment();

// What the main loop runs until: any callable that answers bool, referred to (not copied) for the
// length of the call.
class Until {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Until>)
  Until(F&& f)  // NOLINT: implicit, so that a lambda is passed as it is
      : target_(const_cast<void*>(static_cast<const void*>(&f))), call_(&call<std::remove_reference_t<F>>) {}
  bool operator()() const { return call_(target_); }

 private:
  template <class F>
  static bool call(void* f) {
    return static_cast<bool>((*static_cast<F*>(f))());
  }
  void* target_;
  bool (*call_)(void*);
};

// Opens GTK's connection to the display (DISPLAY), trying again for a while: a busy server's queue
// of new connections can be full for a moment (a local connect then fails at once), as when many
// window tests start together. False when it stays closed.
bool open_display(int bound_seconds = 20);

// Starts GTK for a program of its own (a benchmark), with its command line.
void init_gtk(int* argc, char*** argv);

// Runs the default main loop for a while, as the program runs it (g_main_loop_run).
void run_main_loop(int seconds);

// Runs the default main loop until pred() holds. The bound only keeps a broken test from hanging;
// no test relies on how long anything takes.
bool pump_until(Until pred, int bound_seconds = 90);

// Handles whatever is ready now, the X server's pending events included.
void pump_pending();

// Runs the body of an async script function in the page's main world and returns what it returns,
// as JSON text ("null" for undefined). A thrown value or a rejected promise gives the error's text.
Result<std::string, std::string> call_js_text(WebKitWebView* view, const std::string& body);

// Waits until the view has finished loading a document at the given address (any, when empty).
bool wait_loaded(WebKitWebView* view, const std::string& uri = {});

// Saves what the view shows as a PNG file.
bool save_snapshot(WebKitWebView* view, const std::string& file);

// What the view shows, as pixels of red, green and blue, rows from the top; empty when no
// snapshot could be made.
struct Pixels {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // 3 bytes a pixel
  // How many pixels of the rectangle (clipped to the image) differ from `other`'s by more than
  // `by` in some channel.
  int differing(const Pixels& other, int x, int y, int w, int h, int by) const;
};
Pixels view_pixels(WebKitWebView* view);

// ---- The view

// The address of the view's document ("" when it has none).
std::string view_uri(WebKitWebView* view);
// Asks the view to load an address, or its document again.
void load_uri(WebKitWebView* view, const std::string& uri);
void reload(WebKitWebView* view);
// The view's background colour, each channel from 0 to 1.
struct Rgba {
  double red = 0, green = 0, blue = 0, alpha = 0;
};
Rgba background_color(WebKitWebView* view);
// The view's top-left corner on the screen, and its allocated size.
std::pair<int, int> view_origin(WebKitWebView* view);
std::pair<int, int> view_allocation(WebKitWebView* view);
// Gives the keyboard to the view within its window.
void focus_view(WebKitWebView* view);

// What the view received for one resource: its type, and its bytes once they are all there.
struct ReceivedResource {
  std::string mime;
  std::optional<std::string> body;
};
// From the call on, records every resource that the view loads, by address, once it has finished
// loading. `out` must outlive the view.
void record_resources(WebKitWebView* view, std::map<std::string, ReceivedResource>* out);

// The addresses of the view's navigation decisions while one lives: every one asked for (seen by
// an emission hook, before any handler), and those passed on by the shell's handler to the
// handlers after it (the shell stops the emission of those it refuses).
class NavigationWatch {
 public:
  explicit NavigationWatch(WebKitWebView* view);
  ~NavigationWatch();
  NavigationWatch(const NavigationWatch&) = delete;
  NavigationWatch& operator=(const NavigationWatch&) = delete;

  std::multiset<std::string> asked, passed;

 private:
  WebKitWebView* view_;
  unsigned signal_;
  unsigned long hook_;
};

// The view's own context menus: each one asked for (seen before any handler), and, by the names
// of their items ("copy", "select-all"), those that the shell's handler lets through (seen by a
// handler after it).
struct ViewMenus {
  int asked = 0;
  std::vector<std::vector<std::string>> passed;
};
// Records the view's context menus into `menus` until unwatch_menus (given the view while it
// lives, else null); returns what unwatch_menus needs.
unsigned long watch_menus(WebKitWebView* view, ViewMenus* menus);
void unwatch_menus(WebKitWebView* view, ViewMenus* menus, unsigned long hook);
// Whether a context menu of the view shows; closes the one that shows.
bool menu_shown();
void close_shown_menu();

// ---- The window

std::string window_title(GtkWindow* window);
bool window_resizable(GtkWindow* window);
bool window_decorated(GtkWindow* window);
// The window's top-left corner on the screen; its allocated size; its size.
std::pair<int, int> window_origin(GtkWindow* window);
std::pair<int, int> window_allocation(GtkWindow* window);
std::pair<int, int> window_size(GtkWindow* window);
// Asks for a new window size.
void resize_window(GtkWindow* window, int width, int height);
// Brings the window to the front, with the keyboard; whether it has the keyboard.
void present(GtkWindow* window);
bool has_keyboard(GtkWindow* window);
// The primary monitor's place and size on the screen.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
Rect primary_monitor();
// From the call on, every 20 ms of the main loop: the first window whose view has loaded `uri` is
// closed as its title bar's button does, and `*shown` set; once `bound_seconds` have passed, such a
// window is closed even before it has, and `*shown` stays false. `shown` must outlive the main loop.
void close_when_shown(const std::string& uri, bool* shown, int bound_seconds = 90);

// ---- The native open dialog

// The visible open dialog with that title, if one shows now; once it shows (bounded), null when
// none does.
GtkWindow* find_open_dialog(const std::string& title);
GtkWindow* open_dialog(const std::string& title);
// The window that a window is transient for (null: none).
GtkWindow* transient_for(GtkWindow* window);
// Whether the dialog chooses folders.
bool chooses_folders(GtkWindow* dialog);
// The folder that the dialog shows, once it shows one ("<none>" while it shows "Recent").
std::string dialog_folder(GtkWindow* dialog);
// Selects one path in the dialog and waits until it is the whole selection (the dialog first
// lists the path's folder, and may have selected something of its own there).
bool select_only(GtkWindow* dialog, const std::string& path);
// Asks the dialog for one path as its choice; whether the dialog's choice is that path now.
bool choose(GtkWindow* dialog, const std::string& path);
// Selects everything that the dialog lists; how many paths are selected.
void select_all(GtkWindow* dialog);
int selected_count(GtkWindow* dialog);
// Answers the dialog as its "open" or "cancel" button does.
void answer_dialog(GtkWindow* dialog, bool accept);

// ---- The desktop around the window

// The home folder, as GLib finds it.
std::string home_dir();
// A path as a file: address.
std::string file_uri(const std::string& path);
// Puts a text on the system clipboard; the clipboard's text ("<nothing>" when it holds none).
void set_clipboard(const std::string& text);
std::string clipboard_text();

// What GdkPixbuf makes of a PNG image: whether it took the bytes and the end of the image, and the
// image's size and whether it has an alpha channel.
struct PngImage {
  bool written = false, closed = false;
  int width = 0, height = 0;
  bool alpha = false;
};
PngImage read_png(const unsigned char* data, std::size_t size);

// ---- The display's pointer and keyboard, through the X server's test extension: each call's
// events are sent to the server before it returns.

// The X display that the windows are on.
Display* xdisplay();
// Moves the pointer to a place on the screen.
void move_pointer(int x, int y);
// Presses or releases a pointer button (1 the left one, 3 the right one, 5 the wheel down).
void press_button(int button, bool down);
// Presses and releases a pointer button where the pointer is.
void click_button(int button);
// Types one key (an X keysym, such as XK_Tab of <X11/keysym.h>), with Shift held when asked.
void type_key(unsigned long keysym, bool shift = false);

// ---- Top-level windows of other processes (the program run as a child), by their X window

// A viewable top-level window of another process named `title`, of the given size.
std::optional<unsigned long> other_process_window(const std::string& title, int width, int height);
// The pixels of a part of such a window, as the X server has them.
std::optional<std::vector<char>> window_pixels(unsigned long window, int x, int y, int width, int height);
// Moves the pointer to a place in such a window and clicks there.
void click_in(unsigned long window, int x, int y);
// Sends what the window manager sends when the user closes a window.
void ask_to_close(unsigned long window);

// While one lives, an X error (about another process's window that has just gone) is not the test's.
struct XErrorsIgnored {
  XErrorsIgnored();
  ~XErrorsIgnored();
  XErrorsIgnored(const XErrorsIgnored&) = delete;
  XErrorsIgnored& operator=(const XErrorsIgnored&) = delete;
};

// A window of the test's own from which files are dragged with the real pointer (XTest), as a file
// manager would: the drop reaches the window through the X server's drag-and-drop protocol.
class DragSource {
 public:
  explicit DragSource(std::vector<std::string> uris);
  ~DragSource();
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  // Presses the button on the source and moves until the drag has begun.
  bool start();
  static void move_to(int x, int y);
  // Releases the button where the pointer is.
  static void release();

  bool begun = false;
  bool ended = false;

 private:
  static void button(bool down);

  std::vector<std::string> uris_;
  GtkWidget* window_;
  GtkWidget* box_;
};

}  // namespace mavrel::testing
