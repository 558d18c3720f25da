// Files dragged onto the window under Xvfb with the real pointer. This test moves the display's one
// pointer, so it runs alone (RUN_SERIAL in tests/CMakeLists.txt).
#include "shell/shell.h"
#include "support/display.h"
#include "support/page_window.h"
#include "support/temp_dir.h"
#include "support/ui_harness.h"

#include <gtest/gtest.h>

#include <set>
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

using PageDrop = PageWindow;

// At the window's smallest size, once the queue holds items, the drop zone gives its room to the
// list: at least six rows show whole, and files dropped on the list are still taken. Long names
// that differ only at their end keep that end in view (their middle gives way), and each whole
// name is its row's tooltip.
TEST_F(PageDrop, AtTheSmallestSizeTheQueueShowsSixRowsAndTheirNamesEnds) {
  const std::string stem = "Entrevista con la directora de fotografía en el plató principal del segundo día, toma ";
  std::vector<std::string> uris;
  for (int take = 1; take <= 12; ++take) {
    const std::string name = stem + (take < 10 ? "0" : "") + std::to_string(take) + ".mov";
    write_file(dir / "tarjeta" / name, "x");
    uris.push_back(file_uri(dir / "tarjeta" / name));
  }
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  present();
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  resize_window(640, 520);
  ASSERT_TRUE(wait_js("innerWidth === 640 && innerHeight === 520"));
  // Drags the files from another window and drops them at a point of the view.
  auto drop_at = [&](std::vector<std::string> files, const json& point) {
    const auto [ox, oy] = view_origin();
    DragSource source(std::move(files));
    ASSERT_TRUE(source.start());
    source.move_to(ox + point[0].get<int>(), oy + point[1].get<int>());
    ASSERT_TRUE(wait_js("!document.getElementById('drag-overlay').classList.contains('hidden')"));
    source.move_to(ox + point[0].get<int>() + 5, oy + point[1].get<int>() + 5);
    source.release();
    ASSERT_TRUE(pump_until([&] { return source.ended; }));
  };
  const std::string centre_of = "const b = document.querySelector(SEL).getBoundingClientRect();"
                                " return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];";
  auto centre = [&](const std::string& selector) {
    std::string body = centre_of;
    body.replace(body.find("SEL"), 3, json(selector).dump());
    return js(body);
  };

  // The first card on the drop zone, the whole of it.
  ASSERT_NO_FATAL_FAILURE(drop_at({uris.begin(), uris.begin() + 10}, centre("#dropzone")));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item.done').length === 10 && !document.querySelector('#status .spinner')"));
  const std::string rows_in_view = R"(
    const q = document.getElementById('queue').getBoundingClientRect();
    return [...document.querySelectorAll('#queue .item')].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.top >= q.top - 0.5 && b.bottom <= q.bottom + 0.5;
    }).length;)";
  EXPECT_GE(js(rows_in_view).get<int>(), 6);
  EXPECT_TRUE(snapshot_to("page-queue-640x520.png"));

  // Each row's name shows its end whole, and the rows in view tell their takes apart.
  const json names = js(R"(
    return [...document.querySelectorAll('#queue .item')].map((r) => {
      const name = r.querySelector('.name'), box = name.getBoundingClientRect();
      const tail = name.lastElementChild, b = tail.getBoundingClientRect();
      return { whole: name.textContent, title: name.title, end: tail.textContent,
               shown: b.left >= box.left - 0.5 && b.right <= box.right + 0.5 && tail.scrollWidth <= tail.clientWidth,
               cut: name.scrollWidth > name.clientWidth || name.firstElementChild.scrollWidth > name.firstElementChild.clientWidth };
    });)");
  std::set<std::string> ends;
  for (const auto& n : names) {
    const std::string whole = n["whole"];
    EXPECT_TRUE(n["shown"] == true) << n;
    EXPECT_TRUE(n["cut"] == true) << n;  // too long for the row at this width: the middle gave way
    EXPECT_TRUE(whole.ends_with(n["end"].get<std::string>())) << n;
    EXPECT_EQ(n["title"], whole);  // dropped as files: at the destination itself
    ends.insert(n["end"]);
  }
  EXPECT_EQ(ends.size(), names.size());

  // A second card dropped on the list itself is taken too.
  ASSERT_NO_FATAL_FAILURE(drop_at({uris.begin() + 10, uris.end()}, centre("#queue")));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item').length === 12"));
}

}  // namespace
