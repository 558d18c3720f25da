// Files dragged onto the window under Xvfb with the real pointer. This test moves the display's one
// pointer, so it runs alone (RUN_SERIAL in tests/CMakeLists.txt).
#include "shell/shell.h"
#include "support/display.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mavrel;
using namespace mavrel::testing;
using nlohmann::json;

namespace {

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

  const auto [ox, oy] = window_origin(window);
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
  EXPECT_EQ(view_uri(view), "mavrel://app/index.html");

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
  EXPECT_EQ(view_uri(view), "mavrel://app/index.html");
}

}  // namespace
