// The window at small sizes, in the real window: the footer shows its counts and state whole at
// every width from the smallest up (the route gives way first), the destination line folds its
// earliest levels, the start notice covers no control, and the open dialog starts in a folder of
// the user's (the home folder, then the folder last used), sized to fit the main window and centred
// on it.
#include "support/page_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

using namespace mavrel;
using namespace mavrel::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class PageSmallWindow : public PageWindow {
 protected:
  // Resizes the main window and waits until the page has the new size.
  void resize(int width, int height) {
    resize_window(width, height);
    ASSERT_TRUE(wait_js("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height)));
  }
  // Waits until the dialog's window, transient for the main window, lies inside it, centred on it.
  bool fits(GtkWindow* dialog) {
    EXPECT_EQ(transient_for(dialog), window());
    int x = 0, y = 0, w = 0, h = 0, dx = 0, dy = 0, dw = 0, dh = 0;
    const bool ok = pump_until([&] {
      std::tie(x, y) = window_origin();
      std::tie(w, h) = window_size();
      std::tie(dx, dy) = mavrel::testing::window_origin(dialog);
      std::tie(dw, dh) = window_size(dialog);
      return dx >= x && dy >= y && dx + dw <= x + w && dy + dh <= y + h && std::abs((dx + dw / 2) - (x + w / 2)) <= 2 &&
             std::abs((dy + dh / 2) - (y + h / 2)) <= 2;
    }, 30s);
    EXPECT_TRUE(ok) << "dialog " << dw << "x" << dh << " at " << dx << "," << dy << ", window " << w << "x" << h << " at "
                    << x << "," << y;
    return ok;
  }
};

// A status line with much to say and three footer buttons, at widths from the smallest up: the
// counts are never cut, nothing leaves the window, and when room runs short the route is
// shortened (its whole text in its tooltip) before the counts wrap.
TEST_F(PageSmallWindow, TheFooterNeverCutsItsCountsOrState) {
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  // The states are drawn by the page's own drawing, with the polling stopped.
  js("page.stopPolling(); return null;");

  const json item = {{"id", "a"}, {"name", "A001.mov"}, {"dest_dir", ""}, {"size", 1}, {"loaded", 0}, {"status", "error"},
                     {"error", "algo"}};
  const json finished = {{"items", {item}}, {"running", false}, {"speed", nullptr}, {"route", "Ruta directa (35 ms)"},
                         {"dest_dir", ""},
                         {"summary", {{"done", 1234}, {"bytes", 123456789012LL}, {"skipped", 12}, {"errors", 6},
                                      {"active", 0}, {"paused", 3}}}};
  json two_buttons = finished;
  two_buttons["summary"]["paused"] = 0;
  json running = finished;
  running["running"] = true;
  running["speed"] = 45600000;
  running["summary"]["active"] = 812;
  const std::pair<const char*, json> states[] = {{"finished", finished}, {"two buttons", two_buttons}, {"running", running}};

  const std::string check = R"(
    const out = [];
    const footer = document.querySelector('.bottom').getBoundingClientRect();
    const status = document.getElementById('status');
    const box = status.getBoundingClientRect();
    const actions = document.getElementById('actions').getBoundingClientRect();
    if (box.right > actions.left + 1) out.push('the status line runs under the buttons');
    if (actions.right > innerWidth + 1 || footer.bottom > innerHeight + 1) out.push('the footer leaves the window');
    const route = status.querySelector('.route');
    let wrapped = false;
    for (const part of status.children) {
      if (part === route || part.classList.contains('ico') || part.classList.contains('spinner')) continue;
      const b = part.getBoundingClientRect();
      if (b.left < box.left - 1 || b.right > box.right + 1 || part.scrollWidth > part.clientWidth + 1)
        out.push('cut: ' + part.textContent);
      if (part.getClientRects().length > 0 && b.height > 1.6 * parseFloat(getComputedStyle(part).lineHeight)) wrapped = true;
    }
    if (route) {
      const b = route.getBoundingClientRect();
      if (b.right > box.right + 1) out.push('the route leaves the line');
      if (route.title !== route.textContent) out.push('the route has no tooltip');
      if (wrapped && route.scrollWidth <= route.clientWidth) out.push('the counts wrap while the route shows whole');
    }
    return out;)";
  for (const int width : {640, 700, 780, 900, 1280}) {
    ASSERT_NO_FATAL_FAILURE(resize(width, 520));
    for (const auto& [name, state] : states) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(width));
      js("page.draw('x', " + state.dump() + ", true); return null;");
      EXPECT_EQ(js(check), json::array());
      EXPECT_EQ(js("return [...document.querySelectorAll('#status > :not(.ico):not(.spinner):not(.route)')].map((e) => e.textContent);"),
                (state["running"] == true ? json{"812 en curso · 45.6 MB/s"}
                                          : json{"1234 subidos y verificados · 123.5 GB · 12 ya existían · 6 errores"}));
    }
  }
}

// A destination deeper than the header is wide keeps its deepest folders whole: its earliest levels
// fold into "…" (never a glyph cut at the line's edge), the folder icon stays at the line's right
// end, and the whole path is the line's tooltip. Where it fits, it shows whole.
TEST_F(PageSmallWindow, TheDestinationLineFoldsItsEarliestLevels) {
  const std::string path = "Rodajes 2024/Cliente con un nombre largo/\u02bc gr\u00faa/Tarjeta 001 del segundo d\u00eda";
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  js("await hostBridge.invoke('set_dest', { dest: " + json(path + "/").dump() + " }); return null;");
  const std::string line = R"(
    const el = document.getElementById('dest'), who = document.querySelector('.who').getBoundingClientRect();
    const b = el.getBoundingClientRect(), icon = document.querySelector('.dest .ico').getBoundingClientRect();
    const line = document.querySelector('.dest').getBoundingClientRect();
    const out = [];
    if (b.left < who.left - 0.5 || b.right > who.right + 0.5) out.push('the text leaves the line');
    if (el.scrollWidth > el.clientWidth) out.push('the text is cut');
    if (Math.abs(icon.right - line.right) > 1 || icon.left < b.right) out.push('the icon is not at the right end');
    return { shown: el.textContent, title: el.title, faults: out };)";
  for (const int width : {640, 780, 1280}) {
    SCOPED_TRACE(width);
    ASSERT_NO_FATAL_FAILURE(resize(width, 520));
    ASSERT_TRUE(wait_js("document.getElementById('dest').title === " + json(path).dump()));
    const json got = js(line);
    EXPECT_EQ(got["faults"], json::array()) << got;
    const std::string shown = got["shown"];
    EXPECT_TRUE(shown.ends_with("/Tarjeta 001 del segundo d\u00eda")) << shown;
    if (width == 640) {
      EXPECT_TRUE(shown.starts_with("\u2026/")) << shown;  // folded
      EXPECT_TRUE(snapshot_to("page-dest-640x520.png"));
    }
    if (width == 1280) {
      EXPECT_EQ(shown, path);
    }
  }
}

// The notice of a queue file kept aside stands above the screen, in its own room, at every size:
// it covers none of the screen's controls, and it closes by a button of its own, after which the
// screen takes the whole window.
TEST_F(PageSmallWindow, TheStartNoticeCoversNoControlAndClosesByItsButton) {
  std::filesystem::create_directories(config_dir);
  write_file(config_dir / "pc-queue.json", "[{\"id\":\"a\",");  // cut short: kept aside at start
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden') &&"
                      " !document.getElementById('start-notice').classList.contains('hidden')"));
  // What of the screen the notice covers or pushes out of the window.
  const std::string overlaps = R"(
    const n = document.getElementById('start-notice').getBoundingClientRect();
    const out = [];
    for (const e of document.querySelectorAll('#main button, #main input')) {
      const b = e.getBoundingClientRect();
      if (b.width === 0 || b.height === 0) continue;
      if (b.left < n.right && n.left < b.right && b.top < n.bottom && n.top < b.bottom) out.push('covered: ' + (e.id || e.textContent));
      if (b.bottom > innerHeight + 0.5 || b.right > innerWidth + 0.5) out.push('outside: ' + (e.id || e.textContent));
    }
    return out;)";
  const std::string close_shown = R"(
    const n = document.getElementById('start-notice').getBoundingClientRect();
    const c = document.getElementById('start-notice-close'), b = c.getBoundingClientRect();
    return b.width >= 16 && b.height >= 16 && b.left >= n.left && b.right <= n.right && b.top >= n.top &&
      b.bottom <= n.bottom && c.title === 'Cerrar el aviso' && document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2).closest('#start-notice-close') === c;)";
  for (const auto& [width, height] : {std::pair{640, 520}, std::pair{1280, 900}}) {
    SCOPED_TRACE(width);
    ASSERT_NO_FATAL_FAILURE(resize(width, height));
    EXPECT_EQ(js(overlaps), json::array());
    EXPECT_TRUE(js(close_shown) == true);
  }
  EXPECT_TRUE(snapshot_to("page-start-notice-1280x900.png"));
  ASSERT_NO_FATAL_FAILURE(resize(640, 520));
  click("#start-notice-close");
  ASSERT_TRUE(wait_js("document.getElementById('start-notice').classList.contains('hidden')"));
  EXPECT_TRUE(js("return document.getElementById('main').getBoundingClientRect().top === 0 &&"
                 " Math.abs(document.querySelector('.bottom').getBoundingClientRect().bottom - innerHeight) < 1;") == true);
}

// The open dialog starts in the home folder the first time, then in the folder where the last
// chosen paths were (the folder that holds a chosen folder), and it fits inside the main window at
// the window's smallest size.
TEST_F(PageSmallWindow, TheOpenDialogStartsInAFolderOfTheUsersAndFitsTheWindow) {
  const auto file = dir / "tarjetas" / "A" / "A001.mov";
  write_file(file, "x");
  std::filesystem::create_directories(dir / "tarjetas" / "B");
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  ASSERT_NO_FATAL_FAILURE(resize(640, 520));

  click("#pick-files");
  GtkWindow* dialog = open_dialog("Elige los archivos a subir");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog_folder(dialog), home_dir());
  fits(dialog);
  ASSERT_TRUE(select_only(dialog, file));
  answer_dialog(dialog, true);
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item').length === 1"));

  // The folders picker opens where the file was chosen; a chosen folder leaves the next dialog in
  // the folder that holds it.
  click("#pick-folder");
  dialog = open_dialog("Elige la carpeta a subir");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog_folder(dialog), (dir / "tarjetas" / "A").string());
  fits(dialog);
  ASSERT_TRUE(select_only(dialog, dir / "tarjetas" / "B"));
  answer_dialog(dialog, true);
  ASSERT_TRUE(pump_until([&] { return asked("add_paths") == 2; }));

  ASSERT_NO_FATAL_FAILURE(resize(900, 700));
  click("#pick-files");
  dialog = open_dialog("Elige los archivos a subir");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog_folder(dialog), (dir / "tarjetas").string());
  fits(dialog);
  answer_dialog(dialog, false);
}

}  // namespace
