// The keyboard and the wheel in the real window, through the X server's test extension as a user's
// keys would come: focus stays inside an open dialog and Escape closes it; the queue's windowed
// list keeps scrolling with its keys while rows come and go; the destination picker fits the
// smallest window with a deep path of long names. This test types into and moves the display's
// one pointer, so it runs alone (RUN_SERIAL in tests/CMakeLists.txt).
#include "support/page_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// The keys' names (XK_Tab, ...). Last: X11's macros clash with names in the headers above.
#include <X11/keysym.h>

using namespace mavrel;
using namespace mavrel::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using uploader::ItemStatus;

namespace {

class PageKeyboard : public PageWindow {
 protected:
  // Gives the window the keyboard, with the pointer resting over it, and counts in the page the
  // keys that reach it.
  void take_keyboard() {
    present();
    focus_view();
    move_to(5, 5);
    ASSERT_TRUE(pump_until([&] { return has_keyboard(); }));
    js("window.keysSeen = 0; document.addEventListener('keyup', () => { keysSeen++; }, true); return null;");
    ASSERT_TRUE(wait_js("document.hasFocus()"));
  }
  // One key, pressed and released (with Shift held around it when asked); returns once the page
  // has seen it.
  void key(unsigned long sym, bool shift = false) {
    const int before = js("return keysSeen;").get<int>();
    type_key(sym, shift);
    ASSERT_TRUE(wait_js("keysSeen >= " + std::to_string(before + (shift ? 2 : 1))));
  }
  // What has the focus in the page: its id, else its classes, else its tag.
  std::string focused() {
    return js("const e = document.activeElement; return e ? (e.id || e.className || e.tagName) : null;").dump();
  }
  // Whether the focused element lies inside the element of that id.
  bool focus_inside(const std::string& id) {
    return js("return document.getElementById('" + id + "').contains(document.activeElement);") == true;
  }

  void move_to(int x, int y) {
    const auto [ox, oy] = view_origin();
    move_pointer(ox + x, oy + y);
    pump_pending();
  }
  // The centre of the first element that matches, in the view's coordinates.
  std::pair<int, int> centre(const std::string& selector) {
    const json at = js("const b = document.querySelector(" + json(selector).dump() + ").getBoundingClientRect();"
                       " return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];");
    return {at[0].get<int>(), at[1].get<int>()};
  }
  // A click of the left button at a point of the view; returns once the page has seen it.
  void click_at(int x, int y) {
    js("window.clicksSeen = window.clicksSeen || 0; if (!window.countsClicks) { window.countsClicks = true;"
       " document.addEventListener('pointerup', () => { clicksSeen++; }, true); } return null;");
    const int before = js("return clicksSeen;").get<int>();
    move_to(x, y);
    click_button(1);
    ASSERT_TRUE(wait_js("clicksSeen > " + std::to_string(before)));
  }
  // One turn of the wheel down at a point of the view.
  void wheel_down_at(int x, int y) {
    move_to(x, y);
    click_button(5);
  }
  // Resizes the main window and waits until the page has the new size.
  void resize(int width, int height) {
    resize_window(width, height);
    ASSERT_TRUE(wait_js("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height)));
  }
};

// Tab and Shift+Tab go round the dialog's own controls and never reach the page behind it; Enter
// on what has the focus acts inside the dialog; Escape closes it as its closing button does and
// gives the focus back to the button that opened it.
TEST_F(PageKeyboard, FocusStaysInsideEachDialogAndEscapeClosesIt) {
  restore_queue(3, 1000, [](std::size_t i) { return i == 0 ? ItemStatus::Done : ItemStatus::Paused; });
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("document.querySelector('#actions [data-act=report]')"));
  ASSERT_NO_FATAL_FAILURE(take_keyboard());

  struct Case {
    const char* opener;    // the control that opens the dialog, focused and pressed with Enter
    const char* modal;
    std::vector<std::string> stops;  // its controls, in Tab order, once its content is in
    const char* ready;     // the dialog's content is in
    bool first_at_open;    // the first control has the keyboard at open (else the dialog itself)
  };
  const Case cases[] = {
      {"change-dest", "dest-modal",
       {"\"crumb cur\"", "\"folder\"", "\"new-folder\"", "\"create-folder\"", "\"dest-cancel\"", "\"dest-use\""},
       "document.querySelectorAll('#folders .folder').length === 1", false},
      {"report", "report-modal", {"\"report-text\"", "\"report-copy\"", "\"report-close\""},
       "document.querySelector('#report-text .report-block')", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modal);
    const std::string opener = c.opener == std::string("report") ? "document.querySelector('#actions [data-act=report]')"
                                                                  : "document.getElementById('change-dest')";
    js(opener + ".focus(); return null;");
    ASSERT_TRUE(wait_js("document.activeElement === " + opener));
    ASSERT_NO_FATAL_FAILURE(key(XK_Return));
    ASSERT_TRUE(wait_js("!document.getElementById('" + std::string(c.modal) + "').classList.contains('hidden')"));
    ASSERT_TRUE(wait_js(c.ready));

    // Twice round, forwards: every control, in order, and nothing else.
    if (c.first_at_open) {
      EXPECT_EQ(focused(), c.stops.front());
    }
    std::vector<std::string> seen;
    for (std::size_t n = 0; n < 2 * c.stops.size(); ++n) {
      ASSERT_NO_FATAL_FAILURE(key(XK_Tab));
      EXPECT_TRUE(focus_inside(c.modal)) << focused();
      seen.push_back(focused());
    }
    std::vector<std::string> twice = c.stops;
    twice.insert(twice.end(), c.stops.begin(), c.stops.end());
    if (c.first_at_open) std::rotate(twice.begin(), twice.begin() + 1, twice.end());
    EXPECT_EQ(seen, twice);
    // Backwards from the first: the last.
    js("document.querySelector('#" + std::string(c.modal) + " :is(button, input, [tabindex=\"0\"])').focus(); return null;");
    ASSERT_NO_FATAL_FAILURE(key(XK_Tab, true));
    EXPECT_TRUE(focus_inside(c.modal)) << focused();
    EXPECT_EQ(focused(), c.stops.back());

    // A click on the backdrop does not hand the keyboard to the page behind it.
    click_at(3, 3);
    EXPECT_FALSE(js("return document.getElementById('" + std::string(c.modal) + "').classList.contains('hidden');") == true);
    ASSERT_NO_FATAL_FAILURE(key(XK_Tab));
    EXPECT_TRUE(focus_inside(c.modal)) << focused();
    ASSERT_NO_FATAL_FAILURE(key(XK_Tab));
    EXPECT_TRUE(focus_inside(c.modal)) << focused();

    ASSERT_NO_FATAL_FAILURE(key(XK_Escape));
    ASSERT_TRUE(wait_js("document.getElementById('" + std::string(c.modal) + "').classList.contains('hidden')"));
    EXPECT_TRUE(wait_js("document.activeElement === " + opener)) << focused();
  }
  // Nothing behind the dialogs was pressed: the queue is whole.
  EXPECT_EQ(asked("cancel"), 0);
  EXPECT_EQ(asked("set_dest"), 0);
  EXPECT_EQ(backend->snapshot().items.size(), 3u);
}

// The report opens at the press on "Informe", its text taking the keyboard, and shows a busy sign
// while its answer is awaited: what the user does meanwhile is not lost. A key that scrolls the text
// is played once the text is in, and Escape closes the dialog for good (the late answer does not
// open it again). "Copiar" waits, disabled, for the text, and then copies it whole.
TEST_F(PageKeyboard, TheReportOpensAtThePressAndLosesNothingDoneWhileItIsAwaited) {
  // A report of some 60 KB: drawn in several blocks.
  restore_queue(1500, 1000, [](std::size_t) { return ItemStatus::Paused; });
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("document.querySelector('#actions [data-act=report]')"));
  ASSERT_NO_FATAL_FAILURE(take_keyboard());
  const std::string lines_after_title = "document.getElementById('report-text').textContent.split('\\n').slice(1)";
  const std::string expected = json(backend->report_text()).dump();

  // Presses "Informe" with the pointer while the answer is held; the dialog is open at once.
  auto press_report = [&] {
    hold_calls("report");
    const auto [x, y] = centre("#actions [data-act=report]");
    ASSERT_NO_FATAL_FAILURE(click_at(x, y));
    ASSERT_TRUE(wait_js("!document.getElementById('report-modal').classList.contains('hidden')"));
    EXPECT_EQ(focused(), "\"report-text\"");
    // Awaited past a moment: the busy sign shows.
    ASSERT_TRUE(wait_js("document.querySelector('#report-text.busy .report-wait .spinner') &&"
                        " document.querySelector('#report-text .report-wait').textContent === 'Preparando el informe…'"));
  };

  // End, pressed while the report is awaited, takes the text to its end once it is in.
  ASSERT_NO_FATAL_FAILURE(press_report());
  ASSERT_NO_FATAL_FAILURE(key(XK_End));
  release_calls("report");
  ASSERT_TRUE(wait_js("!document.querySelector('#report-text.busy, #report-text .report-wait')"));
  EXPECT_EQ(js("return " + lines_after_title + ";"), js("return " + expected + ".split('\\n').slice(1);"));
  EXPECT_GT(js("return document.querySelectorAll('#report-text .report-block').length;").get<int>(), 2);
  ASSERT_TRUE(wait_js("(p => p.scrollHeight > 2 * p.clientHeight && p.scrollTop + p.clientHeight >= p.scrollHeight - 2)"
                      "(document.getElementById('report-text'))"));
  // The last line is on the screen.
  EXPECT_TRUE(js(R"(const pre = document.getElementById('report-text'); const box = pre.getBoundingClientRect();
                    const range = document.createRange(); const last = pre.lastElementChild.firstChild;
                    range.setStart(last, last.length - 3); range.setEnd(last, last.length);
                    const b = range.getBoundingClientRect();
                    return b.height > 0 && b.top >= box.top && b.bottom <= box.bottom;)") == true);
  ASSERT_NO_FATAL_FAILURE(key(XK_Escape));
  ASSERT_TRUE(wait_js("document.getElementById('report-modal').classList.contains('hidden')"));

  // "Copiar" waits for the text, and then copies it whole.
  set_clipboard("antes");
  ASSERT_NO_FATAL_FAILURE(press_report());
  EXPECT_TRUE(js("return document.getElementById('report-copy').disabled;") == true);
  release_calls("report");
  ASSERT_TRUE(wait_js("!document.getElementById('report-copy').disabled"));
  const auto [cx, cy] = centre("#report-copy");
  ASSERT_NO_FATAL_FAILURE(click_at(cx, cy));
  ASSERT_TRUE(wait_js("document.getElementById('report-copy').textContent === 'Copiado'"));
  const std::string copied = clipboard_text();
  EXPECT_EQ(copied.substr(copied.find('\n')), backend->report_text().substr(backend->report_text().find('\n')));
  ASSERT_NO_FATAL_FAILURE(key(XK_Escape));
  ASSERT_TRUE(wait_js("document.getElementById('report-modal').classList.contains('hidden')"));

  // Escape while the report is awaited closes the dialog, and the answer, once in, leaves it closed.
  ASSERT_NO_FATAL_FAILURE(press_report());
  ASSERT_NO_FATAL_FAILURE(key(XK_Escape));
  ASSERT_TRUE(wait_js("document.getElementById('report-modal').classList.contains('hidden')"));
  EXPECT_TRUE(wait_js("document.activeElement === document.querySelector('#actions [data-act=report]')")) << focused();
  release_calls("report");
  // Answers reach the page in the order they were given: once this one is in, the held one is too.
  js("await hostBridge.invoke('report'); await new Promise((r) => requestAnimationFrame(r)); return null;");
  EXPECT_TRUE(js("return document.getElementById('report-modal').classList.contains('hidden');") == true);
  EXPECT_EQ(asked("report"), 4);
}

// A user without a mouse chooses a folder three levels down: the folder list is a stop of the Tab
// cycle, the arrows, Home and End reach every row of a level (each shown as it gets the
// keyboard), Enter opens a folder with the keyboard on its first row, and Backspace goes up with
// the keyboard on the row of the folder just left.
TEST_F(PageKeyboard, ThePickerIsUsedByTheKeyboardAlone) {
  for (int day = 1; day <= 3; ++day)
    for (int card = 1; card <= 14; ++card) {
      const std::string two = (card < 10 ? "0" : "") + std::to_string(card);
      service.add_folder("acme/Rodaje/Día " + std::to_string(day) + "/Tarjeta " + two + "/");
    }
  service.add_folder("acme/Otros/");
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));
  ASSERT_NO_FATAL_FAILURE(take_keyboard());
  // The folder row that has the keyboard, by its path; null when none has it.
  const std::string on_row = "document.activeElement.closest('#folders .folder')?.dataset.p ?? null";
  auto row_focused = [&](const std::string& path) { return wait_js("(" + on_row + ") === " + json(path).dump()); };
  // The row with the keyboard lies whole inside the list's view.
  const std::string row_shown = R"((() => {
    const row = document.activeElement, list = document.getElementById('folders').getBoundingClientRect();
    const b = row.getBoundingClientRect();
    return b.top >= list.top - 1 && b.bottom <= list.bottom + 1; })())";

  js("document.getElementById('change-dest').focus(); return null;");
  ASSERT_NO_FATAL_FAILURE(key(XK_Return));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#folders .folder').length === 2"));
  // Tab reaches the list: its first row.
  for (int n = 0; n < 8 && js("return " + on_row + ";").is_null(); ++n) ASSERT_NO_FATAL_FAILURE(key(XK_Tab));
  ASSERT_TRUE(row_focused("Otros/") || row_focused("Rodaje/")) << focused();
  const std::string first = js("return " + on_row + ";");
  if (first != "Rodaje/") {
    ASSERT_NO_FATAL_FAILURE(key(XK_Down));
  }
  ASSERT_TRUE(row_focused("Rodaje/"));
  ASSERT_NO_FATAL_FAILURE(key(XK_Return));
  ASSERT_TRUE(wait_js("page.pickerPath === 'Rodaje/'"));
  ASSERT_TRUE(row_focused("Rodaje/Día 1/"));
  ASSERT_NO_FATAL_FAILURE(key(XK_Down));
  ASSERT_NO_FATAL_FAILURE(key(XK_Down));
  ASSERT_TRUE(row_focused("Rodaje/Día 3/"));
  ASSERT_NO_FATAL_FAILURE(key(XK_Return));
  ASSERT_TRUE(wait_js("page.pickerPath === 'Rodaje/Día 3/'"));
  ASSERT_TRUE(row_focused("Rodaje/Día 3/Tarjeta 01/"));

  // Every row of the level, one by one, each in view; End and Home reach the last and the first.
  std::vector<std::string> seen{js("return " + on_row + ";").get<std::string>()};
  for (int n = 1; n < 14; ++n) {
    ASSERT_NO_FATAL_FAILURE(key(XK_Down));
    ASSERT_TRUE(wait_js("(" + on_row + ") !== " + json(seen.back()).dump()));
    seen.push_back(js("return " + on_row + ";").get<std::string>());
    EXPECT_TRUE(js("return " + row_shown + ";") == true) << seen.back();
  }
  EXPECT_EQ(seen, js("return [...document.querySelectorAll('#folders .folder')].map((f) => f.dataset.p);").get<std::vector<std::string>>());
  EXPECT_GT(js("return document.getElementById('folders').scrollTop;").get<double>(), 0);
  ASSERT_NO_FATAL_FAILURE(key(XK_Home));
  ASSERT_TRUE(row_focused("Rodaje/Día 3/Tarjeta 01/"));
  EXPECT_TRUE(js("return " + row_shown + ";") == true);
  ASSERT_NO_FATAL_FAILURE(key(XK_End));
  ASSERT_TRUE(row_focused("Rodaje/Día 3/Tarjeta 14/"));
  EXPECT_TRUE(js("return " + row_shown + ";") == true);
  // The Tab cycle of this level holds the list once, with the crumbs, the field and the buttons.
  std::vector<std::string> cycle;
  for (int n = 0; n < 9; ++n) {
    ASSERT_NO_FATAL_FAILURE(key(XK_Tab));
    cycle.push_back(focused());
  }
  EXPECT_EQ(cycle, (std::vector<std::string>{"\"new-folder\"", "\"create-folder\"", "\"dest-cancel\"", "\"dest-use\"",
                                              "\"crumb\"", "\"crumb\"", "\"crumb cur\"", "\"folder\"", "\"new-folder\""}));

  // Backspace goes up, twice, each time onto the folder left.
  js("document.querySelector('#folders .folder[tabindex=\"0\"]').focus(); return null;");
  ASSERT_NO_FATAL_FAILURE(key(XK_BackSpace));
  ASSERT_TRUE(wait_js("page.pickerPath === 'Rodaje/'"));
  ASSERT_TRUE(row_focused("Rodaje/Día 3/"));
  ASSERT_NO_FATAL_FAILURE(key(XK_BackSpace));
  ASSERT_TRUE(wait_js("page.pickerPath === ''"));
  ASSERT_TRUE(row_focused("Rodaje/"));
  // Down again, and "Usar esta carpeta" by the keyboard.
  ASSERT_NO_FATAL_FAILURE(key(XK_Return));
  ASSERT_TRUE(row_focused("Rodaje/Día 1/"));
  ASSERT_NO_FATAL_FAILURE(key(XK_Return));
  ASSERT_TRUE(wait_js("page.pickerPath === 'Rodaje/Día 1/'"));
  for (int n = 0; n < 8 && focused() != "\"dest-use\""; ++n) ASSERT_NO_FATAL_FAILURE(key(XK_Tab));
  ASSERT_NO_FATAL_FAILURE(key(XK_Return));
  ASSERT_TRUE(wait_js("document.getElementById('dest-modal').classList.contains('hidden')"));
  EXPECT_TRUE(wait_js("document.getElementById('dest').textContent === 'Rodaje/Día 1'"));
  EXPECT_EQ(asked("set_dest"), 1);
}

// After Tab, the control that has the keyboard shows it, wherever it is: every control of the main
// screen and of both dialogs, as the view paints them (the pixels round and on the control differ
// from what they are with the keyboard elsewhere).
TEST_F(PageKeyboard, EveryControlShowsThatItHasTheKeyboard) {
  restore_queue(3, 1000, [](std::size_t i) { return i == 0 ? ItemStatus::Error : ItemStatus::Paused; });
  service.add_folder("acme/Rodaje/Día 1/");
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("document.querySelector('#actions [data-act=report]')"));
  ASSERT_NO_FATAL_FAILURE(take_keyboard());

  // Tabs `count` times from nothing focused and returns the controls whose focus does not show.
  auto unseen_focus = [&](int count) {
    js("document.activeElement.blur(); return null;");
    ASSERT_TRUE(wait_js("document.activeElement === document.body"));
    const Pixels before = view_pixels(view());
    ASSERT_GT(before.width, 0);
    std::vector<std::string> unseen, reached;
    for (int n = 0; n < count; ++n) {
      ASSERT_NO_FATAL_FAILURE(key(XK_Tab));
      const json at = js(R"(const e = document.activeElement, b = e.getBoundingClientRect();
          return [e.id || e.dataset.act || e.className, Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)];)");
      const int x = at[1], y = at[2], w = at[3], h = at[4];
      reached.push_back(at[0]);
      const Pixels now = view_pixels(view());
      if (now.differing(before, x - 4, y - 4, w + 8, h + 8, 40) < 2 * (w + h)) unseen.push_back(at[0]);
    }
    EXPECT_EQ(unseen, std::vector<std::string>{}) << "reached: " << json(reached).dump();
  };

  SCOPED_TRACE("main screen");
  // "Cambiar destino…", the account, the two pickers, a row's "Reintentar" and three "×", and the
  // footer's three buttons.
  ASSERT_NO_FATAL_FAILURE(unseen_focus(10));

  SCOPED_TRACE("picker");
  js("document.getElementById('change-dest').click(); return null;");
  ASSERT_TRUE(wait_js("document.querySelectorAll('#folders .folder').length === 1"));
  js("document.querySelector('#folders .folder').click(); return null;");
  ASSERT_TRUE(wait_js("page.pickerPath === 'Rodaje/' && document.querySelectorAll('#folders .folder').length === 1"));
  // Two crumbs, the row, the field and its button, and the dialog's two buttons.
  ASSERT_NO_FATAL_FAILURE(unseen_focus(7));
  ASSERT_NO_FATAL_FAILURE(key(XK_Escape));
  ASSERT_TRUE(wait_js("document.getElementById('dest-modal').classList.contains('hidden')"));

  SCOPED_TRACE("report");
  js("document.querySelector('#actions [data-act=report]').click(); return null;");
  ASSERT_TRUE(wait_js("document.querySelector('#report-text .report-block') && !document.getElementById('report-copy').disabled"));
  ASSERT_NO_FATAL_FAILURE(unseen_focus(3));
}

// Home, End, PageUp, PageDown and the arrows scroll the windowed list after a click in it, time
// after time, as they would a plain list, though each jump replaces the rows (the clicked one too).
TEST_F(PageKeyboard, TheQueueKeepsScrollingWithItsKeys) {
  restore_queue(2000, 1000, [](std::size_t) { return ItemStatus::Paused; });
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("document.querySelectorAll('#queue .item').length > 0"));
  ASSERT_NO_FATAL_FAILURE(take_keyboard());
  const json at = js("const b = document.querySelector('#queue .item .name').getBoundingClientRect();"
                     " return [Math.round(b.left + 10), Math.round(b.top + b.height / 2)];");
  ASSERT_NO_FATAL_FAILURE(click_at(at[0].get<int>(), at[1].get<int>()));

  const std::string top = "document.getElementById('queue').scrollTop";
  const std::string bottom = "(q => q.scrollHeight - q.clientHeight)(document.getElementById('queue'))";
  auto scroll = [&] { return js("return " + top + ";").get<double>(); };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(key(XK_End));
    ASSERT_TRUE(wait_js("Math.abs(" + top + " - " + bottom + ") < 2"));
    ASSERT_NO_FATAL_FAILURE(key(XK_Page_Up));
    ASSERT_TRUE(wait_js(top + " < " + bottom + " - 100"));
    double was = scroll();
    ASSERT_NO_FATAL_FAILURE(key(XK_Up));
    ASSERT_TRUE(pump_until([&] { return scroll() < was; }));
    ASSERT_NO_FATAL_FAILURE(key(XK_Home));
    ASSERT_TRUE(wait_js(top + " === 0"));
    ASSERT_NO_FATAL_FAILURE(key(XK_Page_Down));
    ASSERT_TRUE(wait_js(top + " > 100"));
    was = scroll();
    ASSERT_NO_FATAL_FAILURE(key(XK_Down));
    ASSERT_TRUE(pump_until([&] { return scroll() > was; }));
    // The rows in view are drawn wherever the keys took the list.
    ASSERT_TRUE(wait_js("(() => { const q = document.getElementById('queue').getBoundingClientRect();"
                        " const e = document.elementFromPoint(q.left + 40, q.top + q.height / 2);"
                        " return !!(e && e.closest('.item')); })()"));
  }
}

// At every size from the smallest up, with a path of six levels of 60-character names, every
// control of the picker lies inside the window, the breadcrumbs keep one line (the earliest levels
// folded into an ellipsis that still opens them), the buttons stand where they stood at the root,
// and the wheel scrolls the folder list.
TEST_F(PageKeyboard, ThePickerFitsTheWindowWithADeepPathOfLongNames) {
  std::string deep;
  for (int level = 1; level <= 6; ++level) {
    std::string name = "Nivel " + std::to_string(level) + " de una carpeta con un nombre largo de verdad ";
    name.resize(60, 'x');
    deep += name + "/";
  }
  for (int n = 0; n < 40; ++n) service.add_folder("acme/" + deep + "Tarjeta " + std::to_string(n) + "/");
  ASSERT_NO_FATAL_FAILURE(open(company_cookie));
  ASSERT_TRUE(wait_js("!document.getElementById('main').classList.contains('hidden')"));

  const std::string controls = R"(
    const ids = ['dest-modal h2', '#crumbs', '#folders', '#new-folder', '#create-folder', '#dest-error', '#dest-cancel', '#dest-use'];
    const els = [...ids.map((s) => document.querySelector(s.startsWith('#') ? s : '#' + s)), ...document.querySelectorAll('#crumbs .crumb')];
    const out = [];
    for (const e of els) {
      const b = e.getBoundingClientRect();
      if (b.width < 1 || b.height < 1 || b.left < 0 || b.top < 0 || b.right > innerWidth || b.bottom > innerHeight)
        out.push([e.id || e.className || e.tagName, b.left, b.top, b.right, b.bottom]);
    }
    const tops = new Set([...document.querySelectorAll('#crumbs .crumb')].map((c) => Math.round(c.getBoundingClientRect().top)));
    if (tops.size !== 1) out.push(['crumbs on several lines', [...tops]]);
    return out;)";
  const std::string use_rect = "const b = document.getElementById('dest-use').getBoundingClientRect(); return [b.left, b.top];";

  const std::pair<int, int> sizes[] = {{640, 520}, {700, 560}, {900, 700}, {1200, 900}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_NO_FATAL_FAILURE(resize(width, height));
    click("#change-dest");
    ASSERT_TRUE(wait_js("document.querySelector('#folders .folder')"));
    const json at_root = js(use_rect);
    // Down the six levels, each by its folder of long name.
    for (int level = 1; level <= 6; ++level) {
      js("[...document.querySelectorAll('#folders .folder')].find((f) => f.dataset.p.endsWith('xx/')).click(); return null;");
      ASSERT_TRUE(wait_js("document.querySelectorAll('#crumbs .crumb').length === " + std::to_string(level + 1) +
                          " && !document.querySelector('#folders .spinner')"));
      EXPECT_EQ(js(controls), json::array()) << "level " << level;
    }
    EXPECT_EQ(js(use_rect), at_root);
    EXPECT_EQ(js("return page.pickerPath;"), deep);
    if (width == 640) {
      EXPECT_TRUE(snapshot_to("page-picker-640x520.png"));
      EXPECT_GT(js("return document.querySelectorAll('#crumbs .crumb.fold').length;").get<int>(), 0);
      // The wheel over the folder list scrolls it.
      const json list = js("const b = document.getElementById('folders').getBoundingClientRect();"
                           " return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];");
      wheel_down_at(list[0].get<int>(), list[1].get<int>());
      EXPECT_TRUE(wait_js("document.getElementById('folders').scrollTop > 0"));
      // A folded level still opens its folder.
      const json folded = js("const c = document.querySelector('#crumbs .crumb.fold'); return [c.textContent, c.title, c.dataset.p];");
      EXPECT_EQ(folded[0], "…");
      click("#crumbs .crumb.fold");
      ASSERT_TRUE(wait_js("page.pickerPath === " + folded[2].dump()));
      EXPECT_EQ(js(controls), json::array());
    }
    click("#dest-cancel");
    ASSERT_TRUE(wait_js("document.getElementById('dest-modal').classList.contains('hidden')"));
  }
}

}  // namespace
