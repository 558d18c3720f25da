// Files dragged onto the window under Xvfb with the real pointer. This test moves the display's one
// pointer, so it runs alone (RUN_SERIAL in tests/CMakeLists.txt).
#include "shell/shell.h"
#include "support/display.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

// Last: X11's macros clash with names in the headers above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

using namespace mavrel;
using namespace mavrel::testing;
using nlohmann::json;

namespace {

// A window of the test's own from which files are dragged with the real pointer (XTest), as a file
// manager would: the drop reaches the window through the X server's drag-and-drop protocol.
class DragSource {
 public:
  explicit DragSource(std::vector<std::string> uris) : uris_(std::move(uris)) {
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
  ~DragSource() { gtk_widget_destroy(window_); }

  // Presses the button on the source and moves until the drag has begun.
  bool start() {
    if (!pump_until([&] { return gtk_widget_get_mapped(box_); })) return false;
    move_to(60, 60);
    button(true);
    for (int step = 1; step <= 8 && !begun; ++step) move_to(60 + 8 * step, 60 + 8 * step);
    return pump_until([&] { return begun; });
  }
  static void move_to(int x, int y) {
    XTestFakeMotionEvent(xdisplay(), -1, x, y, CurrentTime);
    pump_pending();
  }
  // Releases the button where the pointer is.
  static void release() { button(false); }

  bool begun = false;
  bool ended = false;

 private:
  static Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
  static void button(bool down) {
    XTestFakeButtonEvent(xdisplay(), 1, down, CurrentTime);
    pump_pending();
  }

  std::vector<std::string> uris_;
  GtkWidget* window_;
  GtkWidget* box_;
};

std::string file_uri(const std::filesystem::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string s = uri;
  g_free(uri);
  return s;
}

TEST(DragDrop, DroppedFilesReachThePageAsPathsAndNeverOpenInTheView) {
  apply_test_environment();
  MAVREL_SKIP_WITHOUT_DISPLAY();
  auto app = build_window([](const std::string& name, const std::string&, shell::Responder respond) {
    if (name != "echo") return false;
    respond(std::string("null"));
    return true;
  });
  ASSERT_TRUE(app) << app.error();
  WebKitWebView* view = (*app)->web_view();
  GtkWindow* window = (*app)->window();
  ASSERT_TRUE(wait_loaded(view, "mavrel://app/index.html"));

  TempDir dir;
  write_file(dir / "clip 1.mov", "a");
  write_file(dir / "día" / "b.mov", "b");
  const auto clip = (dir / "clip 1.mov").string(), day = (dir / "día").string();

  // The page listens; a call answered after it shows that the shell has taken the subscription.
  auto listening = call_js(view, R"(window.__drags = [];
      hostBridge.onDragDrop((e) => window.__drags.push(e.payload));
      return await hostBridge.invoke('echo');)");
  ASSERT_TRUE(listening) << listening.error();
  auto drags = [&] {
    auto r = call_js(view, "return window.__drags;");
    return r ? *r : json();
  };
  auto seen = [&](const char* type) {
    return pump_until([&] {
      for (const auto& d : drags())
        if (d["type"] == type) return true;
      return false;
    });
  };

  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &ox, &oy);
  const int cx = ox + 390, cy = oy + 320;

  {
    DragSource source({file_uri(dir / "clip 1.mov"), file_uri(dir / "día"), "https://example.com/not-a-file"});
    ASSERT_TRUE(source.start());
    source.move_to(cx, cy);
    ASSERT_TRUE(seen("enter"));
    source.move_to(cx + 10, cy + 10);
    ASSERT_TRUE(seen("over"));
    source.release();
    ASSERT_TRUE(seen("drop"));
    ASSERT_TRUE(pump_until([&] { return source.ended; }));
  }
  auto events = drags();
  ASSERT_GE(events.size(), 3u) << events;
  EXPECT_EQ(events.front(), (json{{"type", "enter"}}));
  EXPECT_EQ(events[1], (json{{"type", "over"}}));
  EXPECT_EQ(events.back(), (json{{"type", "drop"}, {"paths", {clip, day}}})) << events;
  EXPECT_STREQ(webkit_web_view_get_uri(view), "mavrel://app/index.html");

  // Dragged in and out again, without a drop: the page hears the leave.
  ASSERT_TRUE(call_js(view, "window.__drags = []; return null;"));
  {
    DragSource source({file_uri(dir / "clip 1.mov")});
    ASSERT_TRUE(source.start());
    source.move_to(cx, cy);
    ASSERT_TRUE(seen("enter"));
    source.move_to(60, 60);
    ASSERT_TRUE(seen("leave"));
    source.release();
    ASSERT_TRUE(pump_until([&] { return source.ended; }));
  }
  events = drags();
  EXPECT_EQ(events.front(), (json{{"type", "enter"}}));
  EXPECT_EQ(events.back(), (json{{"type", "leave"}}));
  for (const auto& e : events) EXPECT_NE(e["type"], "drop");
  EXPECT_STREQ(webkit_web_view_get_uri(view), "mavrel://app/index.html");
}

}  // namespace
